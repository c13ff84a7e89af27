// One live subscription played through media source extensions: the
// source buffer is fed in batches, trimmed behind the play position, kept
// near the live edge, and rebuilt on every initialisation segment.
import { announceAudio } from '../audionotice';
import { codecString, hasAudio } from '../codec';
import { liveSocket, type LiveSink, type Quality } from '../livesocket';

export const KEEP_BEHIND_S = 20;
export const TRIM_PERIOD_MS = 15000;
export const GENTLE_LAG_S = 0.6;
export const HARD_LAG_S = 2.5;
export const FRAGMENT_CAP = 16 * 1024 * 1024;
export const QUEUE_CAP = 256;
export const APPEND_BATCH = 256 * 1024;
export const APPEND_STALL_MS = 5000;
export const RETRY_DELAYS_MS = [250, 1000, 2000];
export const UNCOUNTED_DELAY_MS = 2000;
export const WATCH_MS = 400;
// A stream the server ended silently would leave a frozen picture that
// looks live: no initialisation this long after subscribing, or no fragment
// this long once media flowed, resubscribes.
export const INIT_TIMEOUT_MS = 10000;
export const FRAGMENT_TIMEOUT_MS = 5000;
export const FREEZE_DELAY_MAX_MS = 10000;
// Counted retries start over after this long of play, so failures days
// apart never use up a wall cell.
export const RETRY_RESET_MS = 30000;

export const TEXT_CONNECTING = 'Подключение…';
export const TEXT_RECONNECTING = 'Переподключение…';
export const TEXT_CATCH_UP = 'Восстанавливаем актуальное живое видео…';

// What the player needs of the browser; tests give fakes.
export interface RangesLike {
  length: number;
  start(i: number): number;
  end(i: number): number;
}
export interface SourceBufferLike {
  mode: string;
  updating: boolean;
  buffered: RangesLike;
  appendBuffer(data: Uint8Array): void;
  remove(start: number, end: number): void;
  abort(): void;
  addEventListener(type: string, fn: (ev: unknown) => void): void;
  removeEventListener(type: string, fn: (ev: unknown) => void): void;
}
export interface MediaSourceLike {
  readyState: string;
  addSourceBuffer(type: string): SourceBufferLike;
  endOfStream(): void;
  addEventListener(type: string, fn: (ev: unknown) => void): void;
  removeEventListener(type: string, fn: (ev: unknown) => void): void;
}
export interface VideoLike {
  currentTime: number;
  paused: boolean;
  playbackRate: number;
  readyState: number;
  src: string;
  error: { code: number; message: string } | null;
  play(): Promise<void> | void;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, fn: (ev: unknown) => void): void;
  removeEventListener(type: string, fn: (ev: unknown) => void): void;
  dispatchEvent(ev: Event): boolean;
}
export interface PlayerEnv {
  createMediaSource: (() => MediaSourceLike) | null;
  isTypeSupported: (type: string) => boolean;
  createObjectURL: (ms: MediaSourceLike) => string;
  revokeObjectURL: (url: string) => void;
  now: () => number;
  subscribe: (camera: string, sink: LiveSink, quality: Quality) => () => void;
}

export function browserEnv(): PlayerEnv {
  const MS = (globalThis as { MediaSource?: { new (): MediaSourceLike; isTypeSupported(t: string): boolean } }).MediaSource;
  return {
    createMediaSource: MS ? () => new MS() : null,
    isTypeSupported: (t) => (MS ? MS.isTypeSupported(t) : false),
    createObjectURL: (ms) => URL.createObjectURL(ms as unknown as MediaSource),
    revokeObjectURL: (u) => URL.revokeObjectURL(u),
    now: () => performance.now(),
    subscribe: (c, s, q) => liveSocket.subscribe(c, s, q),
  };
}

export type PlayerState =
  | { kind: 'connecting'; text: string }
  | { kind: 'reconnecting'; text: string }
  | { kind: 'playing'; stalled: boolean }
  | { kind: 'failed'; text: string };

