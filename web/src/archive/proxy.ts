// Forward fast review: re-encoded fragments of the server's speed proxy
// played through a media source at the clock's speed.

import { codecString } from '../codec';
import { FailureBudget, StallWatch } from './budget';
import type { ArchiveClock, ClockKind, SourceState } from './clock';
import { abortError, appendTo, bufferedRange, isRefusal, MediaError, openSource, refusedText, sameBytes, segmentUrl, waitIdle } from './media';
import { busyDelay, checkProxyReply, isBusy, listedWindow, mergeGaps, type ProxyQuality, type ProxyReply } from './rules';
import { listSegments, type Seg } from './segments';
import { isoMs } from './time';

export interface QualitySource {
  quality(): ProxyQuality;
  shown(q: ProxyQuality | null, width: number, height: number): void;
}

const TIMEOUT = 'Превышено время загрузки ускоренного видео';
const DECODER_SILENT = 'Декодер ускоренного видео не ответил';
const DECODE_FAIL = 'Не удалось декодировать ускоренное видео';
const FINAL = 'Не удалось декодировать ускоренное видео. Выберите другой момент записи или повторите поиск.';

interface Fragment {
  from: number;
  to: number;
  quality: ProxyQuality;
  width: number;
  height: number;
  bytes: Uint8Array;
}

type Result =
  | { kind: 'gap'; end: number }
  | { kind: 'busy'; delay: number }
  | { kind: 'error'; message: string; final: boolean; timeout: boolean; refused: boolean }
  | { kind: 'fragment'; f: Fragment };

interface Req {
  pos: number;
  quality: ProxyQuality;
  gen: number;
  ac: AbortController;
  prefetch: boolean;
  result: Promise<Result>;
}

interface Boxes {
  init: Uint8Array;
  media: Uint8Array;
}

// Splits a proxy fragment into its initialisation and its media.
export function splitProxyBody(b: Uint8Array): Boxes {
  const init: Uint8Array[] = [];
  const media: Uint8Array[] = [];
  const seen = new Set<string>();
  let at = 0;
  while (at < b.length) {
    if (b.length - at < 8) throw new MediaError('Неполный фрагмент ускоренного видео');
    const size = new DataView(b.buffer, b.byteOffset + at, 8).getUint32(0);
    const type = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
    if (size < 8 || size > b.length - at) throw new MediaError('Неверный размер фрагмента ускоренного видео');
    const box = b.subarray(at, at + size);
    if (type === 'ftyp' || type === 'moov') init.push(box);
    else if (type === 'moof' || type === 'mdat') media.push(box);
    seen.add(type);
    at += size;
  }
  const join = (parts: Uint8Array[]) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) {
      out.set(p, o);
      o += p.length;
    }
    return out;
  };
  const i = join(init);
  if (i.length > 1024 * 1024) throw new MediaError('Слишком большое описание ускоренного видео');
  if (!seen.has('moov') || !seen.has('moof') || !seen.has('mdat')) throw new MediaError('Нет видео в ускоренном фрагменте');
  return { init: i, media: join(media) };
}

export class SpeedProxyPlayback {
  private speed: number;
  private q: ProxyQuality;
  private source: MediaSource | null = null;
  private sb: SourceBuffer | null = null;
  private url: string | null = null;
  private base: number | null = null;
  private type: string | null = null;
  private lastInit: Uint8Array | null = null;
  private segs: Seg[] = [];
  private listed: [number, number] | null = null;
  private gaps: [number, number][] = [];
  private shownList: Omit<Fragment, 'bytes'>[] = [];
  private next: number | null = null;
  private notBefore = 0;
  private reqs: Req[] = [];
  private priming = true;
  private lastFrameAt = 0;
  private frameSeen = false;
  private decoderFails = 0;
  private retryAt = 0;
  private refused = false;
  private suspended = false;
  private budget = new FailureBudget();
  private stall = new StallWatch();
  private gen = 0;
  private lastTick = -1e9;
  private closed = false;
  private busyLoop = false;
  private shownQuality: ProxyQuality | null = null;

