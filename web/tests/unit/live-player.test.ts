import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { announcedAudio } from '../../src/audionotice';
import {
  APPEND_BATCH,
  FRAGMENT_CAP,
  LivePlayer,
  QUEUE_CAP,
  TEXT_RECONNECTING,
  type MediaSourceLike,
  type PlayerEnv,
  type PlayerState,
  type RangesLike,
  type SourceBufferLike,
  type VideoLike,
} from '../../src/live/player';
import type { LiveSink } from '../../src/livesocket';

class Listeners {
  private map = new Map<string, Set<(ev: unknown) => void>>();
  addEventListener(t: string, fn: (ev: unknown) => void) {
    if (!this.map.has(t)) this.map.set(t, new Set());
    this.map.get(t)!.add(fn);
  }
  removeEventListener(t: string, fn: (ev: unknown) => void) {
    this.map.get(t)?.delete(fn);
  }
  fire(t: string, ev: unknown = {}) {
    for (const fn of [...(this.map.get(t) ?? [])]) fn(ev);
  }
  count(t: string) {
    return this.map.get(t)?.size ?? 0;
  }
}

function ranges(list: [number, number][]): RangesLike {
  return { length: list.length, start: (i) => list[i][0], end: (i) => list[i][1] };
}

class FakeBuffer extends Listeners implements SourceBufferLike {
  mode = '';
  updating = false;
  buffered = ranges([]);
  appends: number[] = [];
  removals: [number, number][] = [];
  appendBuffer(d: Uint8Array) {
    if (appendError) throw appendError;
    this.appends.push(d.byteLength);
    this.updating = true;
  }
  remove(a: number, b: number) {
    this.removals.push([a, b]);
    this.updating = true;
  }
  abort() {}
  done() {
    this.updating = false;
    this.fire('updateend');
  }
}

class FakeSource extends Listeners implements MediaSourceLike {
  readyState = 'closed';
  buffers: FakeBuffer[] = [];
  addSourceBuffer() {
    const b = new FakeBuffer();
    this.buffers.push(b);
    return b;
  }
  endOfStream() {
    this.readyState = 'ended';
  }
  open() {
    this.readyState = 'open';
    this.fire('sourceopen');
  }
}

class FakeVideo extends Listeners implements VideoLike {
  currentTime = 0;
  paused = true;
  playbackRate = 1;
  readyState = 0;
  src = '';
  error = null;
  events: string[] = [];
  play() {
    this.paused = false;
  }
  pause() {
    this.paused = true;
  }
  load() {}
  removeAttribute() {
    this.src = '';
  }
  dispatchEvent(ev: Event) {
    this.events.push(`${ev.type}:${(ev as CustomEvent).detail}`);
    return true;
  }
}

// A minimal initialisation segment: avcC with High 4.0, optionally mp4a.
function initSegment(audio = false): Uint8Array {
  const b = new Uint8Array(audio ? 120 : 40);
  b.set([0x61, 0x76, 0x63, 0x43, 1, 0x64, 0, 0x28], 8);
  if (audio) {
    new DataView(b.buffer).setUint32(60, 40);
    b.set([0x6d, 0x70, 0x34, 0x61], 64);
  }
  return b;
}

let now: number;
let appendError: Error | null;
let sources: FakeSource[];
let sinks: LiveSink[];
let unsubscribed: number;
let supported: (t: string) => boolean;

function env(): PlayerEnv {
  return {
    createMediaSource: () => {
      const s = new FakeSource();
      sources.push(s);
      return s;
    },
    isTypeSupported: (t) => supported(t),
    createObjectURL: () => `blob:${sources.length}`,
    revokeObjectURL: () => {},
    now: () => now,
    subscribe: (_c, sink) => {
      sinks.push(sink);
      return () => unsubscribed++;
    },
  };
}

function advance(ms: number) {
  for (let left = ms; left > 0; left -= 100) {
    now += Math.min(100, left);
    vi.advanceTimersByTime(Math.min(100, left));
  }
}

function started() {
  const video = new FakeVideo();
  const p = new LivePlayer('cam', 'main', video, env());
  const states: PlayerState[] = [];
  p.onState = (s) => states.push(s);
  p.start();
  return { p, video, states, last: () => states[states.length - 1] };
}

// Subscribed, initialised and the source buffer open with the init appended.
function flowing() {
  const t = started();
  sinks[sinks.length - 1].init(initSegment());
  const ms = sources[sources.length - 1];
  ms.open();
  const sb = ms.buffers[0];
  sb.done();
  return { ...t, ms, sb, sink: sinks[sinks.length - 1] };
}

beforeEach(() => {
  vi.useFakeTimers();
  now = 1000;
  sources = [];
  sinks = [];
  unsubscribed = 0;
  supported = () => true;
  appendError = null;
});
afterEach(() => vi.useRealTimers());

