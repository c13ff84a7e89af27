// Media requests of the archive routes and the failures they end in.

import { busyDelay, isBusy } from './rules';

export class MediaError extends Error {
  constructor(message: string, public status = 0, public busyMs = 0) {
    super(message);
  }
}

export const refusedText = 'Доступ к архиву закрыт';

export function segmentUrl(camera: string, seg: string, q: Record<string, string | number>): string {
  const parts = Object.entries(q).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return `/api/v1/archive/${encodeURIComponent(camera)}/segment/${encodeURIComponent(seg)}?${parts.join('&')}`;
}

export function initUrl(camera: string, seg: string, videoOnly: boolean): string {
  return `/api/v1/archive/${encodeURIComponent(camera)}/init.mp4?segment=${encodeURIComponent(seg)}${videoOnly ? '&audio=0' : ''}`;
}

export const isRefusal = (status: number) => status === 401 || status === 403;

// A fetch that turns statuses into MediaError; busy answers (503 or 429 with
// Retry-After) carry their delay.
export async function fetchMedia(
  url: string,
  signal: AbortSignal,
  describe: (status: number) => string,
  busy: [number, number, number] = [250, 2000, 1000],
): Promise<Response> {
  const res = await fetch(url, { signal, credentials: 'same-origin' });
  if (res.ok) return res;
  res.body?.cancel().catch(() => {});
  if (isRefusal(res.status)) throw new MediaError(refusedText, res.status);
  if (isBusy(res.status, res.headers)) {
    throw new MediaError(describe(res.status), res.status, busyDelay(res.headers.get('Retry-After'), ...busy));
  }
  throw new MediaError(describe(res.status), res.status);
}

// Reads a whole body of at most cap bytes.
export async function readCapped(res: Response, cap: number, tooBig: string, empty: string): Promise<Uint8Array> {
  const len = res.headers.get('Content-Length');
  if (len !== null && Number(len) > cap) throw new MediaError(tooBig);
  if (!res.body) throw new MediaError(empty);
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > cap) {
      reader.cancel().catch(() => {});
      throw new MediaError(tooBig);
    }
    parts.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function sameBytes(a: Uint8Array | null, b: Uint8Array): boolean {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function abortError(): Error {
  const e = new Error('aborted');
  e.name = 'AbortError';
  return e;
}

// Waits for a source buffer to finish its update, bounded.
export function waitIdle(sb: SourceBuffer, ms: number, timeout: string, failure: string, signal?: AbortSignal): Promise<void> {
  if (!sb.updating) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const done = (e?: Error) => {
      clearTimeout(t);
      sb.removeEventListener('updateend', ok);
      sb.removeEventListener('error', bad);
      signal?.removeEventListener('abort', ab);
      if (e) reject(e);
      else resolve();
    };
    const ok = () => done();
    const bad = () => done(new MediaError(failure));
    const ab = () => done(abortError());
    const t = setTimeout(() => done(new MediaError(timeout)), ms);
    sb.addEventListener('updateend', ok);
    sb.addEventListener('error', bad);
    signal?.addEventListener('abort', ab);
  });
}

export async function appendTo(
  sb: SourceBuffer,
  bytes: Uint8Array,
  ms: number,
  timeout: string,
  failure: string,
  signal?: AbortSignal,
): Promise<void> {
  await waitIdle(sb, ms, timeout, failure, signal);
  try {
    sb.appendBuffer(bytes as BufferSource);
  } catch (e) {
    if (e instanceof DOMException && e.name === 'QuotaExceededError') throw new MediaError(failure);
    throw new MediaError(failure);
  }
  await waitIdle(sb, ms, timeout, failure, signal);
}

export function openSource(video: HTMLVideoElement, ms: number, timeout: string): Promise<{ source: MediaSource; url: string }> {
  const source = new MediaSource();
  const url = URL.createObjectURL(source);
  video.src = url;
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new MediaError(timeout)), ms);
    source.addEventListener(
      'sourceopen',
      () => {
        clearTimeout(t);
        resolve({ source, url });
      },
      { once: true },
    );
  });
}

// Whether a moment (ms since the epoch) lies in the element's buffered media.
export function bufferedRange(video: HTMLVideoElement, base: number | null, at: number): [number, number] | null {
  if (base === null) return null;
  const t = (at - base) / 1000;
  const b = video.buffered;
  for (let i = 0; i < b.length; i++) {
    if (b.start(i) - 0.0005 <= t && t < b.end(i) + 0.0005) return [base + b.start(i) * 1000, base + b.end(i) * 1000];
  }
  return null;
}