  constructor(
    private video: HTMLVideoElement,
    private camera: string,
    private clock: ArchiveClock,
    private report: (s: SourceState, m: string) => void,
    private onFrame: (t: number | null) => void,
    private qualitySource: QualitySource,
  ) {
    this.speed = clock.speed;
    this.q = qualitySource.quality();
    video.addEventListener('timeupdate', this.frameCheck);
    this.perFrame();
  }

  close(): void {
    this.closed = true;
    this.abortAll();
    this.video.removeEventListener('timeupdate', this.frameCheck);
    this.release();
    this.qualitySource.shown(null, 0, 0);
  }

  suspend(): void {
    this.suspended = true;
    this.abortAll();
    this.video.pause();
  }

  private abortAll(): void {
    this.gen++;
    for (const r of this.reqs) r.ac.abort();
    this.reqs = [];
    this.busyLoop = false;
  }

  private release(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    const had = this.source !== null;
    this.source = null;
    this.sb = null;
    this.url = null;
    this.base = null;
    this.type = null;
    this.lastInit = null;
    this.shownList = [];
    if (had) {
      this.video.removeAttribute('src');
      this.video.load();
    }
  }

  private buffered(at: number): boolean {
    return bufferedRange(this.video, this.base, at) !== null;
  }

  private inGap(at: number): boolean {
    return this.gaps.some((g) => at >= g[0] && at < g[1]);
  }

  private restart(): void {
    this.abortAll();
    this.gaps = [];
    this.segs = [];
    this.listed = null;
    this.next = null;
    this.refused = false;
    this.priming = true;
    this.frameSeen = false;
    this.notBefore = 0;
    this.release();
    this.onFrame(null);
    this.report('loading', '');
    this.stall.clear();
    this.start(this.clock.position, false);
  }

  update(pos: number, kind: ClockKind): void {
    if (this.closed) return;
    const now = performance.now();
    const wasSuspended = this.suspended;
    this.suspended = false;
    if (this.clock.speed !== this.speed) {
      this.speed = this.clock.speed;
      this.q = this.qualitySource.quality();
      this.budget.reset();
      this.decoderFails = 0;
      this.restart();
      return;
    }
    const q = this.qualitySource.quality();
    if (q !== this.q) {
      this.q = q;
      this.budget.reset();
      const stale = this.reqs.filter((r) => r.prefetch && r.quality !== q);
      for (const r of stale) r.ac.abort();
      this.reqs = this.reqs.filter((r) => !stale.includes(r));
    }
    if (kind === 'seek' || wasSuspended) {
      this.budget.reset();
      this.decoderFails = 0;
      this.retryAt = 0;
      if (this.buffered(pos) && !wasSuspended) {
        this.sync(true);
        return;
      }
      this.restart();
      return;
    }
    if (kind === 'transport') this.budget.reset();
    if (this.refused) return;
    if (kind === 'tick') {
      if (now - this.lastTick < 50) return;
      this.lastTick = now;
    }
    if (this.retryAt) {
      if (now < this.retryAt) return;
      this.retryAt = 0;
      this.restart();
      return;
    }
    const buffered = this.buffered(pos);
    if (buffered && (!this.priming || !this.frameSeen) && this.stall.stalled(now, this.clock.running)) {
      this.decoderFailure();
      return;
    }
    if (this.inGap(pos)) {
      this.report('gap', '');
      this.video.pause();
    } else if (buffered) this.sync(false);
    else {
      this.report(this.budget.error ? 'error' : 'loading', this.budget.error ?? '');
      this.video.pause();
    }
    if (this.reqs.length === 0 && !this.busyLoop && !this.budget.error && now >= this.notBefore) {
      if (this.inGap(pos)) {
        this.listed = null;
        this.notBefore = now + 5000;
        this.start(pos, false);
      } else if (!buffered || this.next === null || this.next - pos < 9000 * this.speed) {
        this.start(Math.max(pos, this.next ?? pos), false);
      }
    }
  }

