// The media type of a fragmented MP4 initialisation segment for a source
// buffer: avc1 with the avcC profile, compatibility and level, plus AAC-LC
// when an mp4a sample entry is present.

export const FALLBACK_TYPE = 'video/mp4; codecs="avc1.4d401f"';

function find(b: Uint8Array, tag: string, from: number, room: number): number {
  const t0 = tag.charCodeAt(0), t1 = tag.charCodeAt(1), t2 = tag.charCodeAt(2), t3 = tag.charCodeAt(3);
  for (let i = from; i + room <= b.length; i++) {
    if (b[i] === t0 && b[i + 1] === t1 && b[i + 2] === t2 && b[i + 3] === t3) return i;
  }
  return -1;
}

const hex = (n: number) => n.toString(16).padStart(2, '0');

export function hasAudio(b: Uint8Array): boolean {
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (let o = find(b, 'mp4a', 4, 32); o >= 0; o = find(b, 'mp4a', o + 1, 32)) {
    const size = dv.getUint32(o - 4);
    if (size >= 36 && o - 4 + size <= b.length) return true;
  }
  return false;
}

export function codecString(init: Uint8Array, supported: (type: string) => boolean = defaultSupported): string {
  const a = find(init, 'avcC', 0, 8);
  if (a < 0) return FALLBACK_TYPE;
  const avc = `avc1.${hex(init[a + 5])}${hex(init[a + 6])}${hex(init[a + 7])}`;
  if (hasAudio(init)) return `video/mp4; codecs="${avc}, mp4a.40.2"`;
  const type = `video/mp4; codecs="${avc}"`;
  return supported(type) ? type : FALLBACK_TYPE;
}

function defaultSupported(type: string): boolean {
  const ms = (globalThis as { MediaSource?: { isTypeSupported(t: string): boolean } }).MediaSource;
  return ms ? ms.isTypeSupported(type) : true;
}
