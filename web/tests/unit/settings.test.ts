import { describe, expect, it } from 'vitest';
import { boundsText, originText, parseEntry, verdict } from '../../src/settings/model';
import { cooldownOf, newRule, paramValue, ruleForSave, switchAction } from '../../src/settings/reactions_model';
import { normalGrid, paint, slotTime } from '../../src/settings/schedule_model';
import { expiresSoon, hostsText, restoreSummary } from '../../src/settings/security';
import { elapsedText, progressText } from '../../src/settings/update';

describe('setting row entry', () => {
  const cases: [string, string, unknown][] = [
    ['int', '12', 12],
    ['int', ' 7 ', 7],
    ['int', '12a', 'Введите число'],
    ['int', '', 'Введите число'],
    ['duration', '   ', 'Введите число'],
    ['float', '0.5', 0.5],
    ['float', 'Infinity', 'Введите число'],
    ['bool', 'true', true],
    ['bool', 'false', false],
    ['enum', 'motion', 'motion'],
    ['text', ' as typed ', ' as typed '],
  ];
  for (const [kind, text, want] of cases) {
    it(`${kind} ${JSON.stringify(text)}`, () => {
      const r = parseEntry(kind, text);
      expect('error' in r ? r.error : r.value).toEqual(want);
    });
  }
  it('origin texts', () => {
    expect(originText('system', true, 'system')).toBe('Значение по умолчанию');
    expect(originText('system', false, 'system')).toBe('Задано для системы');
    expect(originText('system', true, 'camera')).toBe('Унаследовано от системы');
    expect(originText('camera:1', false, 'camera')).toBe('Задано на этой камере');
    expect(originText('pool:2', true, 'camera')).toBe('задано: pool:2');
  });
  it('bounds only with both ends', () => {
    expect(boundsText({ key: 'k', kind: 'int', level: '', group: '', apply: '', title_ru: '', min: 1, max: 3650, unit: 'сут' })).toBe(
      'допустимо 1…3650 сут',
    );
    expect(boundsText({ key: 'k', kind: 'int', level: '', group: '', apply: '', title_ru: '', min: 1 })).toBe('');
  });
});

describe('forecast verdict', () => {
  it('enough', () => {
    expect(verdict({ enough: true, gb_per_day: 12.34, need_gb: 1500, free_gb: 2000 }, 1).head).toBe('Места хватает на 1 сутки');
    const v = verdict({ gb_per_day: 12.34, need_gb: 1500, free_gb: 2000 }, 30);
    expect(v.head).toBe('Места хватает на 30 суток');
    expect(v.line).toBe('12.3 ГБ в сутки · нужно 1.5 ТБ · свободно 2.0 ТБ');
  });
  it('not enough', () => {
    const v = verdict({ enough: false, gb_per_day: 10, need_gb: 300, free_gb: 95 }, 30);
    expect(v).toMatchObject({ head: 'Места хватит примерно на 9 суток', lasts: 9, shortfall: 'не хватает 205 ГБ' });
    expect(verdict({ enough: false, gb_per_day: 10, need_gb: 300, free_gb: 5 }, 30).head).toBe('Места хватит примерно на неполные сутки');
  });
});

