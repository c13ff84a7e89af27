// One tile's archive engine: picks the way of showing the clock's position
// and runs normal playback and key-frame preview itself.

import { announceAudio } from '../audionotice';
import { codecString, hasAudio } from '../codec';
import { FailureBudget, StallWatch } from './budget';
import type { ArchiveClock, ClockKind, ClockSource, SourceState } from './clock';
import { ExactFrameView } from './exact';
import { ImageReview } from './images';
import {
  abortError,
  appendTo,
  bufferedRange,
  fetchMedia,
  initUrl,
  isRefusal,
  MediaError,
  openSource,
  readCapped,
  refusedText,
  sameBytes,
  segmentUrl,
  waitIdle,
} from './media';
import { SpeedProxyPlayback, type QualitySource } from './proxy';
import {
  APPEND_PIECE,
  chooseWay,
  DECODER_RETRIES,
  gapAround,
  INIT_CACHE_SIZE,
  INIT_CAP,
  KEEP_MS,
  LABELS_MAX,
  LOAD_LIMIT_MS,
  loadWindow,
  pieceSpan,
  previewLabels,
  PreviewBoxSplitter,
  previewRateFor,
  RESPONSE_CAP,
  RETRY_PAUSE_MS,
  SOURCE_WAIT_MS,
  SWITCH_DELAY_MS,
  TICK_THROTTLE_MS,
  TRANSPORT_SETTLE_MS,
} from './rules';
import { listSegments, type Seg } from './segments';
import { isoMs } from './time';

export type Report = (state: SourceState, message: string) => void;
export type OnFrame = (t: number | null) => void;
export type OnWay = (preview: boolean, images: boolean, proxy: boolean) => void;

const DECODE_FINAL = 'Браузер не смог декодировать запись. Выберите другой момент записи или повторите поиск.';
const UNDECODABLE = 'Не удалось декодировать эту запись. Выберите другой момент записи.';
const SOURCE_SILENT = 'Источник видео не ответил';
const DECODE_ERROR = 'Ошибка декодирования архива';

interface Opening {
  url: string;
  ready: Promise<{ source: MediaSource; url: string }>;
}

interface Load {
  gen: number;
  ac: AbortController;
  timedOut: boolean;
}

export class ArchivePlayback {
  private source: MediaSource | null = null;
  private sb: SourceBuffer | null = null;
  private url: string | null = null;
  private type: string | null = null;
  private lastInit: Uint8Array | null = null;
  private initSeg: string | null = null;
  private base: number | null = null;
  private segs: Seg[] = [];
  private segsWindow: [number, number] | null = null;
  private inits = new Map<string, Uint8Array>();
  private rate = 0;
  private labels: [number, number][] = [];
  private gap: [number, number] | null = null;
  private gapAt = 0;
  private pauseUntil = 0;
  private loading = false;
  private loadStart = 0;
  private frameShown = false;
  private refused = false;
  private decoderFails = 0;
  private retryAt = 0;
  private final = false;
  private slowScore = 0;
  private slow = false;
  private stuck = false;
  private notPlayableSince = 0;
  private lastStep = 0;
  private seekTarget: number | null = null;
  private seenSeek = false;
  private fallbackAt: number | null = null;
  private exact: ExactFrameView | null = null;
  private proxy: SpeedProxyPlayback | null = null;
  private images: ImageReview | null = null;
  private gen = 0;
  private load: Load | null = null;
  private budget = new FailureBudget();
  private stall = new StallWatch();
  private transportAt = -1e9;
  private lastTick = -1e9;
  private switchTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private ownTick: ReturnType<typeof setInterval>;
  private unlisten: () => void;
  private clockSource: ClockSource;
  private closed = false;
  private perFrame = false;
  private state: SourceState = 'loading';
  private message = '';