describe('LivePlayer pipeline', () => {
  it('appends the init alone, then batches fragments up to the batch size', () => {
    const t = started();
    sinks[0].fragment(new Uint8Array(10)); // before any init: dropped
    sinks[0].init(initSegment());
    expect(t.video.src).toBe('blob:1');
    expect(t.video.events).toEqual(['korvanta-audio:false']);
    const ms = sources[0];
    ms.open();
    const sb = ms.buffers[0];
    expect(sb.mode).toBe('segments');
    expect(sb.appends).toEqual([40]);
    for (let i = 0; i < 5; i++) sinks[0].fragment(new Uint8Array(100 * 1024));
    sb.done();
    // 100 + 100 KiB fit the batch; the third would pass it.
    expect(sb.appends).toEqual([40, 200 * 1024]);
    sb.done();
    expect(sb.appends).toEqual([40, 200 * 1024, 200 * 1024]);
    sb.done();
    expect(sb.appends).toEqual([40, 200 * 1024, 200 * 1024, 100 * 1024]);
    sb.done();
    sinks[0].fragment(new Uint8Array(APPEND_BATCH + 1));
    expect(sb.appends[sb.appends.length - 1]).toBe(APPEND_BATCH + 1);
  });

  it('announces audio and fails on an audio type the browser rejects', () => {
    supported = (type) => !type.includes('mp4a');
    const t = started();
    sinks[0].init(initSegment(true));
    expect(t.video.events).toEqual(['korvanta-audio:true']);
    // A sound control mounted after this init still learns of the track.
    expect(announcedAudio(t.video)).toBe(true);
    expect(t.last()).toEqual({ kind: 'reconnecting', text: TEXT_RECONNECTING });
    expect(t.p.mediaType).toBe('');
    expect(unsubscribed).toBe(1);
  });

  it.each([
    { name: 'one fragment over the cap counts', sizes: [FRAGMENT_CAP + 1], count: 1, delay: 250 },
    { name: 'bytes waiting over the cap do not count', sizes: [FRAGMENT_CAP - 10, 20], count: 2, delay: 2000 },
    { name: 'too many waiting fragments do not count', sizes: Array(QUEUE_CAP + 2).fill(1), count: QUEUE_CAP + 2, delay: 2000 },
  ])('caps: $name', ({ sizes, count, delay }) => {
    const t = flowing();
    t.sb.updating = true; // nothing drains
    const before = t.sb.appends.length;
    for (let i = 0; i < count; i++) t.sink.fragment(new Uint8Array(sizes[i]));
    expect(t.sb.appends.length).toBe(before);
    expect(t.last().kind).toBe('reconnecting');
    expect(sinks).toHaveLength(1);
    advance(delay - 100);
    expect(sinks).toHaveLength(1);
    advance(100);
    expect(sinks).toHaveLength(2);
  });

  it('trims 20 s behind the position at most every 15 s', () => {
    const t = flowing();
    t.sb.buffered = ranges([[0, 50]]);
    t.video.currentTime = 45;
    t.sink.fragment(new Uint8Array(8));
    t.sb.done();
    expect(t.sb.removals).toEqual([[0, 25]]);
    t.sb.done();
    t.sb.buffered = ranges([[25, 60]]);
    t.video.currentTime = 59;
    t.sink.fragment(new Uint8Array(8));
    t.sb.done();
    expect(t.sb.removals).toHaveLength(1);
    now += 15000;
    t.sb.done();
    // Cut 39 is not yet 20 s past the start 25.
    expect(t.sb.removals).toHaveLength(1);
    t.video.currentTime = 66;
    t.sb.done();
    expect(t.sb.removals).toEqual([
      [0, 25],
      [25, 46],
    ]);
  });
});

describe('LivePlayer watch', () => {
  it.each([
    { name: 'gap skipped', buffered: [[0, 10], [10.5, 12]] as [number, number][], pos: 9.9, want: 10.51, rate: 1 },
    { name: 'near the edge', buffered: [[0, 10]] as [number, number][], pos: 9.5, want: 9.5, rate: 1 },
    { name: 'gentle lag speeds up', buffered: [[0, 10]] as [number, number][], pos: 9, want: 9, rate: 1.08 },
    { name: 'hard lag jumps', buffered: [[0, 10]] as [number, number][], pos: 7, want: 9.7, rate: 1 },
  ])('$name', ({ buffered, pos, want, rate }) => {
    const t = flowing();
    t.sb.buffered = ranges(buffered);
    t.video.currentTime = pos;
    t.sink.fragment(new Uint8Array(8));
    t.sb.done();
    advance(400);
    expect(t.video.currentTime).toBeCloseTo(want, 5);
    expect(t.video.playbackRate).toBe(rate);
    expect(t.video.paused).toBe(false);
  });

  it('shows the buffer state until the position moves', () => {
    const t = flowing();
    t.sb.buffered = ranges([[0, 10]]);
    t.video.readyState = 4;
    t.video.fire('playing');
    expect(t.last()).toEqual({ kind: 'playing', stalled: false });
    t.video.fire('waiting');
    expect(t.last()).toEqual({ kind: 'playing', stalled: true });
    t.sink.fragment(new Uint8Array(8));
    advance(400);
    t.video.currentTime = 9.8;
    t.sink.fragment(new Uint8Array(8));
    advance(400);
    expect(t.last()).toEqual({ kind: 'playing', stalled: false });
  });

  it('an append pending over 5 s resubscribes without counting', () => {
    const t = flowing();
    t.sink.fragment(new Uint8Array(8)); // pending, never finished
    for (let i = 0; i < 12; i++) {
      advance(500);
      t.sink.fragment(new Uint8Array(8));
    }
    expect(t.states.some((s) => s.kind === 'reconnecting')).toBe(true);
    expect(sinks).toHaveLength(1);
    advance(2000);
    expect(sinks).toHaveLength(2);
  });
});

