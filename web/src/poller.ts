// One request in flight per poller; results of stale, aborted or closed
// requests are dropped.
export class Poller<T> {
  private controller: AbortController | null = null;
  private stale = false;
  private again = false;
  private closed = false;
  private readonly fn: (signal: AbortSignal) => Promise<T>;
  private readonly accept: (v: T) => void;
  private readonly reject?: (e: unknown) => void;
  private readonly limitMs: number;

  // A request that has not settled after limitMs is aborted as a failure,
  // so one hung request cannot stop the polling.
  constructor(fn: (signal: AbortSignal) => Promise<T>, accept: (v: T) => void, reject?: (e: unknown) => void, limitMs = 20000) {
    this.fn = fn;
    this.accept = accept;
    this.reject = reject;
    this.limitMs = limitMs;
  }

  poll(): void {
    if (this.closed || this.controller) return;
    this.start();
  }

  refresh(): void {
    if (this.closed) return;
    if (this.controller) {
      this.stale = true;
      this.again = true;
      return;
    }
    this.start();
  }

  close(): void {
    this.closed = true;
    this.controller?.abort();
    this.controller = null;
  }

  get inFlight(): boolean {
    return this.controller !== null;
  }

  private start(): void {
    const c = new AbortController();
    this.controller = c;
    this.stale = false;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      c.abort();
    }, this.limitMs);
    const settle = (ok: boolean, v: unknown) => {
      clearTimeout(timer);
      if (this.controller !== c) return;
      this.controller = null;
      const drop = this.closed || this.stale || (c.signal.aborted && !timedOut);
      if (!drop) {
        if (ok) this.accept(v as T);
        else if (this.reject) this.reject(timedOut ? new Error('Сервер не ответил вовремя') : v);
      }
      if (this.again && !this.closed) {
        this.again = false;
        this.start();
      }
    };
    let p: Promise<T>;
    try {
      p = this.fn(c.signal);
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      (v) => settle(true, v),
      (e) => settle(false, e),
    );
  }
}

// Drives a poller from a timer: one poll at once, then one every period.
export function everyPeriod<T>(poller: Poller<T>, periodMs: number): () => void {
  poller.poll();
  const t = setInterval(() => poller.poll(), periodMs);
  return () => {
    clearInterval(t);
    poller.close();
  };
}
