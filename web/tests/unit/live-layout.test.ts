import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LayoutStore, parseLayouts, readGrid, sideEntry, type Grid } from '../../src/live/layout';

function storage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { m, read: (k: string) => m.get(k) ?? null, write: (k: string, v: string) => void m.set(k, v) };
}

describe('readGrid', () => {
  it.each([
    { name: 'stored grid', s: { 'korvanta.grid': '{"cols":4,"rows":2}' }, want: [4, 2] },
    { name: '11 × 2 ignored for the cell count', s: { 'korvanta.grid': '{"cols":11,"rows":2}', 'korvanta.cells': '6' }, want: [3, 2] },
    { name: '11 × 2 with nothing else', s: { 'korvanta.grid': '{"cols":11,"rows":2}' }, want: [3, 3] },
    { name: 'fractional side', s: { 'korvanta.grid': '{"cols":2.5,"rows":2}', 'korvanta.cells': '5' }, want: [3, 2] },
    { name: 'not JSON', s: { 'korvanta.grid': '{' }, want: [3, 3] },
    { name: 'cell count 1', s: { 'korvanta.cells': '1' }, want: [1, 1] },
    { name: 'cell count 10', s: { 'korvanta.cells': '10' }, want: [4, 3] },
    { name: 'cell count 101', s: { 'korvanta.cells': '101' }, want: [3, 3] },
    { name: 'cell count text', s: { 'korvanta.cells': 'x' }, want: [3, 3] },
    { name: 'nothing', s: {}, want: [3, 3] },
  ])('$name', ({ s, want }) => {
    expect(readGrid(storage(s as Record<string, string>).read)).toEqual({ cols: want[0], rows: want[1] });
  });
  it('a failing storage gives 3 × 3', () => {
    expect(
      readGrid(() => {
        throw new Error('denied');
      }),
    ).toEqual({ cols: 3, rows: 3 });
  });
});

describe('parseLayouts', () => {
  it('drops bad keys and lists one by one', () => {
    const raw = JSON.stringify({
      '3x3': ['a', null, 'b'],
      '4': ['c'],
      'x3': ['a'],
      '2x': ['a'],
      '2x2': ['a', 5],
      '1x1': Array(101).fill(null),
      '1x2': 'a',
    });
    expect(parseLayouts(raw)).toEqual({ '3x3': ['a', null, 'b'], '4': ['c'] });
    for (const bad of ['[1]', 'null', '"x"', '{']) expect(parseLayouts(bad)).toEqual({});
  });
});

let known: Set<string>;
let saved: unknown[];
let serverReply: () => Promise<unknown>;
let grids: Grid[];

function store(grid: Grid = { cols: 3, rows: 3 }, s = storage(), canSave = true) {
  const l = new LayoutStore({
    grid,
    setGrid: (g) => grids.push(g),
    canSave,
    userId: 'u1',
    known: () => known,
    api: {
      layout: () => serverReply(),
      saveLayout: async (b) => {
        saved.push(b);
        return {};
      },
    },
    read: s.read,
    write: s.write,
  });
  return { l, s };
}

beforeEach(() => {
  vi.useFakeTimers();
  known = new Set(['a', 'b', 'c', 'd', 'e']);
  saved = [];
  grids = [];
  serverReply = async () => ({ saved: false, layout: { cols: 0, rows: 0, cells: null } });
});
afterEach(() => vi.useRealTimers());