  constructor(
    private video: HTMLVideoElement,
    private camera: string,
    private clock: ArchiveClock,
    private reportOut: Report,
    private onFrameOut: OnFrame,
    private onWay: OnWay,
    private quality: QualitySource,
  ) {
    this.clockSource = clock.register();
    for (const ev of ['timeupdate', 'seeked', 'loadeddata', 'canplay', 'playing']) {
      video.addEventListener(ev, this.frameCheck);
    }
    video.addEventListener('error', this.onElementError);
    this.watchFrames();
    this.ownTick = setInterval(() => this.onClock('tick'), 250);
    this.unlisten = clock.listen((k) => this.onClock(k));
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.unlisten();
    clearInterval(this.ownTick);
    this.clearTimers();
    this.abortLoad();
    this.exact?.close();
    this.proxy?.close();
    this.images?.close();
    for (const ev of ['timeupdate', 'seeked', 'loadeddata', 'canplay', 'playing']) {
      this.video.removeEventListener(ev, this.frameCheck);
    }
    this.video.removeEventListener('error', this.onElementError);
    this.releaseSource();
    this.inits.clear();
    this.clockSource.remove();
  }

  private report(state: SourceState, message = ''): void {
    this.clockSource.report(state);
    if (state === this.state && message === this.message) return;
    this.state = state;
    this.message = message;
    this.reportOut(state, message);
  }

  private onFrame(t: number | null): void {
    this.onFrameOut(t);
  }

  private get otherActive(): boolean {
    return this.proxy !== null || this.images !== null;
  }

  private buffered(at: number): boolean {
    return bufferedRange(this.video, this.base, at) !== null;
  }

  private clearTimers(): void {
    if (this.switchTimer) clearTimeout(this.switchTimer);
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.switchTimer = null;
    this.retryTimer = null;
  }