export class LivePlayer {
  readonly video: VideoLike;
  onState: (s: PlayerState) => void = () => {};
  // Test and benchmark hook: counts subscriptions made.
  subscriptions = 0;

  private readonly env: PlayerEnv;
  private readonly camera: string;
  private readonly quality: Quality;
  private unsubscribe: (() => void) | null = null;
  private session = 0;
  private ms: MediaSourceLike | null = null;
  private sb: SourceBufferLike | null = null;
  private url = '';
  private type = '';
  private msListeners: [string, (ev: unknown) => void][] = [];
  private sbListeners: [string, (ev: unknown) => void][] = [];
  private queue: Uint8Array[] = [];
  private queued = 0;
  private pendingSince = 0;
  private lastRemoval = 0;
  private lastPosition = -1;
  private retries = 0;
  private freezes = 0;
  private closed = false;
  private failing = false;
  private playing = false;
  private stalled = false;
  private firstAfterInit = false;
  private subscribedAt = 0;
  private lastFragmentAt = 0;
  private mediaFlowed = false;
  private playingSince = 0;
  private watch: ReturnType<typeof setInterval> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly videoListeners: [string, (ev: unknown) => void][];

  constructor(camera: string, quality: Quality, video: VideoLike, env: PlayerEnv = browserEnv()) {
    this.camera = camera;
    this.quality = quality;
    this.video = video;
    this.env = env;
    const onPlayable = () => {
      if (this.ms && !this.failing && !this.closed && this.video.readyState >= 2) {
        this.playing = true;
        this.stalled = false;
        if (!this.playingSince) this.playingSince = this.env.now();
        this.report();
      }
    };
    const onStall = () => {
      if (this.closed || this.failing) return;
      this.stalled = true;
      this.report();
    };
    this.videoListeners = [
      ['playing', onPlayable],
      ['loadeddata', onPlayable],
      ['waiting', onStall],
      ['stalled', onStall],
      [
        'error',
        () => {
          const e = this.video.error;
          this.fail(`Ошибка живого видео: ${e ? e.message || String(e.code) : ''}`, true);
        },
      ],
    ];
  }

  start(): void {
    this.playing = false;
    this.stalled = false;
    this.report({ kind: 'connecting', text: TEXT_CONNECTING });
    if (!this.env.createMediaSource) {
      this.closed = true;
      this.report({ kind: 'failed', text: 'Браузер не поддерживает H.264 через MSE' });
      return;
    }
    for (const [t, fn] of this.videoListeners) this.video.addEventListener(t, fn);
    this.subscribe();
    this.watch = setInterval(() => this.tick(), WATCH_MS);
  }

