// Weekly schedule grids: 7 days of slots, one mode code per slot.

// The stored grid at its full length; a missing cell counts as "-".
export function normalGrid(grid: string, slots: number): string {
  const n = 7 * slots;
  return grid.length >= n ? grid.slice(0, n) : grid + '-'.repeat(n - grid.length);
}

export function paint(grid: string, slots: number, day: number, from: number, to: number, code: string): string {
  const a = day * slots + Math.max(0, Math.min(from, to));
  const b = day * slots + Math.min(slots - 1, Math.max(from, to));
  return grid.slice(0, a) + code.repeat(b - a + 1) + grid.slice(b + 1);
}

export function slotTime(slot: number, slots: number): string {
  const m = Math.floor((slot * 1440) / slots);
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}