describe('reaction form', () => {
  it('a new rule', () => {
    expect(newRule()).toEqual({
      name: '',
      enabled: true,
      event_type: 'signal_lost',
      cameras: [],
      days: [],
      from_minute: 0,
      to_minute: 1440,
      action: 'email',
      params: {},
      cooldown_sec: 60,
    });
  });
  it('switching the action drops the old parameters', () => {
    const r = switchAction({ ...newRule(), params: { host: 'smtp', port: 25, to: 'a@b' } }, 'webhook');
    expect(r.action).toBe('webhook');
    expect(r.params).toEqual({});
    expect(ruleForSave(r, { token: 't' }).params).toEqual({ token: 't' });
  });
  const values: [string, string, string, unknown][] = [
    ['email', 'port', '587', 587],
    ['email', 'port', 'abc', 25],
    ['protect', 'before_sec', '10', 10],
    ['protect', 'after_sec', 'x', 0],
    ['webhook', 'url', 'http://127.0.0.1/', 'http://127.0.0.1/'],
  ];
  for (const [action, key, text, want] of values) it(`${action}.${key} ${text}`, () => expect(paramValue(action, key, text)).toEqual(want));
  it('protect sends only typed values', () => {
    const r = switchAction(newRule(), 'protect');
    expect(ruleForSave(r, {}).params).toEqual({});
    expect(ruleForSave({ ...r, params: { after_sec: 90 } }, {}).params).toEqual({ after_sec: 90 });
  });
  it('an untouched secret sends nothing unless the server gave it', () => {
    const stored = { ...newRule(), id: 'r1', action: 'webhook', params: { url: 'u' } };
    expect(ruleForSave(stored, {}).params).toEqual({ url: 'u' });
    expect(ruleForSave({ ...stored, params: { url: 'u', token: 'old' } }, {}).params).toEqual({ url: 'u', token: 'old' });
    expect(ruleForSave(stored, { token: 'new' }).params).toEqual({ url: 'u', token: 'new' });
    expect(ruleForSave(stored, {}).id).toBe('r1');
    // The server's mark for a stored secret goes back as it came.
    expect(ruleForSave({ ...stored, params: { url: 'u', token: '•••' } }, {}).params).toEqual({ url: 'u', token: '•••' });
  });
  it('pause digits only, empty is 0', () => {
    expect([cooldownOf('90'), cooldownOf(''), cooldownOf('1a2')]).toEqual([90, 0, 12]);
  });
});

describe('schedule grid', () => {
  it('pads short grids with "-" and paints within one day', () => {
    const g = normalGrid('cc', 4);
    expect(g).toBe('cc' + '-'.repeat(26));
    expect(paint(g, 4, 1, 3, 1, 'm')).toBe('cc--' + '-mmm' + '-'.repeat(20));
    expect(paint(g, 4, 6, 0, 99, 'e')).toBe(g.slice(0, 24) + 'eeee');
  });
  it('slot titles', () => {
    expect([slotTime(0, 96), slotTime(1, 96), slotTime(95, 96), slotTime(1, 48)]).toEqual(['00:00', '00:15', '23:45', '00:30']);
  });
});

describe('security and update texts', () => {
  const now = new Date('2026-01-01T00:00:00Z');
  it('certificate expiry', () => {
    expect(expiresSoon('2026-01-30T00:00:00Z', now)).toBe(true);
    expect(expiresSoon('2026-02-01T00:00:00Z', now)).toBe(false);
    expect(expiresSoon(undefined, now)).toBe(false);
  });
  it('names and addresses', () => {
    expect(hostsText(['a', 'b'])).toBe('a, b');
    expect(hostsText(['1', '2', '3', '4', '5', '6', '7', '8'])).toBe('1, 2, 3, 4, 5, 6 и ещё 2');
  });
  it('restore report', () => {
    expect(restoreSummary({ cameras: 2, settings: 5, pools: 1, reactions: 0, schedules: 3, started: 1, failed: ['Двор'] })).toBe(
      'Камер 2, настроек 5, мест 1, реакций 0, расписаний 3. Запущено камер 1 · не запустились: Двор',
    );
  });
  it('download progress and elapsed time', () => {
    expect(progressText({ bytes_done: 5 * 1048576, bytes_total: 10 * 1048576 })).toEqual({ percent: 50, text: '5.0 из 10.0 МБ · 50%' });
    expect(progressText({ bytes_done: 11, bytes_total: 10 }).percent).toBe(100);
    expect(progressText({}).text).toBe('подключение к серверу обновлений…');
    expect(elapsedText(65000)).toBe('Прошло 1 мин 05 с');
  });
});
