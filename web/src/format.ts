// Russian forms of dates, times, states and counts, in the browser's zone.

const two = (n: number) => String(n).padStart(2, '0');

export function formatDate(d: Date): string {
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}

export function formatTime(d: Date, seconds = true): string {
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  return seconds ? `${hm}:${two(d.getSeconds())}` : hm;
}

export function formatDateTime(d: Date, seconds = true): string {
  return `${formatDate(d)}, ${formatTime(d, seconds)}`;
}

const STATES: Record<string, string> = {
  streaming: 'в эфире',
  connecting: 'подключение',
  reconnecting: 'нет связи',
  idle: 'не запущена',
};

export function stateWord(state: string): string {
  return STATES[state] ?? state;
}

// 1 камера, 3 камеры, 11 камер, 21 камера.
export function plural(n: number, one: string, few: string, many: string): string {
  const m10 = Math.abs(n) % 10;
  const m100 = Math.abs(n) % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

export const MB = 1048576;