  // Choosing the way on every clock notification or own tick.
  private onClock(kind: ClockKind): void {
    if (this.closed) return;
    const now = performance.now();
    const c = this.clock;
    const pos = c.position;
    if (kind !== 'tick') {
      this.budget.reset();
      this.stall.clear();
      this.final = false;
      this.decoderFails = 0;
      this.retryAt = 0;
      this.pauseUntil = 0;
      if (kind === 'transport') this.transportAt = now;
    }
    if (this.final) {
      this.video.pause();
      return;
    }
    if (this.retryAt) {
      if (now < this.retryAt) return;
      this.retryAt = 0;
      void this.loadStep(pos, true);
      return;
    }
    const newRate = previewRateFor(c.running, c.speed, this.slow);
    const way = () =>
      chooseWay({
        running: c.running,
        speed: c.speed,
        buffered: this.buffered(pos),
        slow: this.slow,
        stuck: this.stuck,
        otherEngine: this.otherActive || this.rate !== 0,
      });
    // Paused: the exact frame, unless the element's own media holds it.
    if (pos !== this.fallbackAt && way() === 'exact') {
      this.toExact(pos, kind === 'seek');
      return;
    }
    if (kind === 'seek' && pos !== this.fallbackAt) this.fallbackAt = null;
    if (this.exact) this.closeExact();
    if (way() === 'proxy') {
      if (now - this.transportAt < TRANSPORT_SETTLE_MS) {
        this.video.pause();
        return;
      }
      this.toProxy(pos, kind);
      return;
    }
    if (this.proxy) {
      this.proxy.close();
      this.proxy = null;
      this.onWay(false, false, false);
      if (newRate === 0) {
        this.rate = 0;
        this.releaseSource();
        this.switchLater(pos);
      } else {
        this.rate = newRate;
        void this.loadStep(pos, true);
      }
      return;
    }
    this.slowNetwork(now, pos);
    const rate = previewRateFor(c.running, c.speed, this.slow);
    if (now - this.transportAt < TRANSPORT_SETTLE_MS) {
      if (rate !== this.rate && this.load) {
        this.abortLoad();
        this.video.pause();
        this.report('loading');
      }
      this.upkeep();
      return;
    }
    if (way() === 'images') {
      this.toImages(pos, kind);
      return;
    }
    if (this.images) {
      this.images.close();
      this.images = null;
      this.onWay(rate !== 0, false, false);
      this.releaseSource();
      this.rate = rate;
      void this.loadStep(pos, true);
      return;
    }
    if (rate !== this.rate) {
      this.rate = rate;
      this.labels = [];
      if (rate !== 0) void this.loadStep(pos, true);
      else this.switchLater(pos);
      return;
    }
    if (kind === 'seek') {
      this.gap = null;
      this.pauseUntil = 0;
      this.refused = false;
      const first = !this.seenSeek;
      this.seenSeek = true;
      if (this.buffered(pos) && (this.rate === 0 || this.labelAt(pos))) {
        this.sync(true);
      } else if (first || this.rate !== 0) {
        void this.loadStep(pos, true);
        return;
      } else {
        this.switchLater(pos);
        return;
      }
    }
    if (kind === 'tick') {
      if (now - this.lastTick < TICK_THROTTLE_MS) return;
      this.lastTick = now;
    }
    this.upkeep();
    if (this.refused) return;
    if (this.gap && pos >= this.gap[0] && pos < this.gap[1]) {
      this.report('gap');
      this.video.pause();
      if (!this.loading && now - this.gapAt >= RETRY_PAUSE_MS) void this.loadStep(pos, true);
      return;
    }
    const buffered = this.buffered(pos);
    const expected =
      (c.running && c.speed > 0 && this.rate === 0) || this.video.seeking || this.video.readyState < 2 || this.loading;
    if ((buffered || this.frameShown || !this.loading) && !this.perFrame) {
      this.stall.see(this.video.currentTime, now);
    }
    if ((buffered || this.frameShown || !this.loading) && this.stall.stalled(now, expected && (buffered || this.loading))) {
      this.decoderFailure();
      return;
    }
    if (buffered) this.sync(false);
    else if (this.loading) {
      this.report('loading');
      this.video.pause();
    } else if (this.budget.error) {
      this.report('error', this.budget.error);
      this.video.pause();
    }
    // A pending switch owns the next load: rapid seeks end in one load.
    if (this.budget.error || this.loading || this.switchTimer !== null || now < this.pauseUntil) return;
    if (!buffered) {
      void this.loadStep(pos, this.sb === null);
      return;
    }
    const range = bufferedRange(this.video, this.base, pos)!;
    if (c.running && c.speed > 0 && this.rate === 0 && range[1] - pos < 4000 * Math.max(1, c.speed)) {
      void this.loadStep(range[1], false);
    } else if (this.rate < 0 && pos - range[0] < 4000 * Math.abs(this.rate)) {
      void this.loadStep(range[0], false);
    }
  }

  private slowNetwork(now: number, pos: number): void {
    const c = this.clock;
    const a = Math.abs(c.speed);
    const elapsed = Math.min(1000, Math.max(0, now - (this.lastStep || now)));
    this.lastStep = now;
    if (a <= 1) {
      this.slow = false;
      this.stuck = false;
      this.slowScore = 0;
      this.notPlayableSince = 0;
      return;
    }
    if (c.running && c.speed < 0 && a <= 4 && this.rate === 0) {
      if (this.frameShown || (this.loading && now - this.loadStart >= 1500)) {
        const bad = !this.buffered(pos) || this.video.readyState < 2 || this.video.seeking || this.loading;
        this.slowScore = Math.max(0, this.slowScore + (bad ? elapsed : -elapsed / 4));
        if (this.slowScore >= 1000) this.slow = true;
      }
    }
    if (this.rate !== 0) {
      const playable = this.buffered(pos) && this.labelAt(pos) !== null && this.video.readyState >= 2;
      if (playable) this.notPlayableSince = 0;
      else if (!this.notPlayableSince) this.notPlayableSince = now;
      else if (now - this.notPlayableSince >= 1500) this.stuck = true;
    } else this.notPlayableSince = 0;
  }

  private switchLater(pos: number): void {
    if (this.switchTimer) clearTimeout(this.switchTimer);
    this.abortLoad();
    this.switchTimer = setTimeout(() => {
      this.switchTimer = null;
      if (!this.closed) void this.loadStep(this.clock.position ?? pos, true);
    }, SWITCH_DELAY_MS);
  }

