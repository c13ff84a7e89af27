// The exact recorded frame at a paused position, shown as the poster.

import type { SourceState } from './clock';
import { fetchMedia, isRefusal, MediaError, readCapped, refusedText, segmentUrl } from './media';
import { holding, listSegments, type Seg } from './segments';
import { atMs, compareTime, isoMs, parseServerTime } from './time';

const FRAME_CAP = 256 * 1024;

export interface ExactHooks {
  report(state: SourceState, message: string): void;
  onFrame(t: number | null): void;
  onGap(): void;
  onUnavailable(t: number): void;
  beforeShow(): void;
}

// What the element remembers of the poster it shows.
export interface PosterInfo {
  frame: number;
  end: number;
  requested: number;
}
export const posterInfo = new WeakMap<HTMLVideoElement, PosterInfo>();

// Checks of an exact frame reply against the requested time t (ms).
export function checkFrameHeaders(h: { get(n: string): string | null }, t: number): { frame: number; end: number } {
  const type = (h.get('Content-Type') ?? '').split(';')[0].trim().toLowerCase();
  if (type !== 'image/jpeg') throw new MediaError('Неверный формат кадра архива');
  const len = h.get('Content-Length');
  if (len !== null && Number(len) > FRAME_CAP) throw new MediaError('Кадр архива превышает допустимый размер');
  const bad = () => new MediaError('Неверное время кадра архива');
  const frameText = (h.get('X-Archive-Frame') ?? '').trim();
  if (!/^-?\d+$/.test(frameText)) throw bad();
  const from = parseServerTime(h.get('X-Part-From'));
  const to = parseServerTime(h.get('X-Part-To'));
  if (!from || !to || Number(frameText) !== from.ms) throw bad();
  const at = atMs(t);
  if (compareTime(from, at) > 0 || compareTime(to, at) <= 0) throw bad();
  return { frame: from.ms, end: to.ms };
}

export class ExactFrameView {
  private time: number | null = null;
  private ac: AbortController | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private segs: Seg[] = [];
  private poster: string | null = null;
  private closed = false;

  constructor(
    private video: HTMLVideoElement,
    private camera: string,
    private hooks: ExactHooks,
  ) {}

  update(time: number, force = false): void {
    if (this.closed || (!force && time === this.time)) return;
    this.time = time;
    this.cancel();
    this.video.pause();
    this.hooks.report('loading', '');
    const ac = new AbortController();
    this.ac = ac;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.fetchFrame(Math.floor(time), ac);
    }, 200);
  }

  close(): void {
    this.closed = true;
    this.cancel();
    this.clearPoster();
  }

  private cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.ac?.abort();
    this.ac = null;
  }

  private clearPoster(): void {
    if (this.poster) URL.revokeObjectURL(this.poster);
    this.poster = null;
    this.video.removeAttribute('poster');
    posterInfo.delete(this.video);
  }

  private async fetchFrame(t: number, ac: AbortController): Promise<void> {
    let timedOut = false;
    const limit = setTimeout(() => {
      timedOut = true;
      ac.abort();
    }, 8000);
    const live = () => !this.closed && this.ac === ac;
    try {
      let seg = holding(this.segs, t);
      if (!seg) {
        this.segs = await listSegments(this.camera, t, t + 60000, ac.signal);
        seg = holding(this.segs, t);
      }
      if (!live()) return;
      if (!seg) {
        this.hooks.onGap();
        this.clearPoster();
        this.hooks.onFrame(null);
        this.hooks.report('gap', '');
        return;
      }
      const url = segmentUrl(this.camera, seg.id, { from: isoMs(t), span: 0.001, frame: 1 });
      let res: Response | null = null;
      for (let attempt = 0; ; attempt++) {
        try {
          res = await fetchMedia(url, ac.signal, (s) => `Не удалось получить кадр (${s})`);
          break;
        } catch (e) {
          if (e instanceof MediaError && e.busyMs > 0 && attempt < 2) {
            await new Promise((r) => setTimeout(r, e.busyMs));
            if (!live()) return;
            continue;
          }
          throw e;
        }
      }
      const { frame, end } = checkFrameHeaders(res.headers, t);
      const bytes = await readCapped(res, FRAME_CAP, 'Кадр архива превышает допустимый размер', 'Кадр архива превышает допустимый размер');
      const blob = new Blob([bytes as BlobPart], { type: 'image/jpeg' });
      const size = await imageSize(blob);
      if (!live()) return;
      if (!size || size[0] * size[1] === 0 || size[0] * size[1] > 9000000) throw new MediaError('Недопустимый размер кадра архива');
      this.hooks.beforeShow();
      const url2 = URL.createObjectURL(blob);
      this.clearPoster();
      this.poster = url2;
      this.video.poster = url2;
      posterInfo.set(this.video, { frame, end, requested: t });
      this.hooks.onFrame(frame);
      this.hooks.report('playing', '');
    } catch (e) {
      if (!live()) return;
      if (e instanceof MediaError && e.status === 422) {
        this.hooks.onUnavailable(t);
        return;
      }
      if (e instanceof MediaError && isRefusal(e.status)) {
        this.segs = [];
        this.clearPoster();
        this.hooks.report('error', refusedText);
        return;
      }
      if (timedOut) {
        this.hooks.report('error', 'Превышено время ожидания кадра архива');
        return;
      }
      if (e instanceof Error && e.name === 'AbortError') return;
      this.hooks.report('error', e instanceof Error ? e.message : String(e));
    } finally {
      clearTimeout(limit);
    }
  }
}

export async function imageSize(blob: Blob): Promise<[number, number] | null> {
  try {
    if (typeof createImageBitmap === 'function') {
      const bm = await createImageBitmap(blob);
      const s: [number, number] = [bm.width, bm.height];
      bm.close();
      return s;
    }
  } catch {
    return null;
  }
  return null;
}
