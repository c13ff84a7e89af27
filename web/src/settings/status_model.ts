// Texts of the status section, from the status document.
import { plural } from '../format';

export function streamingBanner(total: number, recording: number): string {
  return `${total} ${plural(total, 'камера', 'камеры', 'камер')} в эфире, пишут ${recording}`;
}

export function uptimeText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} сут ${h} ч`;
  if (h > 0) return `${h} ч ${m} мин`;
  if (m > 0) return `${m} мин`;
  return `${s} с`;
}

const RESOURCE_NAMES: Record<string, string> = {
  rings: 'Буферы камер',
  recording: 'Очереди записи',
  subscribers: 'Очереди просмотра',
  network: 'Сетевые очереди',
  subscriptions: 'Потоки просмотра',
  sockets: 'Потоковые соединения',
  analytics: 'Очереди аналитики',
  detectors: 'Декодеры аналитики',
};
const SLOTS = new Set(['subscriptions', 'sockets', 'detectors', 'audio_meters']);
const MB = 1048576;

export function resourceRow(key: string, s: { bytes?: number; limit?: number; rejected?: number }): { name: string; figure: string } {
  const used = s.bytes ?? 0;
  const limit = s.limit ?? 0;
  let figure = SLOTS.has(key) ? `${used} / ${limit}` : `${(used / MB).toFixed(1)} / ${Math.round(limit / MB)} МБ`;
  if ((s.rejected ?? 0) > 0) figure += ` · отказов резервирования: ${s.rejected}`;
  return { name: RESOURCE_NAMES[key] ?? key, figure };
}

export function depthText(hours: number): string {
  return hours > 48 ? `${(hours / 24).toFixed(1)} сут` : `${hours.toFixed(1)} ч`;
}

export function jumpText(sec: number): string {
  const a = Math.abs(sec);
  const size = a >= 3600 ? `${(a / 3600).toFixed(1)} ч` : a >= 60 ? `${Math.round(a / 60)} мин` : `${a} с`;
  return `${sec >= 0 ? 'вперёд' : 'назад'} на ${size}`;
}
