import { describe, expect, it } from 'vitest';
import {
  busyDelay,
  checkProxyReply,
  chooseProxyQuality,
  chooseWay,
  isBusy,
  listedWindow,
  loadWindow,
  mergeGaps,
  pieceSpan,
  previewLabels,
  PreviewBoxSplitter,
  type ProxyQuality,
  type TileGeometry,
  type Way,
  type WayInput,
} from '../../src/archive/rules';
import { holds, parseServerTime } from '../../src/archive/time';

const headers = (h: Record<string, string>) => new Headers(h);

function box(type: string, payload = 0): Uint8Array {
  const b = new Uint8Array(8 + payload);
  new DataView(b.buffer).setUint32(0, 8 + payload);
  for (let i = 0; i < 4; i++) b[4 + i] = type.charCodeAt(i);
  return b;
}
const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

describe('way of showing the archive', () => {
  const base: WayInput = { running: true, speed: 1, buffered: true, slow: false, stuck: false, otherEngine: false };
  it.each<[string, Partial<WayInput>, Way]>([
    ['×1', {}, 'normal'],
    ['×−1', { speed: -1 }, 'normal'],
    ['×−4', { speed: -4 }, 'normal'],
    ['×−4 on a slow network', { speed: -4, slow: true }, 'images'],
    ['×−2 on a slow network', { speed: -2, slow: true }, 'images'],
    ['×−8', { speed: -8 }, 'preview'],
    ['×−16', { speed: -16 }, 'preview'],
    ['×−8 stuck', { speed: -8, stuck: true }, 'images'],
    ['×2', { speed: 2 }, 'proxy'],
    ['×16', { speed: 16 }, 'proxy'],
    ['×0.5 slow', { speed: 0.5, slow: true }, 'normal'],
    ['paused inside the buffer', { running: false }, 'normal'],
    ['paused outside the buffer', { running: false, buffered: false }, 'exact'],
    ['paused while the proxy is active', { running: false, otherEngine: true }, 'exact'],
    ['paused ×−8 inside the buffer', { running: false, speed: -8 }, 'normal'],
  ])('%s', (_n, w, want) => {
    expect(chooseWay({ ...base, ...w })).toBe(want);
  });
});

describe('load windows', () => {
  it.each<[string, [number, boolean, number, number, boolean], [number, number]]>([
    ['fresh at ×1', [10000, true, 1, 0, true], [10000, 11000]],
    ['continuation at ×1 running', [10000, false, 1, 0, true], [10001, 18000]],
    ['continuation paused', [10000, false, 1, 0, false], [10000, 18000]],
    ['continuation at ×−4', [10000, false, -4, 0, true], [10000, 42000]],
    ['fresh backward preview ×−8', [100000, true, -8, -8, true], [68000, 101000]],
    ['continued backward preview ×−16', [100000, false, -16, -16, true], [36000, 100000]],
  ])('%s', (_n, args, want) => {
    const w = loadWindow(...args);
    expect([w.start, w.end]).toEqual(want);
  });

  it('spans a piece from 0.1 s up to 30 s, or 120 s in preview', () => {
    expect([pieceSpan(0, 50, false), pieceSpan(0, 60000, false), pieceSpan(0, 200000, true), pieceSpan(0, 8000, false)]).toEqual([
      0.1, 30, 120, 8,
    ]);
  });
});