describe('LivePlayer retries and freeze watchdog', () => {
  it('three counted retries, then the message stays', () => {
    const t = started();
    const delays: number[] = [];
    for (let i = 0; i < 4; i++) {
      const n = sinks.length;
      t.video.error = { code: 3, message: '' } as never;
      t.video.fire('error');
      let waited = 0;
      while (sinks.length === n && waited < 5000) {
        advance(50);
        waited += 50;
      }
      if (sinks.length > n) delays.push(waited);
    }
    expect(delays).toEqual([250, 1000, 2000]);
    expect(t.last()).toEqual({ kind: 'failed', text: 'Ошибка живого видео: 3' });
    advance(30000);
    expect(sinks).toHaveLength(4);
  });

  it('counted retries start over after 30 s of play', () => {
    const t = flowing();
    const play = () => {
      const ms = sources[sources.length - 1];
      if (ms.readyState !== 'open') ms.open();
      t.video.readyState = 4;
      t.video.fire('playing');
    };
    const failAndWait = () => {
      t.video.error = { code: 0, message: 'decode' } as never;
      t.video.fire('error');
      advance(2000);
      sinks[sinks.length - 1].init(initSegment());
    };
    for (let round = 0; round < 3; round++) {
      failAndWait();
      play();
      // Fragments keep flowing for 30 s of play.
      for (let i = 0; i < 31; i++) {
        sinks[sinks.length - 1].fragment(new Uint8Array(8));
        sources[sources.length - 1].buffers[0].done();
        advance(1000);
      }
    }
    failAndWait();
    expect(t.last().kind).not.toBe('failed');
    expect(sinks).toHaveLength(5);
  });

  it('no initialisation within 10 s resubscribes, waiting up to 10 s', () => {
    const t = started();
    const at: number[] = [];
    const start = now;
    for (let i = 0; i < 6; i++) {
      const n = sinks.length;
      while (sinks.length === n) advance(100);
      at.push(Math.round((now - start) / 100) / 10);
    }
    expect(t.states[1]).toEqual({ kind: 'reconnecting', text: TEXT_RECONNECTING });
    // 10 s each time, then 2, 4, 8, 10, 10 s of delay.
    const gaps = at.map((x, i) => x - (i ? at[i - 1] : 0));
    for (const [i, want] of [12, 14, 18, 20, 20, 20].entries()) expect(gaps[i]).toBeGreaterThanOrEqual(want);
    for (const [i, want] of [12.5, 14.5, 18.5, 20.5, 20.5, 20.5].entries()) expect(gaps[i]).toBeLessThanOrEqual(want);
  });

  it('media that stops for 5 s resubscribes uncounted; flowing media does not', () => {
    const t = flowing();
    for (let i = 0; i < 20; i++) {
      t.sink.fragment(new Uint8Array(8));
      t.sb.done();
      advance(1000);
    }
    expect(sinks).toHaveLength(1);
    advance(5000);
    expect(t.last()).toEqual({ kind: 'reconnecting', text: TEXT_RECONNECTING });
    expect(unsubscribed).toBe(1);
    advance(2000);
    expect(sinks).toHaveLength(2);
    // The fresh subscription's init rebuilds the pipeline.
    sinks[1].init(initSegment());
    expect(sources).toHaveLength(2);
  });

  it('stop ends everything and late callbacks do nothing', () => {
    const t = flowing();
    t.p.stop();
    expect(unsubscribed).toBe(1);
    expect(t.video.count('playing')).toBe(0);
    expect(t.ms.count('sourceopen')).toBe(0);
    t.sink.init(initSegment());
    t.sink.fragment(new Uint8Array(8));
    advance(60000);
    expect(sources).toHaveLength(1);
    expect(sinks).toHaveLength(1);
  });

  it('a quota error while appending reads as memory', () => {
    const t = flowing();
    const e = new Error('full');
    e.name = 'QuotaExceededError';
    appendError = e;
    t.sink.fragment(new Uint8Array(8));
    for (let i = 0; i < 3; i++) {
      advance(2500);
      sinks[sinks.length - 1].init(initSegment());
      sources[sources.length - 1].open();
    }
    expect(t.last()).toEqual({
      kind: 'failed',
      text: 'Недостаточно памяти для живого видео. Попробуйте второй поток или меньшую сетку.',
    });
  });
});
