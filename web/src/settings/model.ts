// Rules of the settings page that do not depend on the page itself.

export interface Param {
  key: string;
  kind: string;
  level: string;
  group: string;
  apply: string;
  impact?: string;
  min?: number;
  max?: number;
  unit?: string;
  title_ru: string;
  help_ru?: string;
  enum?: { value: string; title_ru: string }[];
}

export interface Resolved {
  key: string;
  value: unknown;
  origin: string;
  inherited: boolean;
}

export type Scope = 'system' | 'camera';

export function paramsOf(reply: unknown): Param[] {
  const list = (reply as { params?: Param[] | null } | null)?.params;
  return Array.isArray(list) ? list : [];
}

export function settingsMap(reply: unknown): Record<string, Resolved> {
  const list = (reply as { settings?: Resolved[] | null } | null)?.settings ?? [];
  const m: Record<string, Resolved> = {};
  for (const s of list) m[s.key] = s;
  return m;
}

const NUMERIC = new Set(['int', 'duration', 'float']);

// What a typed entry sends: a number for numeric kinds (nothing when it is
// not one), true or false for switches, the text otherwise.
export function parseEntry(kind: string, text: string): { value: unknown } | { error: string } {
  if (NUMERIC.has(kind)) {
    const t = text.trim();
    const n = Number(t);
    if (t === '' || !Number.isFinite(n)) return { error: 'Введите число' };
    return { value: n };
  }
  if (kind === 'bool') return { value: text === 'true' };
  return { value: text };
}

export function originText(origin: string, inherited: boolean, scope: Scope): string {
  if (origin === 'system') {
    if (scope === 'camera') return 'Унаследовано от системы';
    return inherited ? 'Значение по умолчанию' : 'Задано для системы';
  }
  if (origin.startsWith('camera')) return 'Задано на этой камере';
  return `задано: ${origin}`;
}

export function boundsText(p: Param): string {
  if (p.min === undefined || p.max === undefined) return '';
  return `допустимо ${p.min}…${p.max}${p.unit ? ` ${p.unit}` : ''}`;
}

// The value as the text field shows it.
export function shownValue(v: unknown): string {
  if (v === undefined || v === null) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// "сутки" for one, "суток" otherwise.
export function dayWord(n: number): string {
  return n === 1 ? 'сутки' : 'суток';
}

export function sizeText(gb: number): string {
  return gb >= 1000 ? `${(gb / 1000).toFixed(1)} ТБ` : `${Math.round(gb)} ГБ`;
}

export interface Forecast {
  need_gb?: number;
  gb_per_day?: number;
  free_gb?: number;
  enough?: boolean;
}

export interface Verdict {
  enough: boolean;
  head: string;
  line: string;
  // Days the free space lasts (whole), when it is not enough.
  lasts: number;
  shortfall: string;
}

export function verdict(f: Forecast, retentionDays: number): Verdict {
  const perDay = f.gb_per_day ?? 0;
  const free = f.free_gb ?? 0;
  const need = f.need_gb ?? 0;
  const enough = f.enough !== false;
  const line = `${perDay.toFixed(1)} ГБ в сутки · нужно ${sizeText(need)} · свободно ${sizeText(free)}`;
  if (enough) {
    return { enough, head: `Места хватает на ${retentionDays} ${dayWord(retentionDays)}`, line, lasts: 0, shortfall: '' };
  }
  const days = perDay > 0 ? free / perDay : 0;
  const lasts = Math.floor(days);
  const head = days < 1 ? 'Места хватит примерно на неполные сутки' : `Места хватит примерно на ${lasts} ${dayWord(lasts)}`;
  return { enough, head, line, lasts, shortfall: `не хватает ${sizeText(Math.max(0, need - free))}` };
}
