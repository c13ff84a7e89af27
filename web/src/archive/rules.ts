// Pure rules of archive playback: constants, way choice, load windows and
// the checks of what the server sends.

import { msOf, parseServerTime } from './time';

export const LOAD_WINDOW_MS = 8000;
export const KEEP_MS = 15000;
export const RETRY_PAUSE_MS = 5000;
export const RESPONSE_CAP = 64 * 1024 * 1024;
export const SWITCH_DELAY_MS = 200;
export const DECODER_RETRIES = 2;
export const LOAD_LIMIT_MS = 20000;
export const SOURCE_WAIT_MS = 15000;
export const TRANSPORT_SETTLE_MS = 150;
export const TICK_THROTTLE_MS = 100;
export const INIT_CAP = 1024 * 1024;
export const APPEND_PIECE = 128 * 1024;
export const INIT_CACHE_SIZE = 8;
export const LABELS_MAX = 256;

export const PROXY_SPEEDS = [2, 4, 8, 16];

export type Way = 'normal' | 'preview' | 'proxy' | 'images' | 'exact';

export function previewRateFor(running: boolean, speed: number, slow: boolean): number {
  const a = Math.abs(speed);
  if (!running) return 0;
  if (a >= 8 || (slow && a >= 2)) return Math.sign(speed) * Math.min(16, a);
  return 0;
}

export interface WayInput {
  running: boolean;
  speed: number;
  buffered: boolean; // the position lies in buffered media
  slow: boolean; // slow network seen in backward play
  stuck: boolean; // key-frame preview not keeping up
  otherEngine: boolean; // speed proxy or image review active
}

// The way a tile shows the archive, in the order the engine checks them.
export function chooseWay(w: WayInput): Way {
  const rate = previewRateFor(w.running, w.speed, w.slow);
  if (!w.running && (w.otherEngine || rate !== 0 || !w.buffered)) return 'exact';
  if (w.running && PROXY_SPEEDS.includes(w.speed)) return 'proxy';
  if (rate !== 0 && (w.slow || w.stuck)) return 'images';
  if (rate !== 0) return 'preview';
  return 'normal';
}

export interface Window {
  start: number;
  end: number;
}

export function loadWindow(from: number, fresh: boolean, speed: number, rate: number, running: boolean): Window {
  if (rate < 0) return { start: from - 4000 * Math.abs(rate), end: from + (fresh ? 1000 : 0) };
  if (fresh) return { start: from, end: from + 1000 };
  const start = running && speed > 0 ? from + 1 : from;
  return { start, end: from + LOAD_WINDOW_MS * Math.max(1, Math.abs(speed)) };
}

export function pieceSpan(pieceStart: number, windowEnd: number, preview: boolean): number {
  const cap = preview ? 120 : 30;
  return Math.max(0.1, Math.min(cap, (windowEnd - pieceStart) / 1000));
}

// Known gap around a position that no listed segment holds.
export function gapAround(segs: { start: number; end: number }[], pos: number, w: Window): [number, number] {
  let from = w.start;
  let to = w.end;
  for (const s of segs) {
    if (s.end <= pos && s.end > from) from = s.end;
    if (s.start > pos && s.start < to) to = s.start;
  }
  return [from, to];
}

// Labels of the key frames of a preview reply.
export function previewLabels(preview: string | null, frames: string | null, rate: number): [number, number][] {
  if (preview === null || Number(preview) !== Math.abs(rate)) throw new Error('Для ускоренного обзора обновите сервер');
  let list: unknown;
  try {
    list = JSON.parse(frames ?? '');
  } catch {
    list = null;
  }
  const bad = () => new Error('Неверные метки опорных кадров');
  if (!Array.isArray(list) || list.length < 1 || list.length > 32) throw bad();
  return list.map((p) => {
    if (!Array.isArray(p) || p.length !== 2) throw bad();
    const [a, b] = p;
    if (typeof a !== 'number' || typeof b !== 'number' || !Number.isFinite(a) || !Number.isFinite(b) || b <= a) throw bad();
    return [a, b] as [number, number];
  });
}

const MOOF_MAX = 1024 * 1024;
const MDAT_MAX = 4 * 1024 * 1024 + 8;

export interface Box {
  type: string;
  bytes: Uint8Array;
}

// Splits a streamed preview body into alternating moof and mdat boxes.
export class PreviewBoxSplitter {
  private pending = new Uint8Array(0);
  private expect: 'moof' | 'mdat' = 'moof';
  mdats = 0;

  push(chunk: Uint8Array): Box[] {
    const buf = new Uint8Array(this.pending.length + chunk.length);
    buf.set(this.pending);
    buf.set(chunk, this.pending.length);
    const out: Box[] = [];
    let at = 0;
    while (buf.length - at >= 8) {
      const size = new DataView(buf.buffer, buf.byteOffset + at, 8).getUint32(0);
      const type = String.fromCharCode(buf[at + 4], buf[at + 5], buf[at + 6], buf[at + 7]);
      const max = type === 'moof' ? MOOF_MAX : MDAT_MAX;
      if (type !== this.expect || size < 8 || size > max) throw new Error('Неверный фрагмент ускоренного обзора');
      if (buf.length - at < size) break;
      out.push({ type, bytes: buf.slice(at, at + size) });
      at += size;
      if (type === 'mdat') this.mdats++;
      this.expect = type === 'moof' ? 'mdat' : 'moof';
    }
    this.pending = buf.slice(at);
    return out;
  }

