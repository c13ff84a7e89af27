import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

// Beside each built text file its gzip copy ("NAME.gz"), which the server
// embeds with the file and sends to browsers that accept gzip. Node's gzip
// header carries no time, so the same build gives the same bytes.
function gzipCopies(): Plugin {
  return {
    name: 'korvanta-gzip-copies',
    apply: 'build',
    writeBundle(options, bundle) {
      const dir = options.dir;
      if (!dir) return;
      for (const [name, out] of Object.entries(bundle)) {
        if (!/\.(html|js|css|svg|json)$/.test(name)) continue;
        const data = Buffer.from(out.type === 'chunk' ? out.code : out.source);
        const gz = gzipSync(data, { level: 9 });
        if (gz.length < data.length) writeFileSync(join(dir, name + '.gz'), gz);
      }
    },
  };
}

// One page, one module script and one stylesheet with hashed names: the
// server embeds exactly these files (and their gzip copies).
export default defineConfig({
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false }), gzipCopies()],
  build: {
    outDir: process.env.KORVANTA_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
  },
});
