// Server times carry nanoseconds; a Date keeps milliseconds only, so times
// that decide containment are read here into whole milliseconds plus the
// nanoseconds beyond them.

export interface ServerTime {
  ms: number;
  sub: number; // 0 … 999999 ns past ms
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?([Zz]|[+-]\d{2}:\d{2})$/;

export function parseServerTime(text: string | null | undefined): ServerTime | null {
  if (typeof text !== 'string') return null;
  const m = RFC3339.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s] = [1, 2, 3, 4, 5, 6].map((i) => Number(m[i]));
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return null;
  let ms = Date.UTC(y, mo - 1, d, h, mi, s);
  if (!Number.isFinite(ms)) return null;
  const frac = (m[7] ?? '').padEnd(9, '0');
  ms += Number(frac.slice(0, 3));
  const sub = Number(frac.slice(3));
  const zone = m[8];
  if (zone !== 'Z' && zone !== 'z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const off = (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60000;
    ms -= sign * off;
  }
  return { ms, sub };
}

// Negative, zero or positive as a is before, equal to or after b.
export function compareTime(a: ServerTime, b: ServerTime): number {
  if (a.ms !== b.ms) return a.ms < b.ms ? -1 : 1;
  return a.sub === b.sub ? 0 : a.sub < b.sub ? -1 : 1;
}

export const atMs = (ms: number): ServerTime => ({ ms: Math.floor(ms), sub: 0 });

export interface TimedRow {
  start: string;
  end: string;
}

// start ≤ t < end, at nanosecond precision.
export function holds(row: TimedRow, t: number): boolean {
  const s = parseServerTime(row.start);
  const e = parseServerTime(row.end);
  if (!s || !e) return false;
  const at = atMs(t);
  return compareTime(s, at) <= 0 && compareTime(e, at) > 0;
}

// The query form the archive routes take: RFC 3339 with milliseconds.
export function isoMs(ms: number): string {
  return new Date(Math.floor(ms)).toISOString();
}

// Milliseconds of a server time, rounded down; NaN when it does not parse.
export function msOf(text: string | null | undefined): number {
  const t = parseServerTime(text);
  return t ? t.ms : NaN;
}