  private decoderFailure(): void {
    this.abortAll();
    this.release();
    this.onFrame(null);
    this.decoderFails++;
    this.stall.clear();
    if (this.decoderFails > 2) {
      this.budget.error = FINAL;
      this.report('error', FINAL);
      return;
    }
    this.report('loading', '');
    this.retryAt = performance.now() + 500 * 2 ** (this.decoderFails - 1);
  }

  private start(pos: number, prefetch: boolean): void {
    const gen = this.gen;
    const ac = new AbortController();
    const req: Req = { pos, quality: this.q, gen, ac, prefetch, result: Promise.resolve({ kind: 'gap', end: pos }) };
    req.result = this.fetchOne(req);
    this.reqs.push(req);
    if (!prefetch) void this.run(req);
  }

  // Uses results in order: the current request, then its prefetch.
  private async run(req: Req): Promise<void> {
    this.busyLoop = true;
    let cur: Req | undefined = req;
    while (cur && !this.closed && cur.gen === this.gen) {
      const r = await cur.result;
      if (this.closed || cur.gen !== this.gen) return;
      this.reqs = this.reqs.filter((x) => x !== cur);
      const ok = await this.use(r, cur);
      if (!ok || this.refused || this.suspended) break;
      cur = this.reqs.find((x) => x.prefetch);
      if (cur) cur.prefetch = false;
    }
    if (cur?.gen === this.gen || !cur) this.busyLoop = false;
  }

  private async listFor(pos: number, signal: AbortSignal): Promise<void> {
    const s = this.speed;
    if (this.listed && pos >= this.listed[0] && pos + 3000 * s < this.listed[1]) return;
    const to = pos + Math.max(120000, 30000 * s);
    const rows = await listSegments(this.camera, pos, to, signal);
    const w = listedWindow(rows, pos, to);
    this.segs = rows;
    this.listed = [w.start, w.end];
  }

  private addGap(from: number, to: number): void {
    this.gaps = mergeGaps([...this.gaps, [from, to]], this.clock.position - 3000 * this.speed);
  }

