// Backward review on a slow network: one key-frame JPEG at a time as the
// element's poster.

import type { ArchiveClock, ClockKind, SourceState } from './clock';
import { imageSize } from './exact';
import { isRefusal, MediaError, readCapped, refusedText, segmentUrl } from './media';
import { isBusy } from './rules';
import { holding, listSegments, type Seg } from './segments';
import { isoMs } from './time';

const CAP = 256 * 1024;

export function checkImageHeaders(h: { get(n: string): string | null }): number {
  const type = (h.get('Content-Type') ?? '').split(';')[0].trim().toLowerCase();
  if (h.get('X-Archive-Image') !== '1' || type !== 'image/jpeg') throw new MediaError('Для облегчённого обзора обновите сервер');
  const f = (h.get('X-Archive-Frame') ?? '').trim();
  if (f === '' || !Number.isFinite(Number(f))) throw new MediaError('Неверное время кадра');
  const len = h.get('Content-Length');
  if (len !== null && Number(len) > CAP) throw new MediaError('Слишком большой кадр обзора');
  return Number(f);
}

export function imageUrl(camera: string, seg: string, at: number, rate: number): string {
  return segmentUrl(camera, seg, { from: isoMs(at), span: 0.001, preview: Math.abs(rate), image: 1 });
}

export class ImageReview {
  private ac: AbortController | null = null;
  private poster: string | null = null;
  private shownAt = 0;
  private notBefore = 0;
  private segs: Seg[] = [];
  private gap: [number, number] | null = null;
  private gapAt = 0;
  private refused = false;
  private closed = false;

  constructor(
    private video: HTMLVideoElement,
    private camera: string,
    private clock: ArchiveClock,
    private report: (s: SourceState, m: string) => void,
    private onFrame: (t: number | null) => void,
  ) {
    video.pause();
  }

  update(pos: number, kind: ClockKind): void {
    if (this.closed) return;
    if (kind === 'seek') {
      this.refused = false;
      this.gap = null;
      void this.request(pos, true);
      return;
    }
    if (this.refused) return;
    const now = performance.now();
    if (this.gap && pos >= this.gap[0] && pos < this.gap[1] && now - this.gapAt < 5000) {
      this.report('gap', '');
      return;
    }
    if (!this.ac && now >= this.notBefore) void this.request(pos, false);
  }

  suspend(): void {
    this.ac?.abort();
    this.ac = null;
  }

  close(): void {
    this.closed = true;
    this.suspend();
    this.dropPoster();
  }

  private dropPoster(): void {
    if (this.poster) URL.revokeObjectURL(this.poster);
    this.poster = null;
    this.video.removeAttribute('poster');
  }

  private async request(pos: number, force: boolean): Promise<void> {
    this.ac?.abort();
    const ac = new AbortController();
    this.ac = ac;
    this.notBefore = performance.now() + 1000;
    if (!this.poster || force) {
      this.report('loading', '');
      this.onFrame(null);
    }
    const limit = setTimeout(() => ac.abort(), 8000);
    const speed = this.clock.speed;
    const live = () => !this.closed && this.ac === ac;
    let busy = false;
    try {
      let seg = holding(this.segs, pos);
      if (!seg) {
        const reach = 8000 * Math.abs(speed || 1);
        const [from, to] = speed < 0 ? [pos - reach, pos + 1] : [pos, pos + reach];
        this.segs = await listSegments(this.camera, from, to, ac.signal);
        seg = holding(this.segs, pos);
        if (!seg) {
          let gs = from;
          let ge = to;
          for (const s of this.segs) {
            if (s.endMs <= pos && s.endMs > gs) gs = s.endMs;
            if (s.startMs > pos && s.startMs < ge) ge = s.startMs;
          }
          if (!live()) return;
          this.gap = [gs, ge];
          this.gapAt = performance.now();
          this.report('gap', '');
          this.onFrame(null);
          return;
        }
      }
      const res = await fetch(imageUrl(this.camera, seg.id, pos, speed), { signal: ac.signal, credentials: 'same-origin' });
      if (!res.ok) {
        res.body?.cancel().catch(() => {});
        if (isBusy(res.status, res.headers)) busy = true;
        if (isRefusal(res.status)) throw new MediaError(refusedText, res.status);
        throw new MediaError(`Облегчённый обзор недоступен (${res.status})`, res.status);
      }
      const frame = checkImageHeaders(res.headers);
      const bytes = await readCapped(res, CAP, 'Слишком большой кадр обзора', 'Кадр обзора не получен');
      const blob = new Blob([bytes as BlobPart], { type: 'image/jpeg' });
      const size = await imageSize(blob);
      if (!live()) return;
      if (!size || size[0] * size[1] === 0) throw new MediaError('Кадр обзора не получен');
      this.dropPoster();
      this.poster = URL.createObjectURL(blob);
      this.video.poster = this.poster;
      this.shownAt = performance.now();
      this.onFrame(frame);
      this.report('playing', '');
    } catch (e) {
      if (!live()) return;
      this.notBefore = performance.now() + 500 + Math.random() * 250;
      const refused = e instanceof MediaError && isRefusal(e.status);
      if (refused) {
        this.refused = true;
        this.dropPoster();
        this.onFrame(null);
      }
      const message = e instanceof Error && e.name !== 'AbortError' ? e.message : 'Кадр обзора не получен';
      if (busy && !this.poster) this.report('loading', '');
      else if (refused || !this.poster || performance.now() - this.shownAt > 5000) this.report('error', message);
      else this.report('playing', '');
    } finally {
      clearTimeout(limit);
      if (this.ac === ac) this.ac = null;
    }
  }
}