describe('key-frame preview replies', () => {
  it.each<[string, string | null, string | null, string | null]>([
    ['a good reply', '8', '[[1000,1040],[2000,2040]]', null],
    ['no preview header', null, '[[1,2]]', 'Для ускоренного обзора обновите сервер'],
    ['another rate', '16', '[[1,2]]', 'Для ускоренного обзора обновите сервер'],
    ['no labels', '8', '[]', 'Неверные метки опорных кадров'],
    ['33 labels', '8', JSON.stringify(Array.from({ length: 33 }, (_, i) => [i, i + 1])), 'Неверные метки опорных кадров'],
    ['end not after start', '8', '[[5,5]]', 'Неверные метки опорных кадров'],
    ['not JSON', '8', '[[1,2]', 'Неверные метки опорных кадров'],
    ['a string inside', '8', '[["1",2]]', 'Неверные метки опорных кадров'],
  ])('%s', (_n, preview, frames, err) => {
    const run = () => previewLabels(preview, frames, -8);
    if (err) expect(run).toThrow(err);
    else expect(run()).toEqual([
      [1000, 1040],
      [2000, 2040],
    ]);
  });

  it('splits boxes across chunk borders and counts mdat boxes', () => {
    const body = concat(box('moof', 20), box('mdat', 100), box('moof', 4), box('mdat', 3));
    const s = new PreviewBoxSplitter();
    const got: string[] = [];
    for (let at = 0; at < body.length; at += 7) got.push(...s.push(body.subarray(at, at + 7)).map((b) => `${b.type}:${b.bytes.length}`));
    expect(got).toEqual(['moof:28', 'mdat:108', 'moof:12', 'mdat:11']);
    expect(() => s.finish(2)).not.toThrow();
    expect(() => s.finish(3)).toThrow('Не все опорные кадры получены');
  });

  it.each<[string, Uint8Array, string]>([
    ['mdat first', box('mdat', 1), 'Неверный фрагмент ускоренного обзора'],
    ['two moof in a row', concat(box('moof'), box('moof')), 'Неверный фрагмент ускоренного обзора'],
    ['another box', box('free'), 'Неверный фрагмент ускоренного обзора'],
    ['a size below 8', (() => { const b = box('moof'); b[3] = 4; return b; })(), 'Неверный фрагмент ускоренного обзора'],
    ['a moof over 1 MiB', (() => { const b = box('moof'); new DataView(b.buffer).setUint32(0, 1024 * 1024 + 1); return b; })(), 'Неверный фрагмент ускоренного обзора'],
  ])('refuses %s', (_n, bytes, err) => {
    expect(() => new PreviewBoxSplitter().push(bytes)).toThrow(err);
  });

  it('finds a box cut short or a moof without its mdat incomplete', () => {
    const s = new PreviewBoxSplitter();
    s.push(concat(box('moof'), box('mdat', 10)).subarray(0, 12));
    expect(() => s.finish(0)).toThrow('Неполный фрагмент ускоренного обзора');
    const t = new PreviewBoxSplitter();
    t.push(box('moof'));
    expect(() => t.finish(0)).toThrow('Неполный фрагмент ускоренного обзора');
  });
});

describe('speed proxy replies', () => {
  const good = {
    'X-Part-From': '2026-01-01T00:00:00.000000000Z',
    'X-Part-To': '2026-01-01T00:00:12.000000000Z',
    'X-Archive-Proxy': '4',
    'X-Archive-Quality': '720',
    'X-Archive-Width': '1280',
    'X-Archive-Height': '720',
    'Content-Length': '5000',
  };
  const p = Date.UTC(2026, 0, 1);
  const range = 'Неверный диапазон ускоренного видео';
  const quality = 'Сервер вернул неверное качество ускоренного видео';
  const big = 'Слишком большой фрагмент ускоренного видео';
  it.each<[string, Record<string, string | undefined>, string | null]>([
    ['a good reply', {}, null],
    ['another speed', { 'X-Archive-Proxy': '8' }, range],
    ['121 s', { 'X-Part-To': '2026-01-01T00:02:01Z' }, range],
    ['end not after the position', { 'X-Part-To': '2026-01-01T00:00:00Z' }, range],
    ['a start that does not parse', { 'X-Part-From': 'yesterday' }, range],
    ['quality mismatch', { 'X-Archive-Quality': '1080' }, quality],
    ['width above 3840', { 'X-Archive-Width': '3841' }, quality],
    ['height 1', { 'X-Archive-Height': '1' }, quality],
    ['a fractional width', { 'X-Archive-Width': '1280.5' }, quality],
    ['over 4 MiB', { 'Content-Length': String(4 * 1024 * 1024 + 1) }, big],
    ['no length unencoded', { 'Content-Length': undefined }, big],
    ['a negative length', { 'Content-Length': '-1' }, big],
  ])('%s', (_n, change, err) => {
    const h: Record<string, string> = {};
    for (const [k, v] of Object.entries({ ...good, ...change })) if (v !== undefined) h[k] = v;
    const run = () => checkProxyReply(headers(h), 4, '720', p);
    if (err) expect(run).toThrow(err);
    else expect(run()).toMatchObject({ from: p, to: p + 12000, width: 1280, height: 720, limit: 5000, exact: true });
  });

  it('reads an encoded body into 4 MiB without an exact length', () => {
    const h = headers({ ...good, 'Content-Encoding': 'gzip', 'Content-Length': String(8 * 1024 * 1024) });
    expect(checkProxyReply(h, 4, '720', p)).toMatchObject({ limit: 4 * 1024 * 1024, exact: false });
  });

  it('ends the listed window at the last row of a 500-row list', () => {
    const rows = Array.from({ length: 500 }, (_, i) => ({
      start: new Date(p + i * 1000).toISOString(),
      end: new Date(p + i * 1000 + 1000).toISOString(),
    }));
    expect(listedWindow(rows, p, p + 3600000)).toEqual({ start: p, end: p + 500000 });
    expect(listedWindow(rows.slice(0, 499), p, p + 3600000)).toEqual({ start: p, end: p + 3600000 });
  });

  it('merges gaps within 1 ms and keeps those after the cut', () => {
    expect(mergeGaps([[10, 20], [21, 30], [40, 50], [0, 5]], 6)).toEqual([[10, 30], [40, 50]]);
    expect(mergeGaps(Array.from({ length: 40 }, (_, i): [number, number] => [i * 10, i * 10 + 5]), 0).length).toBe(32);
  });
});

