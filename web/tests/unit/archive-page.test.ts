import { describe, expect, it, vi } from 'vitest';
import { AvailabilityLoader } from '../../src/archive/availability';
import { areaFrom } from '../../src/archive/dialogs';
import {
  backwardSpeed,
  exportPeriod,
  exportProgress,
  forwardSpeed,
  frameFileName,
  gridShape,
  grownGrid,
  latestMoment,
  monthDays,
  parseClockTime,
  recentred,
  rulerStep,
  rulerTicks,
} from '../../src/archive/pagerules';

describe('grid', () => {
  it.each<[number, number, number]>([
    [4, 5, 9],
    [4, 3, 4],
    [9, 2, 9],
    [9, 1, 1],
    [1, 2, 4],
    [16, 17, 16],
  ])('size %d with %d picked grows to %d', (cur, picked, want) => {
    expect(grownGrid(cur, picked)).toBe(want);
  });
  it('shapes columns and rows', () => {
    expect([1, 4, 9, 16].map(gridShape)).toEqual([
      { cols: 1, rows: 1 },
      { cols: 2, rows: 2 },
      { cols: 3, rows: 3 },
      { cols: 4, rows: 4 },
    ]);
  });
});

describe('timeline', () => {
  it.each<[number, number]>([
    [5 * 60000, 60000],
    [60000, 15000],
    [30 * 60000, 300000],
    [2 * 3600000, 900000],
    [6 * 3600000, 3600000],
    [24 * 3600000, 3 * 3600000],
    [72 * 3600000, 6 * 3600000],
  ])('window %d ms steps %d ms', (w, step) => {
    expect(rulerStep(w)).toBe(step);
  });

  it('ticks whole multiples of the step since the epoch', () => {
    const from = Date.UTC(2026, 0, 1, 10, 0, 7);
    const ticks = rulerTicks(from, from + 60000);
    expect(ticks.map((t) => t.at - Date.UTC(2026, 0, 1, 10))).toEqual([15000, 30000, 45000, 60000]);
    expect(ticks[0].label).toMatch(/^\d\d:15$/);
  });

  it.each<[string, number, number]>([
    ['inside the inner 90 %', 1000 + 50, 1000],
    ['near the right edge', 1000 + 480, 1000 + 480 - 150 + 500],
    ['left of the window', 0, 0 - 150 + 500],
  ])('recentres %s', (_n, pos, want) => {
    expect(recentred(1000, 1000, pos)).toBe(want);
  });
});

describe('export period', () => {
  const t = Date.UTC(2026, 0, 1, 8);
  it.each<[number, boolean, string]>([
    [10 * 60000, true, '10 мин'],
    [4 * 3600000, true, '4 ч 0 мин'],
    [4 * 3600000 + 60000, false, '4 ч 1 мин — больше предела в 4 часа'],
    [0, false, 'Конец раньше начала'],
    [-60000, false, 'Конец раньше начала'],
    // Seconds short of a whole minute are shown, never "0 мин".
    [59000, true, '59 с'],
    [59999, true, '59 с'],
    [90000, true, '1 мин 30 с'],
    [3600000 + 125000, true, '1 ч 2 мин 5 с'],
    [4 * 3600000 + 1000, false, '4 ч 0 мин 1 с — больше предела в 4 часа'],
  ])('length %d ms', (len, ok, text) => {
    expect(exportPeriod(t, t + len)).toEqual({ ok, text });
  });
  // The note follows the started jobs through the list the dialog reads.
  it.each<[string, string[], { id: string; state: string }[], string]>([
    ['nothing started', [], [{ id: 'a', state: 'running' }], ''],
    ['not listed yet', ['a', 'b'], [], 'Готовится файлов: 2'],
    ['one still running', ['a', 'b'], [{ id: 'a', state: 'done' }, { id: 'b', state: 'running' }], 'Готовится файлов: 1'],
    ['all done', ['a', 'b'], [{ id: 'a', state: 'done' }, { id: 'b', state: 'done' }, { id: 'c', state: 'queued' }], 'Готово файлов: 2'],
    ['one failed', ['a', 'b'], [{ id: 'a', state: 'done' }, { id: 'b', state: 'failed' }], 'Готово файлов: 1'],
    ['none finished well', ['a'], [{ id: 'a', state: 'cancelled' }], ''],
  ])('progress: %s', (_n, started, rows, want) => {
    expect(exportProgress(started, rows)).toBe(want);
  });
});