  finish(labels: number): void {
    if (this.pending.length > 0 || this.expect === 'mdat') throw new Error('Неполный фрагмент ускоренного обзора');
    if (this.mdats !== labels) throw new Error('Не все опорные кадры получены');
  }
}

export interface ProxyReply {
  from: number;
  to: number;
  width: number;
  height: number;
  limit: number; // buffer size for the body
  exact: boolean; // the body must fill the limit
}

const MiB4 = 4 * 1024 * 1024;

// Header checks of a speed proxy reply made at position p.
export function checkProxyReply(h: { get(name: string): string | null }, speed: number, quality: string, p: number): ProxyReply {
  const range = () => new Error('Неверный диапазон ускоренного видео');
  const from = msOfHeader(h.get('X-Part-From'));
  const to = msOfHeader(h.get('X-Part-To'));
  if (!Number.isFinite(from) || !Number.isFinite(to)) throw range();
  if (Number(h.get('X-Archive-Proxy')) !== speed || h.get('X-Archive-Proxy') === null) throw range();
  if (!(to > from) || !(to > p) || to - from > 120000) throw range();
  const badQ = () => new Error('Сервер вернул неверное качество ускоренного видео');
  if (h.get('X-Archive-Quality') !== quality) throw badQ();
  const width = intHeader(h.get('X-Archive-Width'));
  const height = intHeader(h.get('X-Archive-Height'));
  if (!(width >= 2 && width <= 3840 && height >= 2 && height <= 2160)) throw badQ();
  const big = () => new Error('Слишком большой фрагмент ускоренного видео');
  const enc = h.get('Content-Encoding');
  const plain = enc === null || enc.trim().toLowerCase() === 'identity';
  const lenText = h.get('Content-Length');
  let length = -1;
  if (lenText !== null) {
    if (!/^\d+$/.test(lenText.trim())) throw big();
    length = Number(lenText.trim());
  } else if (plain) throw big();
  if (plain && length > MiB4) throw big();
  const exact = plain && length >= 0;
  return { from, to, width, height, limit: exact ? length : MiB4, exact };
}

function intHeader(v: string | null): number {
  return v !== null && /^\d+$/.test(v.trim()) ? Number(v.trim()) : NaN;
}

function msOfHeader(v: string | null): number {
  return parseServerTime(v) ? msOf(v) : NaN;
}

// The window a segment list of the speed proxy covers: 500 rows or more
// mean the server cut the list, so it ends at the last row.
export function listedWindow(rows: { start: string; end: string }[], from: number, to: number): Window {
  if (rows.length >= 500) {
    const last = msOf(rows[rows.length - 1].end);
    if (Number.isFinite(last)) return { start: from, end: last };
  }
  return { start: from, end: to };
}

export type ProxyQuality = '720' | '1080' | 'source';

export interface TileGeometry {
  width: number;
  height: number;
  videoWidth: number;
  videoHeight: number;
  pixelRatio: number;
  zoom: number;
  alone: boolean;
  fullscreen: boolean;
}

export function chooseProxyQuality(choice: 'auto' | 'source', g: TileGeometry, previous: ProxyQuality | null): ProxyQuality {
  if (choice === 'source' || g.fullscreen || g.zoom > 1.001) return 'source';
  const ok = (n: number) => Number.isFinite(n) && n > 0;
  if (!ok(g.width) || !ok(g.height)) return '1080';
  const aspect = ok(g.videoWidth) && ok(g.videoHeight) ? g.videoWidth / g.videoHeight : 16 / 9;
  const ratio = ok(g.pixelRatio) ? g.pixelRatio : 1;
  const w = Math.min(g.width, g.height * aspect) * ratio;
  const h = Math.min(g.height, g.width / aspect) * ratio;
  const fs = previous === 'source' ? 0.9 : 1;
  if (w > 1920 * fs || h > 1080 * fs) return 'source';
  if (g.alone) return '1080';
  const fh = previous === '1080' || previous === 'source' ? 0.9 : 1;
  if (w > 1280 * fh || h > 720 * fh) return '1080';
  return '720';
}

// Gaps merged when they touch or lie within 1 ms; the last 32 ending after
// `after` are kept.
export function mergeGaps(gaps: [number, number][], after: number): [number, number][] {
  const s = gaps.filter((g) => g[1] > after).sort((a, b) => a[0] - b[0]);
  const out: [number, number][] = [];
  for (const g of s) {
    const last = out[out.length - 1];
    if (last && g[0] <= last[1] + 1) last[1] = Math.max(last[1], g[1]);
    else out.push([g[0], g[1]]);
  }
  return out.slice(-32);
}

// Retry delay of a busy answer from its Retry-After header.
export function busyDelay(header: string | null, min: number, max: number, fallback: number): number {
  const n = header === null ? NaN : Number(header.trim());
  const ms = Number.isFinite(n) && header!.trim() !== '' ? n * 1000 : fallback;
  return Math.min(max, Math.max(min, ms));
}

// A busy answer: 503 with Retry-After, and also a rate-limit 429 with it —
// many tiles seeking at once pass the limit and must simply try again.
export function isBusy(status: number, headers: { get(name: string): string | null }): boolean {
  return (status === 503 || status === 429) && headers.get('Retry-After') !== null;
}