  stop(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.watch) clearInterval(this.watch);
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.watch = this.retryTimer = null;
    this.endSubscription();
    for (const [t, fn] of this.videoListeners) this.video.removeEventListener(t, fn);
    this.teardown();
  }

  // The media type of the current source buffer ("" before the first
  // initialisation segment).
  get mediaType(): string {
    return this.type;
  }

  private report(s?: PlayerState): void {
    if (s) {
      this.onState(s);
      return;
    }
    if (this.playing) this.onState({ kind: 'playing', stalled: this.stalled });
  }

  private subscribe(): void {
    const session = ++this.session;
    this.subscribedAt = this.env.now();
    this.lastFragmentAt = 0;
    this.mediaFlowed = false;
    this.subscriptions++;
    this.unsubscribe = this.env.subscribe(
      this.camera,
      {
        init: (p) => {
          if (session === this.session) this.onInit(p);
        },
        fragment: (p) => {
          if (session === this.session) this.enqueue(p);
        },
      },
      this.quality,
    );
  }

  private endSubscription(): void {
    this.session++;
    const u = this.unsubscribe;
    this.unsubscribe = null;
    u?.();
  }

  private onInit(init: Uint8Array): void {
    if (this.closed || this.failing) return;
    this.teardown();
    this.playing = false;
    this.stalled = false;
    this.playingSince = 0;
    this.lastPosition = -1;
    this.lastRemoval = 0;
    this.lastFragmentAt = this.env.now();
    this.mediaFlowed = true;
    announceAudio(this.video, hasAudio(init));
    const type = codecString(init, this.env.isTypeSupported);
    if (!this.env.isTypeSupported(type)) {
      this.fail(`Браузер не поддерживает поток камеры: ${type}`, true);
      return;
    }
    this.type = type;
    const ms = this.env.createMediaSource!();
    this.ms = ms;
    this.url = this.env.createObjectURL(ms);
    this.video.src = this.url;
    this.video.playbackRate = 1;
    this.firstAfterInit = true;
    const onOpen = () => {
      if (this.ms !== ms || this.closed || this.failing || this.sb) return;
      let sb: SourceBufferLike;
      try {
        sb = ms.addSourceBuffer(type);
        sb.mode = 'segments';
      } catch (e) {
        this.fail(e instanceof Error ? e.message : String(e), true);
        return;
      }
      this.sb = sb;
      const onEnd = () => {
        if (this.sb !== sb || this.closed || this.failing) return;
        this.pendingSince = 0;
        this.trim();
        this.append();
      };
      const onError = () => {
        if (this.sb === sb) this.fail('Повреждён фрагмент живого видео', true);
      };
      this.sbListeners = [
        ['updateend', onEnd],
        ['error', onError],
      ];
      for (const [t, fn] of this.sbListeners) sb.addEventListener(t, fn);
      this.append();
    };
    this.msListeners = [['sourceopen', onOpen]];
    ms.addEventListener('sourceopen', onOpen);
    this.queueItem(init);
  }

  private enqueue(p: Uint8Array): void {
    if (this.closed || this.failing || !this.ms) return;
    this.lastFragmentAt = this.env.now();
    this.mediaFlowed = true;
    this.freezes = 0;
    if (p.byteLength > FRAGMENT_CAP) {
      this.fail('Фрагмент камеры превышает допустимый размер', true);
      return;
    }
    if (this.queued + p.byteLength > FRAGMENT_CAP || this.queue.length >= QUEUE_CAP) {
      this.fail(TEXT_CATCH_UP, false);
      return;
    }
    this.queueItem(p);
  }

  private queueItem(p: Uint8Array): void {
    // The socket's buffer is reused by nothing, but a copy keeps the
    // queue independent of the message it came in.
    this.queue.push(p.slice());
    this.queued += p.byteLength;
    this.append();
  }

  private append(): void {
    const sb = this.sb;
    if (!sb || sb.updating || this.queue.length === 0 || this.closed || this.failing) return;
    let n = 1;
    let size = this.queue[0].byteLength;
    if (!this.firstAfterInit) {
      while (n < this.queue.length && size + this.queue[n].byteLength <= APPEND_BATCH) {
        size += this.queue[n].byteLength;
        n++;
      }
    }
    let data = this.queue[0];
    if (n > 1) {
      data = new Uint8Array(size);
      let at = 0;
      for (let i = 0; i < n; i++) {
        data.set(this.queue[i], at);
        at += this.queue[i].byteLength;
      }
    }
    this.pendingSince = this.env.now();
    try {
      sb.appendBuffer(data);
    } catch (e) {
      this.pendingSince = 0;
      const name = e instanceof Error ? e.name : '';
      this.fail(
        name === 'QuotaExceededError'
          ? 'Недостаточно памяти для живого видео. Попробуйте второй поток или меньшую сетку.'
          : `Не удалось декодировать живое видео: ${e instanceof Error ? e.message : String(e)}`,
        true,
      );
      return;
    }
    this.firstAfterInit = false;
    this.queue.splice(0, n);
    this.queued -= size;
  }

  private trim(): void {
    const sb = this.sb;
    if (!sb || sb.updating || sb.buffered.length === 0) return;
    const cut = this.video.currentTime - KEEP_BEHIND_S;
    const start = sb.buffered.start(0);
    const now = this.env.now();
    if (now - this.lastRemoval < TRIM_PERIOD_MS && this.lastRemoval !== 0) return;
    if (cut < start + KEEP_BEHIND_S) return;
    this.lastRemoval = now;
    this.pendingSince = now;
    try {
      sb.remove(start, cut);
    } catch {
      this.pendingSince = 0;
    }
  }

  private tick(): void {
    if (this.closed) return;
    const now = this.env.now();
    if (!this.failing && this.pendingSince && now - this.pendingSince > APPEND_STALL_MS) {
      this.fail(TEXT_CATCH_UP, false);
      return;
    }
    if (!this.failing) {
      if (!this.ms && now - this.subscribedAt > INIT_TIMEOUT_MS) {
        this.freeze();
        return;
      }
      if (this.mediaFlowed && now - this.lastFragmentAt > FRAGMENT_TIMEOUT_MS) {
        this.freeze();
        return;
      }
      if (this.playingSince && now - this.playingSince >= RETRY_RESET_MS) this.retries = 0;
    }
    const sb = this.sb;
    if (this.failing || !this.ms || !sb || sb.buffered.length === 0) return;
    const b = sb.buffered;
    const v = this.video;
    const pos = v.currentTime;
    const edge = b.end(b.length - 1);
    const lag = edge - pos;
    let here = -1;
    for (let i = 0; i < b.length; i++) {
      if (pos >= b.start(i) - 0.05 && pos <= b.end(i) + 0.05) {
        here = i;
        break;
      }
    }
    if (here >= 0 && here + 1 < b.length && b.end(here) - pos < 0.15) {
      v.currentTime = b.start(here + 1) + 0.01;
    } else if (lag > HARD_LAG_S) {
      v.currentTime = Math.max(0, edge - 0.3);
      v.playbackRate = 1;
    } else {
      v.playbackRate = lag > GENTLE_LAG_S ? 1.08 : 1;
    }
    if (v.paused) {
      try {
        const r = v.play();
        if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => {});
      } catch {
        /* the browser may refuse; the next watch tries again */
      }
    }
    if (this.lastPosition >= 0 && v.currentTime > this.lastPosition && this.stalled) {
      this.stalled = false;
      this.report();
    }
    this.lastPosition = v.currentTime;
  }

  // A silent end of the stream: resubscribe without counting, waiting
  // longer each time in a row, up to 10 s.
  private freeze(): void {
    const delay = Math.min(FREEZE_DELAY_MAX_MS, UNCOUNTED_DELAY_MS * 2 ** this.freezes);
    this.freezes++;
    this.fail(TEXT_RECONNECTING, false, delay);
  }

  private fail(message: string, counted: boolean, delay = UNCOUNTED_DELAY_MS): void {
    if (this.closed || this.failing) return;
    this.failing = true;
    this.endSubscription();
    this.teardown();
    this.playing = false;
    this.stalled = false;
    this.playingSince = 0;
    if (counted) {
      if (this.retries >= RETRY_DELAYS_MS.length) {
        this.report({ kind: 'failed', text: message });
        return;
      }
      delay = RETRY_DELAYS_MS[this.retries++];
    }
    this.report({ kind: 'reconnecting', text: TEXT_RECONNECTING });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.closed) return;
      this.failing = false;
      this.subscribe();
    }, delay);
  }

  private teardown(): void {
    const ms = this.ms;
    const sb = this.sb;
    if (ms) for (const [t, fn] of this.msListeners) ms.removeEventListener(t, fn);
    if (sb) for (const [t, fn] of this.sbListeners) sb.removeEventListener(t, fn);
    this.msListeners = [];
    this.sbListeners = [];
    this.queue = [];
    this.queued = 0;
    this.pendingSince = 0;
    this.ms = null;
    this.sb = null;
    if (!ms) return;
    if (ms.readyState === 'open') {
      try {
        sb?.abort();
      } catch {
        /* ignored */
      }
      try {
        ms.endOfStream();
      } catch {
        /* ignored */
      }
    }
    try {
      this.video.pause();
      this.video.removeAttribute('src');
      this.video.load();
    } catch {
      /* ignored */
    }
    if (this.url) this.env.revokeObjectURL(this.url);
    this.url = '';
  }
}