  private async fetchOne(req: Req): Promise<Result> {
    let timeout = false;
    const t = setTimeout(() => {
      timeout = true;
      req.ac.abort();
    }, 15000);
    try {
      await this.listFor(req.pos, req.ac.signal);
      const p = req.pos;
      const end = this.listed![1];
      const seg = this.segs.find((s) => s.endMs > p && s.startMs < end);
      if (!seg) {
        this.addGap(p, end);
        return { kind: 'gap', end };
      }
      const fs = Math.max(seg.startMs, p);
      if (fs > p) this.addGap(p - 1, fs);
      const url = segmentUrl(this.camera, seg.id, { from: isoMs(fs), span: 3 * this.speed, proxy: this.speed, quality: req.quality });
      const res = await fetch(url, { signal: req.ac.signal, credentials: 'same-origin' });
      if (!res.ok) {
        res.body?.cancel().catch(() => {});
        if (isRefusal(res.status)) return { kind: 'error', message: refusedText, final: false, timeout: false, refused: true };
        if (isBusy(res.status, res.headers)) return { kind: 'busy', delay: busyDelay(res.headers.get('Retry-After'), 200, 2000, 500) };
        return { kind: 'error', message: `Ошибка ускоренного видео (${res.status})`, final: res.status === 422, timeout: false, refused: false };
      }
      let rep: ProxyReply;
      try {
        rep = checkProxyReply(res.headers, this.speed, req.quality, p);
      } catch (e) {
        res.body?.cancel().catch(() => {});
        throw e;
      }
      this.maybePrefetch(rep.to + 1);
      if (!res.body) throw new MediaError('Пустой фрагмент ускоренного видео');
      const buf = new Uint8Array(rep.limit);
      let n = 0;
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (n + value.length > rep.limit) {
          reader.cancel().catch(() => {});
          throw new MediaError('Слишком большой фрагмент ускоренного видео');
        }
        buf.set(value, n);
        n += value.length;
      }
      if (rep.exact && n < rep.limit) throw new MediaError('Неполный фрагмент ускоренного видео');
      return { kind: 'fragment', f: { from: rep.from, to: rep.to, quality: req.quality, width: rep.width, height: rep.height, bytes: buf.subarray(0, n) } };
    } catch (e) {
      if (timeout) return { kind: 'error', message: TIMEOUT, final: false, timeout: true, refused: false };
      const message = e instanceof Error ? e.message : String(e);
      return { kind: 'error', message, final: false, timeout: false, refused: false };
    } finally {
      clearTimeout(t);
    }
  }

  private maybePrefetch(from: number): void {
    if (this.closed || this.refused || this.budget.error) return;
    if (this.reqs.some((r) => r.prefetch) || this.reqs.length >= 2) return;
    if (from - this.clock.position >= 9000 * this.speed) return;
    this.start(from, true);
  }

  private async use(r: Result, req: Req): Promise<boolean> {
    const now = performance.now();
    const pos = this.clock.position;
    if (r.kind === 'error') {
      if (r.refused) {
        this.refused = true;
        this.abortAll();
        this.release();
        this.segs = [];
        this.listed = null;
        this.onFrame(null);
        this.report('error', refusedText);
        return false;
      }
      if (r.final) this.budget.error = 'Не удалось подготовить ускоренное видео этой записи. Выберите другой момент записи.';
      else {
        this.notBefore = now + 1000;
        this.budget.fail(now, r.message);
      }
      if (!this.buffered(pos)) this.report('error', this.budget.error ?? r.message);
      return false;
    }
    if (r.kind === 'busy') {
      this.notBefore = now + r.delay;
      const gave = this.budget.fail(now, 'Сервер длительное время занят. Повторите поиск записи.');
      if (gave && !this.buffered(pos)) this.report('error', this.budget.error!);
      return false;
    }
    if (r.kind === 'gap') {
      this.budget.reset();
      this.next = r.end;
      this.notBefore = now + 5000;
      if (this.inGap(pos)) {
        this.report('gap', '');
        this.video.pause();
      }
      return false;
    }
    try {
      await this.append(r.f, req);
    } catch (e) {
      if (req.gen !== this.gen) return false;
      this.notBefore = now + 1000;
      this.budget.fail(now, e instanceof Error ? e.message : String(e));
      if (!this.buffered(pos)) this.report('error', this.budget.error ?? (e as Error).message);
      return false;
    }
    return true;
  }

  private async append(f: Fragment, req: Req): Promise<void> {
    const { init, media } = splitProxyBody(f.bytes);
    const type = codecString(init);
    if (typeof MediaSource === 'undefined' || !MediaSource.isTypeSupported(type)) throw new MediaError('Браузер не поддерживает ускоренное видео');
    if (!this.sb) {
      const { source, url } = await openSource(this.video, 10000, DECODER_SILENT);
      if (req.gen !== this.gen) {
        URL.revokeObjectURL(url);
        throw abortError();
      }
      this.source = source;
      this.url = url;
      this.base = f.from;
      this.sb = source.addSourceBuffer(type);
      this.sb.mode = 'segments';
      this.type = type;
    } else if (type !== this.type) {
      const sb = this.sb as SourceBuffer & { changeType?: (t: string) => void };
      if (typeof sb.changeType !== 'function') throw new MediaError('Браузер не поддерживает смену формата архива');
      await waitIdle(this.sb, 10000, DECODER_SILENT, DECODE_FAIL);
      sb.changeType(type);
      this.type = type;
      this.lastInit = null;
    }
    const sb = this.sb;
    if (!sameBytes(this.lastInit, init)) {
      await appendTo(sb, init, 10000, DECODER_SILENT, DECODE_FAIL);
      this.lastInit = init;
    }
    await waitIdle(sb, 10000, DECODER_SILENT, DECODE_FAIL);
    const off = (f.from - this.base!) / 1000;
    if (sb.appendWindowEnd <= off) sb.appendWindowEnd = Infinity;
    sb.timestampOffset = off;
    sb.appendWindowStart = off;
    await appendTo(sb, media, 10000, DECODER_SILENT, DECODE_FAIL);
    if (req.gen !== this.gen) throw abortError();
    const pos = this.clock.position;
    this.shownList = [...this.shownList, { from: f.from, to: f.to, quality: f.quality, width: f.width, height: f.height }]
      .filter((x) => x.to >= pos - 3000 * this.speed)
      .slice(-64);
    this.next = f.to + 1;
    this.notBefore = 0;
    this.budget.reset();
    this.gaps = this.gaps
      .flatMap((g): [number, number][] => {
        if (g[1] <= f.from || g[0] >= f.to) return [g];
        const out: [number, number][] = [];
        if (g[0] < f.from) out.push([g[0], f.from]);
        if (g[1] > f.to) out.push([f.to, g[1]]);
        return out;
      });
    this.sync(false);
    const behind = Math.min(this.base! + this.video.currentTime * 1000, pos) - 3000 * this.speed;
    const b = this.video.buffered;
    if (b.length && this.base! + b.start(0) * 1000 < behind) {
      await waitIdle(sb, 10000, DECODER_SILENT, DECODE_FAIL);
      sb.remove(b.start(0), (behind - this.base!) / 1000);
    }
  }

  // Buffered media ahead of the position, known gaps counted as covered.
  private ahead(pos: number): number {
    if (this.base === null) return 0;
    const spans: [number, number][] = [];
    const b = this.video.buffered;
    for (let i = 0; i < b.length; i++) spans.push([this.base + b.start(i) * 1000, this.base + b.end(i) * 1000]);
    spans.push(...this.gaps);
    spans.sort((a, c) => a[0] - c[0]);
    let reach = pos;
    for (const s of spans) {
      if (s[0] <= reach + 2 && s[1] > reach) reach = s[1];
    }
    return reach - pos;
  }

  private sync(force: boolean): void {
    const pos = this.clock.position;
    if (!this.buffered(pos) || this.base === null) return;
    const v = this.video;
    if (this.priming && (this.ahead(pos) >= 2000 * this.speed || this.budget.error)) {
      this.priming = false;
      force = true;
    }
    const t = (pos - this.base) / 1000;
    if (force || (!v.seeking && Math.abs(v.currentTime - t) > Math.max(0.35, 0.3 * this.speed))) v.currentTime = t;
    v.playbackRate = Math.min(16, this.speed);
    if (this.priming) {
      this.report('loading', '');
      if (this.frameSeen) v.pause();
      else if (v.paused) v.play().catch(() => {});
      return;
    }
    if (this.clock.running && v.paused) v.play().catch(() => {});
    const now = performance.now();
    if (v.readyState < 2 || v.seeking || now - this.lastFrameAt > 800) this.report('loading', '');
    else if (Math.abs(this.base + v.currentTime * 1000 - pos) <= 1000 * this.speed) this.report('playing', '');
  }

  private frameCheck = (): void => this.seeFrame(this.video.currentTime);

  private perFrame(): void {
    const v = this.video as HTMLVideoElement & {
      requestVideoFrameCallback?: (cb: (now: number, meta: { mediaTime: number }) => void) => number;
    };
    if (typeof v.requestVideoFrameCallback !== 'function') return;
    v.removeEventListener('timeupdate', this.frameCheck);
    const cb = (_n: number, meta: { mediaTime: number }) => {
      if (this.closed) return;
      this.seeFrame(meta.mediaTime);
      v.requestVideoFrameCallback!(cb);
    };
    v.requestVideoFrameCallback(cb);
  }

  private seeFrame(mediaTime: number): void {
    if (this.closed || this.suspended || this.base === null) return;
    const at = this.base + mediaTime * 1000;
    const pos = this.clock.position;
    if (!this.buffered(at) || !this.buffered(pos) || Math.abs(at - pos) > Math.max(1000, 1000 * this.speed)) return;
    const now = performance.now();
    this.stall.see(mediaTime, now);
    this.lastFrameAt = now;
    this.frameSeen = true;
    this.onFrame(at);
    const entry = this.shownList.find((x) => x.from <= at && at <= x.to);
    if (entry) {
      this.shownQuality = entry.quality;
      this.qualitySource.shown(entry.quality, entry.width, entry.height);
    }
    if (!this.priming) this.report('playing', '');
  }

  get presentedQuality(): ProxyQuality | null {
    return this.shownQuality;
  }
}
