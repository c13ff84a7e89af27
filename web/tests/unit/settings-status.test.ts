import { describe, expect, it } from 'vitest';
import { depthText, jumpText, resourceRow, streamingBanner, uptimeText } from '../../src/settings/status_model';
import { gbText, priorityOf } from '../../src/settings/storage';
import { audioState } from '../../src/settings/audio';

describe('status texts', () => {
  const banners: [number, string][] = [
    [1, '1 камера в эфире, пишут 1'],
    [3, '3 камеры в эфире, пишут 1'],
    [11, '11 камер в эфире, пишут 1'],
    [21, '21 камера в эфире, пишут 1'],
  ];
  for (const [n, want] of banners) it(`${n} cameras`, () => expect(streamingBanner(n, 1)).toBe(want));
  it('uptime', () => {
    expect([uptimeText(42), uptimeText(600), uptimeText(3 * 3600 + 5 * 60), uptimeText(2 * 86400 + 7200)]).toEqual(['42 с', '10 мин', '3 ч 5 мин', '2 сут 2 ч']);
  });
  it('buffers: bytes in MB, slots as counts, unknown members by key', () => {
    expect(resourceRow('rings', { bytes: 3 * 1048576, limit: 64 * 1048576 })).toEqual({ name: 'Буферы камер', figure: '3.0 / 64 МБ' });
    expect(resourceRow('sockets', { bytes: 2, limit: 6, rejected: 1 })).toEqual({
      name: 'Потоковые соединения',
      figure: '2 / 6 · отказов резервирования: 1',
    });
    expect(resourceRow('audio_meters', { bytes: 1, limit: 32 })).toEqual({ name: 'audio_meters', figure: '1 / 32' });
  });
  it('archive depth and clock jumps', () => {
    expect([depthText(47.94), depthText(72)]).toEqual(['47.9 ч', '3.0 сут']);
    expect([jumpText(-120), jumpText(7200)]).toEqual(['назад на 2 мин', 'вперёд на 2.0 ч']);
  });
});

describe('storage figures', () => {
  it('sizes', () => expect([gbText(5.25), gbText(512.4), gbText(1500)]).toEqual(['5.3 ГБ', '512 ГБ', '1.5 ТБ']));
  it('priority must be whole', () => expect([priorityOf('10'), priorityOf('2.5'), priorityOf(''), priorityOf('-3')]).toEqual([10, null, null, -3]));
});

describe('audio state', () => {
  const cases: [boolean, boolean, boolean, Parameters<typeof audioState>[3], string][] = [
    [false, false, true, undefined, 'Выключен'],
    [true, false, true, undefined, 'Нет данных'],
    [true, false, false, undefined, 'Камера выключена'],
    [true, false, true, { camera: 'c', failure: 'кодек не поддерживается' }, 'кодек не поддерживается'],
    [true, false, true, { camera: 'c', receiving: true, level_db: -60 }, 'Пишется'],
    [true, true, true, { camera: 'c', receiving: true, level_db: -20 }, 'Выше порога · пишется'],
    [true, true, true, { camera: 'c', receiving: true, level_db: null }, 'Ниже порога'],
    [true, true, true, { camera: 'c', receiving: false }, 'Камера не передаёт звук'],
  ];
  for (const [on, level, enabled, l, want] of cases) it(want, () => expect(audioState(on, level, enabled, l, -35)).toBe(want));
});
