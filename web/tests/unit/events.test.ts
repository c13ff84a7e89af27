import { describe, expect, it } from 'vitest';
import { eventTypeName, pageCount, payloadFigure, severityOf } from '../../src/events/names';

describe('event names', () => {
  const types: [string, string][] = [
    ['motion', 'Движение'],
    ['signal_lost', 'Пропал сигнал'],
    ['scene_ok', 'Сцена в норме'],
    ['note', 'Метка оператора'],
    ['retention_stuck', 'retention_stuck'],
    ['', ''],
  ];
  for (const [t, want] of types) it(`type ${t || '(empty)'}`, () => expect(eventTypeName(t)).toBe(want));

  it('severities, unknown as info', () => {
    expect(severityOf('critical')).toMatchObject({ name: 'Отказ', tone: 'bad' });
    expect(severityOf('warning')).toMatchObject({ name: 'Внимание', tone: 'warn' });
    expect(severityOf('panic')).toMatchObject({ id: 'info', name: 'Информация' });
  });
});

describe('events table figures', () => {
  it('pages of fifty, at least one', () => {
    expect([0, 1, 50, 51, 120, 150].map(pageCount)).toEqual([1, 1, 1, 2, 3, 3]);
  });
  it('payload numbers with one decimal, else a dash', () => {
    expect(payloadFigure({ duration_sec: 12.345 }, 'duration_sec', 'с')).toBe('12.3 с');
    expect(payloadFigure({ duration_sec: '12' }, 'duration_sec', 'с')).toBe('—');
    expect(payloadFigure(undefined, 'peak_percent', '%')).toBe('—');
  });
});