describe('chooseProxyQuality', () => {
  const tile: TileGeometry = { width: 900, height: 500, videoWidth: 1920, videoHeight: 1080, pixelRatio: 1, zoom: 1, alone: false, fullscreen: false };
  it.each<[string, Partial<TileGeometry>, 'auto' | 'source', ProxyQuality | null, ProxyQuality]>([
    ['900 × 500 among several', {}, 'auto', null, '720'],
    ['the same tile alone', { alone: true }, 'auto', null, '1080'],
    ['zoomed in', { zoom: 1.5 }, 'auto', null, 'source'],
    ['full screen', { fullscreen: true }, 'auto', null, 'source'],
    ['source chosen', {}, 'source', null, 'source'],
    ['no size yet', { width: 0 }, 'auto', null, '1080'],
    ['ratio 2 among several', { pixelRatio: 2 }, 'auto', null, '1080'],
    ['1200 × 675 after 1080 stays 1080', { width: 1200, height: 675 }, 'auto', '1080', '1080'],
    ['1200 × 675 after 720 stays 720', { width: 1200, height: 675 }, 'auto', '720', '720'],
    ['1800 × 1013 after source stays source', { width: 1800, height: 1013 }, 'auto', 'source', 'source'],
    ['1800 × 1013 after 1080 is 1080', { width: 1800, height: 1013 }, 'auto', '1080', '1080'],
    ['2000 × 1125', { width: 2000, height: 1125 }, 'auto', null, 'source'],
  ])('%s', (_n, g, choice, prev, want) => {
    expect(chooseProxyQuality(choice, { ...tile, ...g }, prev)).toBe(want);
  });
});

describe('server times at nanosecond precision', () => {
  const t = Date.UTC(2026, 5, 1, 12, 0, 0, 500);
  it.each<[string, string, string, boolean]>([
    ['inside', '2026-06-01T12:00:00Z', '2026-06-01T12:00:01Z', true],
    ['start equal', '2026-06-01T12:00:00.500Z', '2026-06-01T12:00:01Z', true],
    ['start 1 ns later', '2026-06-01T12:00:00.500000001Z', '2026-06-01T12:00:01Z', false],
    ['end equal', '2026-06-01T12:00:00Z', '2026-06-01T12:00:00.500Z', false],
    ['end equal at ms, ns beyond', '2026-06-01T12:00:00Z', '2026-06-01T12:00:00.500000001Z', true],
    ['end with zero ns beyond', '2026-06-01T12:00:00Z', '2026-06-01T12:00:00.500000000Z', false],
    ['offset zone', '2026-06-01T14:00:00+02:00', '2026-06-01T14:00:00.600+02:00', true],
    ['unparsable', 'noon', '2026-06-01T12:00:01Z', false],
  ])('%s', (_n, start, end, want) => {
    expect(holds({ start, end }, t)).toBe(want);
  });

  it('reads nanoseconds beyond the milliseconds', () => {
    expect(parseServerTime('2026-06-01T12:00:00.123456789Z')).toEqual({ ms: Date.UTC(2026, 5, 1, 12) + 123, sub: 456789 });
    expect(parseServerTime('2026-13-01T00:00:00Z')).toBeNull();
  });
});

describe('busy answers', () => {
  it.each<[number, Record<string, string>, boolean]>([
    [503, { 'Retry-After': '1' }, true],
    [429, { 'Retry-After': '2' }, true],
    [429, {}, false],
    [503, {}, false],
    [500, { 'Retry-After': '1' }, false],
  ])('%d %j', (status, h, want) => {
    expect(isBusy(status, headers(h))).toBe(want);
  });
  it('bounds the delay and falls back when not a number', () => {
    expect([busyDelay('1', 250, 2000, 1000), busyDelay('10', 250, 2000, 1000), busyDelay('0', 250, 2000, 1000), busyDelay('soon', 200, 2000, 500)]).toEqual([
      1000, 2000, 250, 500,
    ]);
  });
});
