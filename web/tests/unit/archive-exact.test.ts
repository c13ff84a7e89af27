import { afterEach, describe, expect, it, vi } from 'vitest';
import { checkFrameHeaders, ExactFrameView } from '../../src/archive/exact';
import { checkImageHeaders } from '../../src/archive/images';
import { splitProxyBody } from '../../src/archive/proxy';

const t = Date.UTC(2026, 0, 1, 10, 0, 0, 250);

describe('exact frame replies', () => {
  const good = {
    'Content-Type': 'image/jpeg',
    'Content-Length': '1000',
    'X-Archive-Frame': String(t - 10),
    'X-Part-From': '2026-01-01T10:00:00.240000000Z',
    'X-Part-To': '2026-01-01T10:00:00.280000000Z',
  };
  const time = 'Неверное время кадра архива';
  it.each<[string, Record<string, string>, string | null]>([
    ['a good reply', {}, null],
    ['a PNG', { 'Content-Type': 'image/png' }, 'Неверный формат кадра архива'],
    ['over 256 KiB', { 'Content-Length': String(256 * 1024 + 1) }, 'Кадр архива превышает допустимый размер'],
    ['frame other than the part start', { 'X-Archive-Frame': String(t) }, time],
    ['a fractional frame', { 'X-Archive-Frame': '12.5' }, time],
    ['interval after the time', { 'X-Part-From': '2026-01-01T10:00:00.250000001Z', 'X-Archive-Frame': String(t) }, time],
    ['interval ending at the time', { 'X-Part-To': '2026-01-01T10:00:00.250Z' }, time],
    ['interval ending 1 ns after', { 'X-Part-To': '2026-01-01T10:00:00.250000001Z' }, null],
  ])('%s', (_n, change, err) => {
    const run = () => checkFrameHeaders(new Headers({ ...good, ...change }), t);
    if (err) expect(run).toThrow(err);
    else expect(run().frame).toBe(t - 10);
  });

  it.each<[string, Record<string, string>, string | null]>([
    ['a key-frame image', { 'X-Archive-Image': '1', 'Content-Type': 'image/jpeg', 'X-Archive-Frame': '5' }, null],
    ['an old server', { 'Content-Type': 'image/jpeg', 'X-Archive-Frame': '5' }, 'Для облегчённого обзора обновите сервер'],
    ['no frame time', { 'X-Archive-Image': '1', 'Content-Type': 'image/jpeg' }, 'Неверное время кадра'],
    ['too large', { 'X-Archive-Image': '1', 'Content-Type': 'image/jpeg', 'X-Archive-Frame': '5', 'Content-Length': '300000' }, 'Слишком большой кадр обзора'],
  ])('image review: %s', (_n, h, err) => {
    const run = () => checkImageHeaders(new Headers(h));
    if (err) expect(run).toThrow(err);
    else expect(run()).toBe(5);
  });
});

describe('speed proxy bodies', () => {
  const box = (type: string, n = 0) => {
    const b = new Uint8Array(8 + n);
    new DataView(b.buffer).setUint32(0, 8 + n);
    for (let i = 0; i < 4; i++) b[4 + i] = type.charCodeAt(i);
    return b;
  };
  const cat = (...p: Uint8Array[]) => new Uint8Array(p.flatMap((x) => [...x]));
  it.each<[string, Uint8Array, string | null]>([
    ['whole', cat(box('ftyp', 4), box('moov', 10), box('free'), box('moof', 2), box('mdat', 3)), null],
    ['no moov', cat(box('ftyp'), box('moof'), box('mdat')), 'Нет видео в ускоренном фрагменте'],
    ['a cut header', cat(box('ftyp'), new Uint8Array(4)), 'Неполный фрагмент ускоренного видео'],
    ['a size past the end', cat(box('moov'), box('moof'), box('mdat', 4)).subarray(0, 26), 'Неверный размер фрагмента ускоренного видео'],
  ])('%s', (_n, body, err) => {
    const run = () => splitProxyBody(body);
    if (err) expect(run).toThrow(err);
    else expect([run().init.length, run().media.length]).toEqual([30, 21]);
  });
});

describe('ExactFrameView', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  function setup(frame: () => Response) {
    const urls: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        urls.push(url);
        if (url.includes('/segments')) {
          return new Response(
            JSON.stringify({ segments: [{ id: 17, start: '2026-01-01T10:00:00Z', end: '2026-01-01T10:01:00Z' }] }),
            { status: 200 },
          );
        }
        return frame();
      }),
    );
    const video = document.createElement('video');
    const seen: string[] = [];
    const hooks = {
      report: (s: string, m: string) => seen.push(`${s}:${m}`),
      onFrame: () => {},
      onGap: () => seen.push('gap-hook'),
      onUnavailable: (at: number) => seen.push(`unavailable:${at}`),
      beforeShow: () => {},
    };
    return { urls, seen, view: new ExactFrameView(video, 'cam', hooks) };
  }

  it('hands a 422 back for normal loading at the truncated time', async () => {
    const { urls, seen, view } = setup(() => new Response('{"error":"x"}', { status: 422 }));
    view.update(t + 0.7);
    await vi.waitFor(() => expect(seen).toContain(`unavailable:${t}`));
    expect(urls[1]).toContain('/segment/17?from=2026-01-01T10%3A00%3A00.250Z&span=0.001&frame=1');
    expect(seen[0]).toBe('loading:');
  });

  it.each<[string, () => Response, string]>([
    ['refusal', () => new Response('', { status: 403 }), 'error:Доступ к архиву закрыт'],
    ['a server error', () => new Response('', { status: 500 }), 'error:Не удалось получить кадр (500)'],
    ['a wrong type', () => new Response('x', { status: 200, headers: { 'Content-Type': 'text/plain' } }), 'error:Неверный формат кадра архива'],
  ])('shows %s', async (_n, frame, want) => {
    const { seen, view } = setup(frame);
    view.update(t);
    await vi.waitFor(() => expect(seen).toContain(want));
  });

  it('retries a busy answer after its delay, then gives up after two retries', async () => {
    let calls = 0;
    const { seen, view } = setup(() => {
      calls++;
      return new Response('', { status: 429, headers: { 'Retry-After': '0' } });
    });
    view.update(t);
    await vi.waitFor(() => expect(seen.some((s) => s.startsWith('error:'))).toBe(true), { timeout: 3000 });
    expect(calls).toBe(3);
  });
});
