import { describe, expect, it } from 'vitest';
import { FALLBACK_TYPE, codecString } from '../../src/codec';

// Boxes as bytes: size, type, body.
function box(type: string, body: number[] = []): number[] {
  const size = 8 + body.length;
  return [size >>> 24, (size >>> 16) & 255, (size >>> 8) & 255, size & 255, ...[...type].map((c) => c.charCodeAt(0)), ...body];
}
const avcC = (p: number, c: number, l: number) => box('avcC', [1, p, c, l, 0xff, 0xe1]);
const mp4a = (bodyLen: number) => box('mp4a', new Array(bodyLen).fill(0));
const bytes = (...parts: number[][]) => new Uint8Array(parts.flat());
const yes = () => true;
const no = () => false;

describe('codecString', () => {
  const cases: [string, Uint8Array, (t: string) => boolean, string][] = [
    ['main 3.1', bytes(box('ftyp'), avcC(0x4d, 0x40, 0x1f)), yes, 'video/mp4; codecs="avc1.4d401f"'],
    ['high 4.0', bytes(avcC(0x64, 0x00, 0x28)), yes, 'video/mp4; codecs="avc1.640028"'],
    ['with audio', bytes(avcC(0x42, 0xc0, 0x1e), mp4a(28)), no, 'video/mp4; codecs="avc1.42c01e, mp4a.40.2"'],
    ['mp4a box too small', bytes(avcC(0x42, 0xc0, 0x1e), mp4a(20), new Array(16).fill(0)), yes, 'video/mp4; codecs="avc1.42c01e"'],
    ['mp4a size past the end', bytes(avcC(0x42, 0xc0, 0x1e), [0, 0, 1, 0], [...'mp4a'].map((c) => c.charCodeAt(0)), new Array(40).fill(0)), yes, 'video/mp4; codecs="avc1.42c01e"'],
    ['unsupported without audio', bytes(avcC(0x64, 0x00, 0x33)), no, FALLBACK_TYPE],
    ['no avcC', bytes(box('ftyp'), box('moov')), yes, FALLBACK_TYPE],
    ['avcC cut short', new Uint8Array([...'avcC'].map((c) => c.charCodeAt(0)).concat([1, 2, 3])), yes, FALLBACK_TYPE],
  ];
  for (const [name, init, supported, want] of cases) {
    it(name, () => expect(codecString(init, supported)).toBe(want));
  }
});
