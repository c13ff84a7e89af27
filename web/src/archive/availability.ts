// Recorded and audio spans of the shown cameras around the timeline window.

import { ApiClient } from '../api';
import { isoMs, msOf } from './time';

export interface Spans {
  spans: [number, number][];
  audio: [number, number][];
}

function read(list: unknown): [number, number][] {
  if (!Array.isArray(list)) return [];
  const out: [number, number][] = [];
  for (const r of list as { start?: unknown; end?: unknown }[]) {
    const s = msOf(typeof r?.start === 'string' ? r.start : null);
    const e = msOf(typeof r?.end === 'string' ? r.end : null);
    if (Number.isFinite(s) && Number.isFinite(e) && e >= s) out.push([s, e]);
  }
  return out;
}

type Fetch = (camera: string, from: string, to: string, s: AbortSignal) => Promise<unknown>;

export class AvailabilityLoader {
  private key = '';
  private range: [number, number] | null = null;
  private inFlight = false;
  private failedAt = -1e12;
  private failedRange: [number, number] | null = null;
  private lastFailed = false;
  private ac: AbortController | null = null;
  private timer: ReturnType<typeof setInterval>;
  private last: { cameras: string[]; centre: number; windowMs: number } | null = null;

  constructor(
    private onSpans: (camera: string, s: Spans) => void,
    private onNote: (note: string) => void,
    private fetchOne: Fetch = (c, f, t, s) => ApiClient.availability(c, f, t, s),
    private now: () => number = () => Date.now(),
  ) {
    this.timer = setInterval(() => this.refresh(), 20000);
  }

  close(): void {
    clearInterval(this.timer);
    this.ac?.abort();
  }

  want(cameras: string[], centre: number, windowMs: number): void {
    this.last = { cameras, centre, windowMs };
    if (cameras.length === 0) return;
    const key = `${cameras.join(',')}|${windowMs}`;
    const inside = this.range && centre - windowMs / 2 >= this.range[0] && centre + windowMs / 2 <= this.range[1];
    if (key === this.key && inside) return;
    const range: [number, number] = [centre - windowMs, centre + windowMs];
    if (
      this.failedRange &&
      key === this.key &&
      this.failedRange[0] === range[0] &&
      this.failedRange[1] === range[1] &&
      this.now() - this.failedAt < 5000
    ) {
      return;
    }
    this.load(key, cameras, range);
  }

  private refresh(): void {
    const l = this.last;
    if (!l || !this.range || this.inFlight) return;
    if (this.lastFailed || this.range[1] >= this.now()) this.load(this.key, l.cameras, this.range);
  }

  private load(key: string, cameras: string[], range: [number, number]): void {
    this.ac?.abort();
    const ac = new AbortController();
    this.ac = ac;
    this.key = key;
    this.range = range;
    this.inFlight = true;
    let timedOut = false;
    const limit = setTimeout(() => {
      timedOut = true;
      ac.abort();
    }, 10000);
    const from = isoMs(range[0]);
    const to = isoMs(range[1]);
    void Promise.allSettled(
      cameras.map(async (c) => {
        const r = (await this.fetchOne(c, from, to, ac.signal)) as { spans?: unknown; audio?: unknown };
        if (this.ac === ac) this.onSpans(c, { spans: read(r.spans), audio: read(r.audio) });
      }),
    ).then((results) => {
      clearTimeout(limit);
      if (this.ac !== ac) return;
      this.inFlight = false;
      const failed = timedOut || results.some((r) => r.status === 'rejected');
      this.lastFailed = failed;
      if (failed) {
        this.failedAt = this.now();
        this.failedRange = range;
        this.range = null;
        this.onNote('Не удалось обновить шкалу архива.');
      } else {
        this.failedRange = null;
        this.onNote('');
      }
    });
  }
}
