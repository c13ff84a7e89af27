import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

// Every character the interface draws as text must be in DejaVu Sans, the
// font every Debian host with fontconfig has (fonts-dejavu-core): a glyph
// from a colour-emoji font comes out as an empty box on a server host.
// Pictures go in as inline SVG (src/ui/icons.tsx) instead.
const IN_DEJAVU_SANS = new Set([...'·…—×»«−•✕▣→←⚙◀▶↓↑⠿⟫⟪✓★□■≤≈↺↙↘↗↖›‹–°ёЁ']);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sources(p) : /\.(tsx?|css|html)$/.test(n) ? [p] : [];
  });
}

describe('glyphs', () => {
  it('uses only characters that the stock Debian font draws', () => {
    const found: string[] = [];
    for (const file of [...sources(join(__dirname, '../../src')), join(__dirname, '../../index.html')]) {
      for (const ch of readFileSync(file, 'utf8')) {
        const cp = ch.codePointAt(0) ?? 0;
        if (cp < 0x80 || (cp >= 0x410 && cp <= 0x44f) || IN_DEJAVU_SANS.has(ch)) continue;
        found.push(`${file.slice(file.indexOf('src'))}: ${ch} U+${cp.toString(16).toUpperCase().padStart(4, '0')}`);
      }
    }
    expect([...new Set(found)]).toEqual([]);
  });
});