  private toExact(pos: number, force: boolean): void {
    if (!this.exact) {
      this.abortLoad();
      this.proxy?.suspend();
      this.images?.suspend();
      this.video.pause();
      this.exact = new ExactFrameView(this.video, this.camera, {
        report: (s, m) => this.report(s, m),
        onFrame: (t) => this.onFrame(t),
        onGap: () => {
          this.proxy?.close();
          this.proxy = null;
          this.images?.close();
          this.images = null;
          this.releaseSource();
        },
        onUnavailable: (t) => {
          this.fallbackAt = t;
          this.closeExact();
          this.proxy?.close();
          this.proxy = null;
          this.images?.close();
          this.images = null;
          this.rate = 0;
          void this.loadStep(t, true);
        },
        beforeShow: () => {
          this.proxy?.close();
          this.proxy = null;
          this.images?.close();
          this.images = null;
          this.releaseSource();
        },
      });
    }
    this.exact.update(pos, force);
  }

  private closeExact(): void {
    this.exact?.close();
    this.exact = null;
  }

  private toProxy(pos: number, kind: ClockKind): void {
    if (!this.proxy) {
      this.abortLoad();
      this.images?.close();
      this.images = null;
      this.releaseSource();
      this.rate = 0;
      this.onWay(true, false, true);
      this.proxy = new SpeedProxyPlayback(this.video, this.camera, this.clock, (s, m) => this.report(s, m), (t) => this.onFrame(t), this.quality);
      this.proxy.update(pos, 'seek');
      return;
    }
    this.proxy.update(pos, kind);
  }

  private toImages(pos: number, kind: ClockKind): void {
    if (!this.images) {
      this.abortLoad();
      this.releaseSource();
      this.onWay(true, true, false);
      this.images = new ImageReview(this.video, this.camera, this.clock, (s, m) => this.report(s, m), (t) => this.onFrame(t));
      this.images.update(pos, 'seek');
      return;
    }
    this.images.update(pos, kind);
  }

  private labelAt(pos: number): [number, number] | null {
    return this.labels.find((l) => l[0] <= pos && pos < l[1]) ?? null;
  }

  private upkeep(): void {
    const c = this.clock;
    const v = this.video;
    if (this.otherActive || this.exact) return;
    if (this.rate !== 0 || !c.running || c.speed <= 0) {
      if (!v.paused) v.pause();
      return;
    }
    v.playbackRate = Math.min(16, Math.max(0.0625, c.speed));
    if (v.paused && this.buffered(c.position)) v.play().catch(() => {});
  }

  private sync(force: boolean): void {
    const c = this.clock;
    const pos = c.position;
    if (this.base === null || !this.buffered(pos)) return;
    let target = pos;
    if (this.rate !== 0) {
      const l = this.labelAt(pos);
      if (!l) return;
      target = l[0] + Math.min(1, (l[1] - l[0]) / 2);
    }
    const t = Math.max(0, (target - this.base) / 1000);
    const v = this.video;
    const limit = this.rate !== 0 ? 0.002 : !c.running || c.speed <= 0 ? 0.04 : 0.5;
    const seekingThere = v.seeking && this.seekTarget !== null && Math.abs(this.seekTarget - t) <= 0.002;
    // Even a forced re-align leaves an element already at or seeking to the
    // target alone: seeking it again restarts its decoding from the key frame.
    const there = seekingThere || (!v.seeking && Math.abs(v.currentTime - t) <= 0.002);
    if ((force && !there) || (!seekingThere && Math.abs(v.currentTime - t) > limit)) {
      this.seekTarget = t;
      v.currentTime = t;
    }
    if (v.seeking || v.readyState < 2) this.report('loading');
    this.frameCheck();
    this.upkeep();
  }

