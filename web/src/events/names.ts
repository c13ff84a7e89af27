// Names of event types and severities, shared with the status section and
// the reaction rules. Unknown codes are shown as they are.

export const EVENT_TYPES: { type: string; name: string }[] = [
  { type: 'motion', name: 'Движение' },
  { type: 'signal_lost', name: 'Пропал сигнал' },
  { type: 'signal_restored', name: 'Сигнал восстановлен' },
  { type: 'record_error', name: 'Ошибка записи' },
  { type: 'storage_error', name: 'Место хранения' },
  { type: 'sabotage', name: 'Отказ сцены' },
  { type: 'scene_ok', name: 'Сцена в норме' },
  { type: 'alarm_input', name: 'Тревога камеры' },
  { type: 'clock_jump', name: 'Сдвиг часов сервера' },
  { type: 'disk_health', name: 'Состояние диска' },
  { type: 'note', name: 'Метка оператора' },
];

export function eventTypeName(type: string): string {
  return EVENT_TYPES.find((t) => t.type === type)?.name ?? type;
}

export type Severity = 'info' | 'warning' | 'alarm' | 'critical';

export const SEVERITIES: { id: Severity; name: string; tone: string }[] = [
  { id: 'info', name: 'Информация', tone: '' },
  { id: 'warning', name: 'Внимание', tone: 'warn' },
  { id: 'alarm', name: 'Тревога', tone: 'bad' },
  { id: 'critical', name: 'Отказ', tone: 'bad' },
];

// An unknown severity reads as "info".
export function severityOf(s: string): (typeof SEVERITIES)[number] {
  return SEVERITIES.find((x) => x.id === s) ?? SEVERITIES[0];
}

export const PERIODS: { title: string; hours: number }[] = [
  { title: 'Час', hours: 1 },
  { title: '6 часов', hours: 6 },
  { title: 'Сутки', hours: 24 },
  { title: 'Неделя', hours: 168 },
];

export const PAGE_SIZE = 50;

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

// One decimal and a unit, or a dash when the payload lacks the number.
export function payloadFigure(payload: unknown, key: string, unit: string): string {
  const v = payload && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
  return typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(1)} ${unit}` : '—';
}
