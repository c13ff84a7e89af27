import { describe, expect, it } from 'vitest';
import { FailureBudget, StallWatch } from '../../src/archive/budget';
import { ArchiveClock, type ClockKind, type SourceState } from '../../src/archive/clock';

function manualTimers() {
  let now = 0;
  let pending: (() => void) | null = null;
  return {
    timers: {
      now: () => now,
      frame: (fn: () => void) => {
        pending = fn;
        return 1;
      },
      cancel: () => {
        pending = null;
      },
    },
    advance(ms: number) {
      now += ms;
      const fn = pending;
      pending = null;
      fn?.();
    },
  };
}

describe('ArchiveClock', () => {
  it.each<[string, SourceState[], boolean]>([
    ['no sources', [], false],
    ['one loading', ['loading'], true],
    ['loading beside playing', ['loading', 'playing'], false],
    ['loading beside a gap', ['loading', 'gap'], true],
    ['all in error', ['error', 'error'], true],
    ['error beside a gap', ['error', 'gap'], false],
    ['all playing', ['playing', 'playing'], false],
  ])('buffering with %s', (_n, states, want) => {
    const c = new ArchiveClock(0);
    for (const s of states) c.register().report(s);
    expect(c.buffering).toBe(want);
  });

  it('advances by elapsed time times speed, and not while buffering', () => {
    const m = manualTimers();
    const c = new ArchiveClock(1000, m.timers);
    const src = c.register();
    src.report('playing');
    c.setSpeed(-4);
    c.play();
    m.advance(100);
    expect(c.position).toBe(600);
    src.report('loading');
    m.advance(100);
    expect(c.position).toBe(600);
    src.remove();
    m.advance(50);
    expect(c.position).toBe(400);
    c.pause();
    m.advance(100);
    expect(c.position).toBe(400);
  });

  it('tells a late listener "seek" at once and ignores non-finite input', () => {
    const c = new ArchiveClock(5000);
    const seen: ClockKind[] = [];
    c.listen((k) => seen.push(k));
    expect(seen).toEqual(['seek']);
    const rev = c.revision;
    c.seek(NaN);
    c.seek(Infinity);
    c.setSpeed(NaN);
    expect([c.position, c.speed, c.revision, seen.length]).toEqual([5000, 1, rev, 1]);
    c.seek(7000);
    c.setSpeed(2);
    expect([c.position, c.speed, c.revision]).toEqual([7000, 2, rev + 1]);
    expect(seen).toEqual(['seek', 'seek', 'transport']);
    expect(new ArchiveClock(NaN).position).toBeGreaterThan(0);
  });
});

describe('FailureBudget', () => {
  it('gives up after 12 failures or 15 s, and reset starts over', () => {
    const b = new FailureBudget();
    for (let i = 0; i < 11; i++) expect(b.fail(i, `m${i}`)).toBe(false);
    expect(b.fail(11, 'twelfth')).toBe(true);
    expect(b.error).toBe('twelfth');
    b.reset();
    expect(b.error).toBeNull();
    expect(b.fail(100, 'a')).toBe(false);
    expect(b.fail(15099, 'b')).toBe(false);
    expect(b.fail(15100, 'late')).toBe(true);
    expect(b.error).toBe('late');
  });
});

describe('StallWatch', () => {
  it('reports 4 s of expected playback without progress', () => {
    const w = new StallWatch();
    w.see(1, 0);
    expect(w.stalled(3999, true)).toBe(false);
    expect(w.stalled(4000, true)).toBe(true);
    w.see(1.5, 4100);
    expect(w.stalled(8000, true)).toBe(false);
    // Not expected clears the watch: the 4 s start again when expected anew.
    expect(w.stalled(9000, false)).toBe(false);
    expect(w.stalled(9001, true)).toBe(false);
    expect(w.stalled(13000, true)).toBe(false);
    expect(w.stalled(13001, true)).toBe(true);
  });
});
