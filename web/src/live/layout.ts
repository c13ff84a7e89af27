// The live grid and the cells of each grid size, kept in browser storage per
// user and followed by a copy on the server.
import { readPref, writePref } from '../storage';

export type Cells = (string | null)[];
export interface Grid {
  cols: number;
  rows: number;
}

export const GRID_KEY = 'korvanta.grid';
export const CELLS_KEY = 'korvanta.cells';
export const LAYOUT_PREFIX = 'korvanta.layout.v1.';
export const MAX_CELLS = 100;
export const SAVE_DELAY_MS = 1500;

const isSide = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 10;

export function readGrid(read: (k: string) => string | null = readPref): Grid {
  try {
    const raw = read(GRID_KEY);
    if (raw !== null) {
      const g = JSON.parse(raw) as Partial<Grid> | null;
      if (g && typeof g === 'object' && isSide(g.cols) && isSide(g.rows)) return { cols: g.cols, rows: g.rows };
    }
    const old = read(CELLS_KEY);
    const n = old === null ? 9 : Number(old);
    if (!Number.isInteger(n) || n < 1 || n > MAX_CELLS) return { cols: 3, rows: 3 };
    const cols = Math.ceil(Math.sqrt(n));
    return { cols, rows: Math.ceil(n / cols) };
  } catch {
    return { cols: 3, rows: 3 };
  }
}

export const sizeKey = (g: Grid) => `${g.cols}x${g.rows}`;

function validCells(v: unknown): Cells | null {
  if (!Array.isArray(v) || v.length > MAX_CELLS) return null;
  const out: Cells = [];
  for (const c of v) {
    if (typeof c === 'string') out.push(c);
    else if (c === null || c === undefined) out.push(null);
    else return null;
  }
  return out;
}

// Stored layouts as read: bad keys and bad lists are dropped one by one.
export function parseLayouts(raw: string | null): Record<string, Cells> {
  const out: Record<string, Cells> = {};
  if (raw === null) return out;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v) || Object.getPrototypeOf(v) !== Object.prototype) return out;
  for (const [k, list] of Object.entries(v as Record<string, unknown>)) {
    if (!/^\d+(x\d+)?$/.test(k)) continue;
    const cells = validCells(list);
    if (cells) out[k] = cells;
  }
  return out;
}

// Cut or padded to the grid, each camera once.
function shaped(cells: Cells, n: number): Cells {
  const seen = new Set<string>();
  const out: Cells = [];
  for (let i = 0; i < n; i++) {
    const c = cells[i] ?? null;
    if (c !== null && !seen.has(c)) {
      seen.add(c);
      out.push(c);
    } else out.push(null);
  }
  return out;
}

export interface LayoutApi {
  layout: (s?: AbortSignal) => Promise<unknown>;
  saveLayout: (body: { cols: number; rows: number; cells: Cells }) => Promise<unknown>;
}

export interface LayoutOptions {
  grid: Grid;
  setGrid: (g: Grid) => void;
  canSave: boolean;
  userId: string;
  // The ids of the cameras the user may place.
  known: () => Set<string>;
  api: LayoutApi;
  read?: (k: string) => string | null;
  write?: (k: string, v: string) => void;
}

export class LayoutStore {
  revision = 0;
  grid: Grid;
  // Told after every change of the grid or the cells.
  onChange: () => void = () => {};
  private layouts: Record<string, Cells>;
  private readonly o: LayoutOptions;
  private readonly read: (k: string) => string | null;
  private readonly write: (k: string, v: string) => void;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(o: LayoutOptions) {
    this.o = o;
    this.grid = o.grid;
    this.read = o.read ?? readPref;
    this.write = o.write ?? writePref;
    this.layouts = parseLayouts(this.read(this.key));
  }

  get key(): string {
    return LAYOUT_PREFIX + this.o.userId;
  }

  current(): Cells {
    const n = this.grid.cols * this.grid.rows;
    const own = this.layouts[sizeKey(this.grid)];
    return shaped(own ?? this.layouts[String(n)] ?? [], n);
  }

  place(index: number, camera: string | null): void {
    const cells = this.current();
    if (!Number.isInteger(index) || index < 0 || index >= cells.length) return;
    if (camera !== null) for (let i = 0; i < cells.length; i++) if (cells[i] === camera) cells[i] = null;
    cells[index] = camera;
    this.changed(cells);
  }