  private frameCheck = (): void => {
    if (this.closed || this.otherActive || this.exact) return;
    const v = this.video;
    const pos = this.clock.position;
    if (this.base === null || !this.buffered(pos) || v.readyState < 2 || v.seeking) return;
    const moment = this.base + v.currentTime * 1000;
    if (!this.buffered(moment)) return;
    let shown: number;
    if (this.rate !== 0) {
      const l = this.labelAt(pos);
      if (!l || Math.abs(moment - l[0]) > 2) return;
      shown = l[0];
    } else {
      if (Math.abs(moment - pos) > 600) return;
      shown = moment;
    }
    if (!this.perFrame) this.stall.see(v.currentTime, performance.now());
    this.frameShown = true;
    this.onFrame(shown);
    this.report('playing');
  };

  private watchFrames(): void {
    const v = this.video as HTMLVideoElement & {
      requestVideoFrameCallback?: (cb: (now: number, meta: { mediaTime: number }) => void) => number;
    };
    if (typeof v.requestVideoFrameCallback !== 'function') return;
    this.perFrame = true;
    const cb = (_now: number, meta: { mediaTime: number }) => {
      if (this.closed) return;
      this.stall.see(meta.mediaTime, performance.now());
      v.requestVideoFrameCallback!(cb);
    };
    v.requestVideoFrameCallback(cb);
  }

  private onElementError = (): void => {
    if (this.source === null && !this.video.getAttribute('src')) return;
    this.decoderFailure();
  };

  private decoderFailure(): void {
    if (this.otherActive || this.exact || this.refused || this.retryAt || this.final) return;
    this.abortLoad();
    this.releaseSource();
    this.onFrame(null);
    this.decoderFails++;
    this.stall.clear();
    if (this.decoderFails > DECODER_RETRIES) {
      this.final = true;
      this.report('error', DECODE_FINAL);
      return;
    }
    this.report('loading');
    const delay = 500 * 2 ** (this.decoderFails - 1);
    this.retryAt = performance.now() + delay;
    this.retryTimer = setTimeout(() => this.onClock('tick'), delay + 5);
  }

  private abortLoad(): void {
    this.gen++;
    this.load?.ac.abort();
    this.load = null;
    this.loading = false;
  }

  private releaseSource(): void {
    const v = this.video;
    if (this.sb && this.source?.readyState === 'open') {
      try {
        this.sb.abort();
      } catch {
        /* already detached */
      }
    }
    if (this.url) URL.revokeObjectURL(this.url);
    const had = this.source !== null || v.getAttribute('src') !== null;
    this.source = null;
    this.sb = null;
    this.url = null;
    this.type = null;
    this.lastInit = null;
    this.initSeg = null;
    this.base = null;
    this.labels = [];
    this.frameShown = false;
    if (had) {
      v.removeAttribute('src');
      v.load();
    }
  }

  // A media source opened ahead for a load that did not use it.
  private dropOpening(opening: Opening): void {
    URL.revokeObjectURL(opening.url);
    if (this.url === null && this.video.getAttribute('src') === opening.url) {
      this.video.removeAttribute('src');
      this.video.load();
    }
  }

  private openAhead(): Opening {
    const ready = openSource(this.video, SOURCE_WAIT_MS, SOURCE_SILENT);
    ready.catch(() => {});
    return { url: this.video.getAttribute('src') ?? '', ready };
  }

  private inGap(pos: number): boolean {
    return this.gap !== null && pos >= this.gap[0] && pos < this.gap[1];
  }

  private async getInit(seg: Seg, videoOnly: boolean, signal: AbortSignal): Promise<Uint8Array> {
    const key = `${seg.id}|${videoOnly ? 1 : 0}`;
    const cached = this.inits.get(key);
    if (cached) {
      this.inits.delete(key);
      this.inits.set(key, cached);
      return cached;
    }
    const res = await fetchMedia(initUrl(this.camera, seg.id, videoOnly), signal, (s) => `Ошибка загрузки архива (${s})`);
    const big = 'Слишком большое описание видеозаписи';
    const bytes = await readCapped(res, INIT_CAP, big, 'Пустой ответ архива');
    this.inits.set(key, bytes);
    while (this.inits.size > INIT_CACHE_SIZE) this.inits.delete(this.inits.keys().next().value as string);
    return bytes;
  }