describe('small page rules', () => {
  it('doubles speeds within ±16', () => {
    expect([backwardSpeed(1), backwardSpeed(-2), backwardSpeed(-16), forwardSpeed(-4), forwardSpeed(1), forwardSpeed(8), forwardSpeed(16)]).toEqual([
      -2, -4, -16, 2, 2, 16, 16,
    ]);
  });
  it.each<[string, { h: number; m: number } | null]>([
    ['7:05', { h: 7, m: 5 }],
    ['23:59', { h: 23, m: 59 }],
    ['24:00', null],
    ['12:60', null],
    ['12:5', null],
    ['', null],
  ])('reads time %s', (text, want) => {
    expect(parseClockTime(text)).toEqual(want);
  });
  it('starts a month view on a Monday with 42 days', () => {
    const days = monthDays(2026, 1);
    expect(days.length).toBe(42);
    expect(days[0].getDay()).toBe(1);
    expect(days[0].getTime()).toBeLessThanOrEqual(new Date(2026, 1, 1).getTime());
  });
  it('reads the latest moment and refuses bad times', () => {
    expect(latestMoment({ from: '2026-01-01T00:00:00Z', to: '2026-01-01T00:10:00Z' })).toBe(Date.UTC(2026, 0, 1, 0, 9, 59));
    expect(latestMoment({ from: '2026-01-01T00:00:00Z', to: '2026-01-01T00:00:00.500Z' })).toBe(Date.UTC(2026, 0, 1));
    for (const bad of [{ from: 'x', to: '2026-01-01T00:00:00Z' }, { from: '2026-01-01T00:00:01Z', to: '2026-01-01T00:00:00Z' }]) {
      expect(() => latestMoment(bad)).toThrow('Сервер вернул неверное время последней записи');
    }
  });
  it('names a saved frame', () => {
    expect(frameFileName('Вход', new Date(2026, 2, 4, 5, 6, 7))).toBe('Вход 2026-03-04 05-06-07.jpg');
  });
  it('ignores search areas thinner than 0.03', () => {
    expect(areaFrom(0.5, 0.5, 0.1, 0.2)).toEqual({ x0: 0.1, y0: 0.2, x1: 0.5, y1: 0.5 });
    expect(areaFrom(0.1, 0.1, 0.12, 0.9)).toBeNull();
  });
});

describe('AvailabilityLoader', () => {
  it('reuses a loaded range, waits 5 s after a failure and notes it', async () => {
    vi.useFakeTimers();
    let now = 1_000_000;
    let fail = true;
    const calls: string[] = [];
    const notes: string[] = [];
    const l = new AvailabilityLoader(
      () => {},
      (n) => notes.push(n),
      async (c, from, to) => {
        calls.push(`${c} ${from} ${to}`);
        if (fail && c === 'b') throw new Error('x');
        return { spans: [{ start: from, end: to }], audio: null };
      },
      () => now,
    );
    l.want(['a', 'b'], now, 60000);
    await vi.waitFor(() => expect(notes).toEqual(['Не удалось обновить шкалу архива.']));
    expect(calls.length).toBe(2);
    l.want(['a', 'b'], now, 60000);
    expect(calls.length).toBe(2);
    now += 5000;
    fail = false;
    l.want(['a', 'b'], now - 5000, 60000);
    await vi.waitFor(() => expect(notes.at(-1)).toBe(''));
    expect(calls.length).toBe(4);
    l.want(['a', 'b'], now - 5000 + 20000, 60000);
    expect(calls.length).toBe(4);
    l.want(['a', 'b'], now - 5000 + 40000, 60000);
    expect(calls.length).toBe(6);
    l.close();
    vi.useRealTimers();
  });
});

describe('tile zoom', () => {
  it('fills the stage with a lens frame and ignores small ones', async () => {
    const { zoomToFrame, zoomAround, NO_ZOOM } = await import('../../src/archive/zoom');
    // A quarter of a 800 × 400 stage, top left: ×2 showing that quarter.
    expect(zoomToFrame(NO_ZOOM, 0, 0, 0.5, 0.5, 800, 400)).toEqual({ scale: 2, x: 0, y: 0 });
    expect(zoomToFrame(NO_ZOOM, 0.1, 0.1, 0.11, 0.5, 800, 400)).toBe(NO_ZOOM);
    expect(zoomToFrame(NO_ZOOM, 0, 0, 0.01, 0.02, 8000, 4000).scale).toBe(8);
    // The wheel keeps the point under the pointer in place.
    const z = zoomAround(NO_ZOOM, 1.25, 1, 1);
    expect(z.scale).toBe(1.25);
    expect(z.x + 1 * z.scale).toBeCloseTo(1);
    expect(zoomAround(z, 0.5, 0.5, 0.5)).toEqual(NO_ZOOM);
  });
});