describe('LayoutStore edits', () => {
  it('place, move with a swap, move from outside, fill and clear', () => {
    const { l, s } = store({ cols: 2, rows: 3 });
    l.place(1, 'a');
    l.place(4, 'b');
    l.place(9, 'c'); // outside the grid
    l.place(3, 'a'); // leaves cell 1
    expect(l.current()).toEqual([null, null, null, 'a', 'b', null]);
    l.move('b', 3); // swap with a
    expect(l.current()).toEqual([null, null, null, 'b', 'a', null]);
    l.move('c', 4); // from the tree: a is dropped
    expect(l.current()).toEqual([null, null, null, 'b', 'c', null]);
    l.fill(['e', 'd', 'e', 'a', 'b', 'c', 'x', 'y']);
    expect(l.current()).toEqual(['e', 'd', null, 'a', 'b', 'c']);
    l.clear();
    expect(l.current()).toEqual(Array(6).fill(null));
    expect(l.revision).toBe(7);
    expect(JSON.parse(s.m.get('korvanta.layout.v1.u1')!)).toEqual({ '2x3': Array(6).fill(null) });
  });

  it('each size keeps its own cells; an old count key serves a grid of that many cells', () => {
    const s = storage({ 'korvanta.layout.v1.u1': JSON.stringify({ '4': ['a', 'b', 'a', 'c', 'd'] }) });
    const { l } = store({ cols: 2, rows: 2 }, s);
    expect(l.current()).toEqual(['a', 'b', null, 'c']);
    l.resize({ cols: 3, rows: 3 });
    l.place(0, 'e');
    l.resize({ cols: 4, rows: 4 });
    expect(l.current()).toEqual(Array(16).fill(null));
    l.resize({ cols: 3, rows: 3 });
    expect(l.current()).toEqual(['e', ...Array(8).fill(null)]);
    expect(s.m.get('korvanta.grid')).toBe('{"cols":3,"rows":3}');
    l.resize({ cols: 11, rows: 2 });
    expect(l.grid).toEqual({ cols: 3, rows: 3 });
  });

  it.each([
    { name: 'a view', args: [2, 2, ['a', 'zz', 'a', 'b'], false], took: true, cells: ['a', null, null, 'b'] },
    { name: 'a default view at revision 0', args: [1, 2, ['c'], true], took: true, cells: ['c', null] },
    { name: 'size 11', args: [11, 1, [], false], took: false },
    { name: 'size 0', args: [0, 2, [], false], took: false },
    { name: 'size as text', args: ['2', 2, [], false], took: false },
    { name: 'cells not a list', args: [2, 2, 'a', false], took: false },
  ] as { name: string; args: [unknown, unknown, unknown, boolean]; took: boolean; cells?: unknown[] }[])(
    'apply $name',
    ({ args, took, cells }) => {
      const { l } = store();
      expect(l.apply(...args)).toBe(took);
      if (cells) {
        expect(l.current()).toEqual(cells);
        expect(grids).toEqual([{ cols: args[0], rows: args[1] }]);
        expect(l.revision).toBe(1);
      } else expect(l.revision).toBe(0);
    },
  );

  it('a default view is skipped once the operator changed anything', () => {
    const { l } = store();
    l.place(0, 'a');
    expect(l.apply(2, 2, ['b'], true)).toBe(false);
    expect(l.current()[0]).toBe('a');
  });

  it('prune drops unknown cameras everywhere without raising the revision', () => {
    const s = storage({ 'korvanta.layout.v1.u1': JSON.stringify({ '3x3': ['a', 'gone'], '2x2': ['gone', 'b'] }) });
    const { l } = store({ cols: 3, rows: 3 }, s);
    l.prune(known);
    expect(l.revision).toBe(0);
    expect(JSON.parse(s.m.get('korvanta.layout.v1.u1')!)).toEqual({ '3x3': ['a', null], '2x2': [null, 'b'] });
  });

  it('another tab’s change reloads and raises the revision', () => {
    const { l, s } = store();
    s.m.set('korvanta.layout.v1.u1', JSON.stringify({ '3x3': ['d'] }));
    l.onStorage('korvanta.layout.v1.u2');
    expect(l.current()[0]).toBe(null);
    l.onStorage('korvanta.layout.v1.u1');
    expect(l.current()[0]).toBe('d');
    expect(l.revision).toBe(1);
  });
});

describe('LayoutStore server copy', () => {
  it('saves 1.5 s after the last change, only once changed and allowed', async () => {
    const { l } = store();
    l.prune(new Set());
    vi.advanceTimersByTime(5000);
    expect(saved).toEqual([]);
    l.place(0, 'a');
    vi.advanceTimersByTime(1000);
    l.place(1, 'b');
    vi.advanceTimersByTime(1499);
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saved).toEqual([{ cols: 3, rows: 3, cells: ['a', 'b', ...Array(7).fill(null)] }]);
    l.resize({ cols: 1, rows: 1 });
    vi.advanceTimersByTime(1500);
    expect(saved[1]).toEqual({ cols: 1, rows: 1, cells: [null] });

    const other = store(undefined, undefined, false).l;
    other.place(0, 'a');
    vi.advanceTimersByTime(5000);
    expect(saved).toHaveLength(2);
  });

  it('a saved layout is taken at revision 0, checked, without raising the revision', async () => {
    serverReply = async () => ({ saved: true, layout: { cols: 2, rows: 1, cells: ['deleted', 'c', 'x'] } });
    const { l, s } = store();
    await l.loadServer();
    expect(l.grid).toEqual({ cols: 2, rows: 1 });
    expect(l.current()).toEqual([null, 'c']);
    expect(l.revision).toBe(0);
    expect(JSON.parse(s.m.get('korvanta.layout.v1.u1')!)['2x1']).toEqual([null, 'c']);
    vi.advanceTimersByTime(5000);
    expect(saved).toEqual([]);
  });

  it.each([
    { name: 'not saved', reply: { saved: false, layout: { cols: 0, rows: 0, cells: null } } },
    { name: 'size 11', reply: { saved: true, layout: { cols: 11, rows: 1, cells: [] } } },
    { name: 'too many cells', reply: { saved: true, layout: { cols: 1, rows: 1, cells: Array(101).fill(null) } } },
    { name: 'a number cell', reply: { saved: true, layout: { cols: 1, rows: 1, cells: [1] } } },
    { name: 'not found', reply: null },
  ])('ignored: $name', async ({ reply }) => {
    serverReply = () => (reply ? Promise.resolve(reply) : Promise.reject(new Error('404')));
    const { l } = store();
    await l.loadServer();
    expect(l.grid).toEqual({ cols: 3, rows: 3 });
    expect(grids).toEqual([]);
  });

  it('a change while the reply is on its way wins', async () => {
    let answer: (v: unknown) => void = () => {};
    serverReply = () => new Promise((r) => (answer = r));
    const { l } = store();
    const done = l.loadServer();
    l.place(0, 'a');
    answer({ saved: true, layout: { cols: 1, rows: 1, cells: ['b'] } });
    await done;
    expect(l.grid).toEqual({ cols: 3, rows: 3 });
    expect(l.current()[0]).toBe('a');
  });
});

describe('sideEntry', () => {
  it.each([
    ['4', 3, 4],
    ['2.6', 3, 3],
    ['11', 3, 10],
    ['0', 3, 3],
    ['-2', 5, 5],
    ['', 5, 5],
    ['abc', 5, 5],
  ])('%s over %i gives %i', (text, old, want) => expect(sideEntry(text, old)).toBe(want));
});
