// One play position and speed shared by every tile of the archive page.

export type ClockKind = 'seek' | 'transport' | 'tick';
export type SourceState = 'loading' | 'playing' | 'gap' | 'error';
export type ClockListener = (kind: ClockKind) => void;

export interface ClockSource {
  report(state: SourceState): void;
  remove(): void;
}

export interface ClockTimers {
  now(): number;
  frame(fn: () => void): number;
  cancel(id: number): void;
}

const browserTimers: ClockTimers = {
  now: () => performance.now(),
  frame: (fn) => requestAnimationFrame(fn),
  cancel: (id) => cancelAnimationFrame(id),
};

export class ArchiveClock {
  position: number;
  speed = 1;
  running = false;
  revision = 0;
  private sources = new Map<number, SourceState>();
  private nextSource = 1;
  private listeners = new Set<ClockListener>();
  private frameId: number | null = null;
  private last = 0;

  constructor(position: number, private timers: ClockTimers = browserTimers) {
    this.position = Number.isFinite(position) ? position : Date.now();
  }

  get buffering(): boolean {
    const states = [...this.sources.values()];
    if (states.length === 0) return false;
    if (states.every((s) => s === 'error')) return true;
    return states.includes('loading') && !states.includes('playing');
  }

  register(): ClockSource {
    const id = this.nextSource++;
    this.sources.set(id, 'loading');
    return {
      report: (state) => {
        if (this.sources.has(id)) this.sources.set(id, state);
      },
      remove: () => {
        this.sources.delete(id);
      },
    };
  }

  listen(fn: ClockListener): () => void {
    this.listeners.add(fn);
    fn('seek');
    return () => {
      this.listeners.delete(fn);
    };
  }

  seek(position: number): void {
    if (!Number.isFinite(position)) return;
    this.position = position;
    this.revision++;
    this.notify('seek');
  }

  setSpeed(speed: number): void {
    if (!Number.isFinite(speed)) return;
    this.speed = speed;
    this.notify('transport');
  }

  play(): void {
    this.running = true;
    this.notify('transport');
    if (this.frameId === null) {
      this.last = this.timers.now();
      this.frameId = this.timers.frame(() => this.step());
    }
  }

  pause(): void {
    this.running = false;
    if (this.frameId !== null) this.timers.cancel(this.frameId);
    this.frameId = null;
    this.notify('transport');
  }

  close(): void {
    if (this.frameId !== null) this.timers.cancel(this.frameId);
    this.frameId = null;
    this.running = false;
    this.listeners.clear();
  }

  private step(): void {
    this.frameId = null;
    if (!this.running) return;
    const now = this.timers.now();
    const elapsed = now - this.last;
    this.last = now;
    if (!this.buffering && elapsed > 0) this.position += elapsed * this.speed;
    this.notify('tick');
    if (this.running && this.frameId === null) this.frameId = this.timers.frame(() => this.step());
  }

  private notify(kind: ClockKind): void {
    for (const fn of [...this.listeners]) fn(kind);
  }
}