  move(camera: string, index: number): void {
    const cells = this.current();
    if (!Number.isInteger(index) || index < 0 || index >= cells.length) return;
    const from = cells.indexOf(camera);
    if (from === index) return;
    const previous = cells[index];
    cells[index] = camera;
    if (from >= 0) cells[from] = previous;
    this.changed(cells);
  }

  fill(ids: string[]): void {
    this.changed(shaped(ids, this.grid.cols * this.grid.rows));
  }

  clear(): void {
    this.changed(shaped([], this.grid.cols * this.grid.rows));
  }

  resize(g: Grid): void {
    if (!isSide(g.cols) || !isSide(g.rows)) return;
    if (g.cols === this.grid.cols && g.rows === this.grid.rows) return;
    this.setGrid(g);
    this.revision++;
    this.scheduleSave();
    this.onChange();
  }

  // Returns whether the view was taken.
  apply(cols: unknown, rows: unknown, cells: unknown, fromDefault: boolean): boolean {
    if (fromDefault && this.revision !== 0) return false;
    const taken = this.checked(cols, rows, cells);
    if (!taken) return false;
    this.setGrid(taken.grid);
    this.revision++;
    this.changed(taken.cells, false);
    return true;
  }

  prune(known: Set<string>): void {
    let touched = false;
    for (const [k, list] of Object.entries(this.layouts)) {
      const next = list.map((c) => (c !== null && !known.has(c) ? null : c));
      if (next.some((c, i) => c !== list[i])) {
        this.layouts[k] = next;
        touched = true;
      }
    }
    if (touched) {
      this.store();
      this.onChange();
    }
  }

  // The server's copy replaces the local one only while nothing was changed
  // here since the page started.
  async loadServer(signal?: AbortSignal): Promise<void> {
    const before = this.revision;
    let r: unknown;
    try {
      r = await this.o.api.layout(signal);
    } catch {
      return;
    }
    if (this.closed || before !== 0 || this.revision !== 0) return;
    const reply = r as { saved?: unknown; layout?: { cols?: unknown; rows?: unknown; cells?: unknown } } | null;
    if (!reply || reply.saved !== true || !reply.layout) return;
    const taken = this.checked(reply.layout.cols, reply.layout.rows, reply.layout.cells ?? []);
    if (!taken) return;
    this.setGrid(taken.grid);
    this.layouts[sizeKey(taken.grid)] = taken.cells;
    this.store();
    this.onChange();
  }

  // Another tab changed the stored layouts.
  onStorage(key: string | null): void {
    if (key !== this.key) return;
    this.layouts = parseLayouts(this.read(this.key));
    this.revision++;
    this.onChange();
  }

  close(): void {
    this.closed = true;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private checked(cols: unknown, rows: unknown, cells: unknown): { grid: Grid; cells: Cells } | null {
    if (!isSide(cols) || !isSide(rows)) return null;
    const list = validCells(cells);
    if (!list) return null;
    const known = this.o.known();
    const grid = { cols, rows };
    return { grid, cells: shaped(list.map((c) => (c !== null && known.has(c) ? c : null)), cols * rows) };
  }

  private setGrid(g: Grid): void {
    this.grid = g;
    this.write(GRID_KEY, JSON.stringify(g));
    this.o.setGrid(g);
  }

  private changed(cells: Cells, raise = true): void {
    this.layouts[sizeKey(this.grid)] = cells;
    if (raise) this.revision++;
    this.store();
    this.scheduleSave();
    this.onChange();
  }

  private store(): void {
    this.write(this.key, JSON.stringify(this.layouts));
  }

  private scheduleSave(): void {
    if (!this.o.canSave || this.revision === 0 || this.closed) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      const body = { cols: this.grid.cols, rows: this.grid.rows, cells: this.current() };
      this.o.api.saveLayout(body).catch(() => {});
    }, SAVE_DELAY_MS);
  }
}

// A side entry: not a number or below 1 keeps the old value, above 10 is 10.
export function sideEntry(text: string, old: number): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || n < 1) return old;
  return Math.min(10, Math.round(n));
}

// A stored cell plays before the first camera list arrives; the list then
// keeps or empties it.
