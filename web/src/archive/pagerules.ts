// Pure rules of the archive page: grid sizes, timeline ruler and window,
// export periods and the latest-recording moment.

import { msOf } from './time';

export const GRID_SIZES = [1, 4, 9, 16];

export function gridFor(count: number): number {
  return GRID_SIZES.find((s) => s >= count) ?? 16;
}

export function gridShape(size: number): { cols: number; rows: number } {
  const cols = Math.ceil(Math.sqrt(size));
  return { cols, rows: Math.ceil(size / cols) };
}

// Grows to hold the picked cameras, never shrinks by itself except to 1.
export function grownGrid(current: number, picked: number): number {
  if (picked === 1) return 1;
  return Math.max(current, gridFor(picked));
}

export const SCALES: { label: string; ms: number }[] = [
  { label: '5 мин', ms: 5 * 60000 },
  { label: '30 мин', ms: 30 * 60000 },
  { label: '2 часа', ms: 2 * 3600000 },
  { label: '6 часов', ms: 6 * 3600000 },
  { label: 'Сутки', ms: 24 * 3600000 },
];

const STEPS = [15000, 60000, 300000, 900000, 1800000, 3600000, 3 * 3600000, 6 * 3600000];

export function rulerStep(windowMs: number): number {
  return STEPS.find((s) => s >= windowMs / 8) ?? 6 * 3600000;
}

export function rulerTicks(from: number, to: number): { at: number; label: string }[] {
  const step = rulerStep(to - from);
  const two = (n: number) => String(n).padStart(2, '0');
  const out: { at: number; label: string }[] = [];
  for (let t = Math.ceil(from / step) * step; t <= to; t += step) {
    const d = new Date(t);
    out.push({ at: t, label: step >= 60000 ? `${two(d.getHours())}:${two(d.getMinutes())}` : `${two(d.getMinutes())}:${two(d.getSeconds())}` });
  }
  return out;
}

// The window's centre after the position moved: unchanged while the
// position stays in the inner 90 %, else the position sits 15 % from the left.
export function recentred(centre: number, windowMs: number, position: number): number {
  const from = centre - windowMs / 2;
  if (position >= from + windowMs * 0.05 && position <= from + windowMs * 0.95) return centre;
  return position - windowMs * 0.15 + windowMs / 2;
}

// Minutes below an hour, else hours and minutes; seconds that do not
// make a whole minute follow, so a short span never reads "0 мин".
export function periodLength(ms: number): string {
  const min = Math.floor(ms / 60000);
  const sec = Math.floor((ms % 60000) / 1000);
  const minutes = min < 60 ? `${min} мин` : `${Math.floor(min / 60)} ч ${min % 60} мин`;
  if (sec === 0) return minutes;
  return min === 0 ? `${sec} с` : `${minutes} ${sec} с`;
}

// The note under the export button, following the jobs it started:
// how many are still being prepared, then how many are ready.
export function exportProgress(started: string[], rows: { id: string; state: string }[]): string {
  if (started.length === 0) return '';
  let preparing = 0;
  let done = 0;
  for (const id of started) {
    const state = rows.find((r) => r.id === id)?.state;
    if (state === undefined || state === 'queued' || state === 'running') preparing++;
    else if (state === 'done') done++;
  }
  if (preparing > 0) return `Готовится файлов: ${preparing}`;
  return done > 0 ? `Готово файлов: ${done}` : '';
}

export const EXPORT_MAX_MS = 4 * 3600000;

// The export period's text and whether it may be sent.
export function exportPeriod(from: number, to: number): { ok: boolean; text: string } {
  if (!Number.isFinite(from) || !Number.isFinite(to)) return { ok: false, text: 'Конец раньше начала' };
  if (to <= from) return { ok: false, text: 'Конец раньше начала' };
  const len = periodLength(to - from);
  if (to - from > EXPORT_MAX_MS) return { ok: false, text: `${len} — больше предела в 4 часа` };
  return { ok: true, text: len };
}

// The moment to open from a latestArchive answer.
export function latestMoment(r: { from?: unknown; to?: unknown }): number {
  const from = msOf(typeof r.from === 'string' ? r.from : null);
  const to = msOf(typeof r.to === 'string' ? r.to : null);
  if (!Number.isFinite(from) || !Number.isFinite(to) || to <= from) throw new Error('Сервер вернул неверное время последней записи');
  return Math.max(from, to - 1000);
}

export function bucketOf(t: number, windowMs: number): { start: number; size: number } {
  const size = Math.max(1000, windowMs / 300);
  return { start: Math.floor(t / size) * size, size };
}

// Spans clipped to a window; short marks widened to 0.2 % of it.
export function clipSpans(spans: [number, number][], from: number, to: number, minShare = 0): { left: number; width: number }[] {
  const w = to - from;
  const out: { left: number; width: number }[] = [];
  for (const [a, b] of spans) {
    const s = Math.max(a, from);
    const e = Math.min(b, to);
    if (e < s || (e === s && minShare === 0)) continue;
    out.push({ left: ((s - from) / w) * 100, width: Math.max(((e - s) / w) * 100, minShare * 100) });
  }
  return out;
}

// Speed after pressing the backward or forward button.
export function backwardSpeed(speed: number): number {
  return speed >= 0 ? -2 : Math.max(-16, speed * 2);
}
export function forwardSpeed(speed: number): number {
  return speed <= 0 ? 2 : Math.min(16, speed * 2);
}

export function speedLabel(speed: number): string {
  return speed < 0 ? `×${Math.abs(speed)} назад` : `×${speed}`;
}

// "ЧЧ:ММ": hours 0 to 23 with one or two digits, minutes 00 to 59.
export function parseClockTime(text: string): { h: number; m: number } | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const mi = Number(m[2]);
  if (h > 23 || mi > 59) return null;
  return { h, m: mi };
}

// The 42 days of a month view, from the Monday on or before the first.
export function monthDays(year: number, month: number): Date[] {
  const first = new Date(year, month, 1);
  const back = (first.getDay() + 6) % 7;
  return Array.from({ length: 42 }, (_, i) => new Date(year, month, 1 - back + i));
}

export function frameFileName(camera: string, d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${camera} ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}.jpg`;
}