  private async segmentsFor(start: number, end: number, signal: AbortSignal): Promise<Seg[]> {
    const covering = this.segsWindow && this.segsWindow[0] <= start && this.segsWindow[1] >= end;
    if (covering) return this.segs.filter((s) => s.endMs > start && s.startMs < end);
    const rows = await listSegments(this.camera, start, end, signal);
    this.segs = rows;
    this.segsWindow = [start, end];
    return rows;
  }

  // One load: list, fetch pieces and append them.
  private async loadStep(from: number, fresh: boolean): Promise<void> {
    if (this.closed) return;
    if (this.switchTimer) {
      clearTimeout(this.switchTimer);
      this.switchTimer = null;
    }
    this.abortLoad();
    const gen = this.gen;
    const load: Load = { gen, ac: new AbortController(), timedOut: false };
    this.load = load;
    this.loading = true;
    this.loadStart = performance.now();
    const c = this.clock;
    const live = () => !this.closed && this.gen === gen;
    if (fresh) {
      this.rate = previewRateFor(c.running, c.speed, this.slow);
      this.onWay(this.rate !== 0, false, false);
      this.report(this.inGap(c.position) ? 'gap' : 'loading');
      this.releaseSource();
      this.onFrame(null);
    }
    const rate = this.rate;
    const limit = setTimeout(() => {
      load.timedOut = true;
      load.ac.abort();
    }, LOAD_LIMIT_MS);
    const signal = load.ac.signal;
    // Opening the media source takes a round of the browser's event loop per
    // tile; start it beside the segment list instead of after it.
    let opening: Opening | null = null;
    if (fresh && this.sb === null && typeof MediaSource !== 'undefined') opening = this.openAhead();
    try {
      const w = loadWindow(from, fresh, c.speed, rate, c.running);
      const segs = await this.segmentsFor(w.start, w.end, signal);
      if (!live()) return;
      if (segs.length === 0) {
        this.gap = [w.start, w.end];
        this.gapAt = performance.now();
        this.pauseUntil = performance.now() + RETRY_PAUSE_MS;
        if (fresh) this.report('gap');
        return;
      }
      const pos = c.position;
      if (pos >= w.start && pos < w.end && !segs.some((s) => s.startMs <= pos && s.endMs > pos)) {
        this.gap = gapAround(
          segs.map((s) => ({ start: s.startMs, end: s.endMs })),
          pos,
          w,
        );
        this.gapAt = performance.now();
        this.report('gap');
      }
      let appended = false;
      for (const seg of segs) {
        const pieceStart = Math.max(w.start, seg.startMs);
        if (pieceStart >= w.end) break;
        const span = pieceSpan(pieceStart, w.end, rate !== 0);
        const q: Record<string, string | number> = { from: isoMs(pieceStart), span: Number(span.toFixed(3)) };
        if (rate !== 0) q.preview = Math.abs(rate);
        const piece = fetchMedia(segmentUrl(this.camera, seg.id, q), signal, (s) => `Ошибка загрузки архива (${s})`, [250, 2000, 1000]);
        piece.catch(() => {});
        if (seg.id !== this.initSeg) {
          const init = await this.getInit(seg, rate !== 0, signal);
          if (!live()) return;
          announceAudio(this.video, hasAudio(init));
          const type = codecString(init);
          if (typeof MediaSource === 'undefined' || !MediaSource.isTypeSupported(type)) {
            throw new MediaError('Браузер не поддерживает кодек этой записи');
          }
          if (this.sb) {
            if (type !== this.type) {
              const sb = this.sb as SourceBuffer & { changeType?: (t: string) => void };
              if (typeof sb.changeType !== 'function') {
                throw new MediaError('Браузер не поддерживает смену кодека; откройте запись с нового момента');
              }
              await waitIdle(this.sb, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
              sb.changeType(type);
              this.type = type;
            }
          } else {
            const pending = opening?.ready ?? openSource(this.video, SOURCE_WAIT_MS, SOURCE_SILENT);
            opening = null;
            const { source, url } = await pending;
            if (!live()) {
              URL.revokeObjectURL(url);
              return;
            }
            this.source = source;
            this.url = url;
            this.sb = source.addSourceBuffer(type);
            this.sb.mode = 'segments';
            this.type = type;
            this.base = seg.startMs;
          }
          if (!sameBytes(this.lastInit, init)) {
            await appendTo(this.sb!, init, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
            this.lastInit = init;
          }
          this.initSeg = seg.id;
        }
        const res = await piece;
        if (!live() || !this.sb) return;
        await waitIdle(this.sb, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
        this.sb.timestampOffset = (seg.startMs - this.base!) / 1000;
        if (rate !== 0) {
          const labels = previewLabels(res.headers.get('X-Archive-Preview'), res.headers.get('X-Archive-Frames'), rate);
          appended = (await this.streamPreview(res, labels, rate, live, signal)) || appended;
        } else {
          appended = (await this.streamNormal(res, live, signal)) || appended;
        }
        if (!live()) return;
        const r = bufferedRange(this.video, this.base, w.start);
        if (r && r[1] >= w.end) break;
      }
      if (!appended || !this.buffered(c.position)) {
        this.pauseUntil = performance.now() + (fresh ? RETRY_PAUSE_MS : 250);
        if (fresh && !this.buffered(c.position)) this.report('gap');
      } else this.pauseUntil = 0;
      this.budget.reset();
      await this.trim(rate, signal);
      if (!live()) return;
      if ((rate !== 0 || !c.running) && this.source?.readyState === 'open' && this.sb && !this.sb.updating) {
        try {
          this.source.endOfStream();
        } catch {
          /* not allowed in this state */
        }
      }
      this.sync(fresh);
    } catch (e) {
      if (!live() && !load.timedOut) return;
      if (this.closed) return;
      this.failed(e, fresh, load);
    } finally {
      clearTimeout(limit);
      if (opening) this.dropOpening(opening);
      if (this.gen === gen) {
        this.loading = false;
        this.load = null;
      }
    }
  }

  private failed(e: unknown, fresh: boolean, load: Load): void {
    const now = performance.now();
    if (this.sb && this.source?.readyState === 'open') {
      try {
        this.sb.abort();
      } catch {
        /* detached */
      }
    }
    this.initSeg = null;
    this.lastInit = null;
    if (e instanceof MediaError && e.busyMs > 0) {
      // Busy: try again after the server's delay, not an ordinary failure.
      this.pauseUntil = now + e.busyMs;
      if (fresh) this.report('loading');
      return;
    }
    this.pauseUntil = now + RETRY_PAUSE_MS;
    const status = e instanceof MediaError ? e.status : 0;
    let message: string;
    if (isRefusal(status)) {
      this.refused = true;
      this.releaseSource();
      this.onFrame(null);
      this.inits.clear();
      this.segs = [];
      this.segsWindow = null;
      message = refusedText;
    } else if (load.timedOut) message = 'Превышено время загрузки архива';
    else if (e instanceof Error && e.name === 'AbortError') message = 'Загрузка архива прервана или превысила время ожидания';
    else message = e instanceof Error ? e.message : String(e);
    if (status === 422) this.budget.error = UNDECODABLE;
    else if (!this.refused) this.budget.fail(now, message);
    if (fresh || this.refused || !this.buffered(this.clock.position)) {
      this.video.pause();
      this.report('error', this.refused ? refusedText : (this.budget.error ?? message));
    }
  }

  private async streamNormal(res: Response, live: () => boolean, signal: AbortSignal): Promise<boolean> {
    if (!res.body) throw new MediaError('Пустой ответ архива');
    const reader = res.body.getReader();
    let total = 0;
    let pending = new Uint8Array(APPEND_PIECE);
    let fill = 0;
    let any = false;
    const flush = async () => {
      if (fill === 0) return;
      const piece = pending.slice(0, fill);
      fill = 0;
      await appendTo(this.sb!, piece, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
      any = true;
      if (live()) this.sync(false);
    };
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (!live()) throw abortError();
        if (done) break;
        total += value.length;
        if (total > RESPONSE_CAP) throw new MediaError('Фрагмент превышает допустимый размер');
        let at = 0;
        while (at < value.length) {
          const n = Math.min(APPEND_PIECE - fill, value.length - at);
          pending.set(value.subarray(at, at + n), fill);
          fill += n;
          at += n;
          if (fill === APPEND_PIECE) {
            await flush();
            pending = new Uint8Array(APPEND_PIECE);
          }
        }
      }
      if (total === 0) throw new MediaError('Пустой ответ архива');
      await flush();
    } finally {
      reader.cancel().catch(() => {});
    }
    return any;
  }

  private async streamPreview(
    res: Response,
    labels: [number, number][],
    rate: number,
    live: () => boolean,
    signal: AbortSignal,
  ): Promise<boolean> {
    if (!res.body) throw new MediaError('Пустой ответ архива');
    const reader = res.body.getReader();
    const split = new PreviewBoxSplitter();
    let total = 0;
    let used = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (!live()) throw abortError();
        if (done) break;
        total += value.length;
        if (total > RESPONSE_CAP) throw new MediaError('Фрагмент превышает допустимый размер');
        for (const box of split.push(value)) {
          if (box.type === 'mdat' && used >= labels.length) throw new MediaError('Лишний опорный кадр в ответе');
          await appendTo(this.sb!, box.bytes, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
          if (!live()) throw abortError();
          if (box.type === 'mdat') {
            this.addLabel(labels[used++], rate);
            if (this.source?.readyState === 'open' && !this.sb!.updating) {
              try {
                this.source.endOfStream();
              } catch {
                /* not now */
              }
            }
            this.sync(false);
          }
        }
      }
      if (total === 0) throw new MediaError('Пустой ответ архива');
      try {
        split.finish(labels.length);
      } catch (e) {
        throw new MediaError((e as Error).message);
      }
    } finally {
      reader.cancel().catch(() => {});
    }
    return used > 0;
  }

  private addLabel(l: [number, number], rate: number): void {
    const pos = this.clock.position;
    const reach = 8000 * Math.abs(rate) * 3;
    this.labels = [...this.labels.filter((x) => x[0] !== l[0]), l]
      .filter((x) => x[1] >= pos - reach && x[0] <= pos + reach)
      .sort((a, b) => a[0] - b[0])
      .slice(-LABELS_MAX);
  }

  private async trim(rate: number, signal: AbortSignal): Promise<void> {
    const sb = this.sb;
    if (!sb || this.base === null || this.source?.readyState !== 'open') return;
    const pos = this.clock.position;
    const b = this.video.buffered;
    if (b.length === 0) return;
    const first = this.base + b.start(0) * 1000;
    const last = this.base + b.end(b.length - 1) * 1000;
    let from: number | null = null;
    let to: number | null = null;
    if (rate < 0) {
      const l = this.labelAt(pos);
      if (l && last > l[1] + KEEP_MS) {
        from = l[1] + KEEP_MS;
        to = last;
      }
    }
    if (from === null) {
      const anchor = rate !== 0 ? (this.labelAt(pos)?.[0] ?? pos) : pos;
      const cut = anchor - (rate < 0 ? 24000 * Math.abs(rate) : KEEP_MS);
      if (cut > first) {
        from = first;
        to = cut;
      }
    }
    if (from === null || to === null || to <= from) return;
    try {
      await waitIdle(sb, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
      sb.remove(Math.max(0, (from - this.base) / 1000), (to - this.base) / 1000);
      await waitIdle(sb, SOURCE_WAIT_MS, SOURCE_SILENT, DECODE_ERROR, signal);
    } catch {
      /* trimming is best effort */
    }
  }
}
