import { describe, expect, it, vi } from 'vitest';
import { Poller } from '../../src/poller';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const p = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { p, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('Poller', () => {
  it('keeps one request in flight', async () => {
    const d = deferred<number>();
    const fn = vi.fn(() => d.p);
    const got: number[] = [];
    const p = new Poller(fn, (v) => got.push(v));
    p.poll();
    p.poll();
    expect(fn).toHaveBeenCalledTimes(1);
    d.resolve(1);
    await tick();
    expect(got).toEqual([1]);
  });

  it('refresh drops the stale result and asks again', async () => {
    const ds = [deferred<number>(), deferred<number>()];
    let i = 0;
    const got: number[] = [];
    const p = new Poller(() => ds[i++].p, (v) => got.push(v));
    p.poll();
    p.refresh();
    ds[0].resolve(1);
    await tick();
    expect(i).toBe(2);
    ds[1].resolve(2);
    await tick();
    expect(got).toEqual([2]);
  });

  it('close aborts and drops later results and failures', async () => {
    const d = deferred<number>();
    let signal!: AbortSignal;
    const accept = vi.fn();
    const reject = vi.fn();
    const p = new Poller(
      (s) => {
        signal = s;
        return d.p;
      },
      accept,
      reject,
    );
    p.poll();
    p.close();
    expect(signal.aborted).toBe(true);
    d.reject(new Error('x'));
    await tick();
    p.poll();
    expect(accept).not.toHaveBeenCalled();
    expect(reject).not.toHaveBeenCalled();
  });

  it('a hung request fails after its limit and polling goes on', async () => {
    vi.useFakeTimers();
    try {
      let calls = 0;
      const reject = vi.fn();
      const p = new Poller(
        (s) =>
          new Promise<number>((_r, j) => {
            calls++;
            s.addEventListener('abort', () => j(new Error('aborted')));
          }),
        () => {},
        reject,
        20000,
      );
      p.poll();
      await vi.advanceTimersByTimeAsync(20001);
      expect(reject).toHaveBeenCalledTimes(1);
      p.poll();
      expect(calls).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
