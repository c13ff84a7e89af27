import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveSocket, type SocketLike } from '../../src/livesocket';

class FakeSocket implements SocketLike {
  readyState = 0;
  binaryType = 'blob';
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  closed = false;
  constructor(readonly url: string) {}
  send(d: string) {
    this.sent.push(JSON.parse(d));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  opened() {
    this.readyState = 1;
    this.onopen?.({});
  }
  dropped() {
    this.readyState = 3;
    this.onclose?.({});
  }
  message(type: number, id: number, payload: number[]) {
    this.onmessage?.({ data: new Uint8Array([type, 0, id & 255, id >> 8, ...payload]).buffer });
  }
}

let sockets: FakeSocket[];
const make = () =>
  new LiveSocket(
    (u) => {
      const s = new FakeSocket(u);
      sockets.push(s);
      return s;
    },
    () => 'ws://host/stream/web',
  );
const sink = () => ({ init: vi.fn(), fragment: vi.fn() });

beforeEach(() => {
  sockets = [];
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('LiveSocket', () => {
  it('subscribes on open, routes by id and type, unsubscribes once', () => {
    const ls = make();
    const a = sink();
    const b = sink();
    const endA = ls.subscribe('camA', a);
    ls.subscribe('camB', b, 'sub');
    expect(sockets).toHaveLength(1);
    expect(sockets[0].binaryType).toBe('arraybuffer');
    sockets[0].opened();
    expect(sockets[0].sent).toEqual([
      { cmd: 'subscribe', stream_id: 1, camera: 'camA', quality: 'main' },
      { cmd: 'subscribe', stream_id: 2, camera: 'camB', quality: 'sub' },
    ]);
    sockets[0].message(1, 2, [9]);
    sockets[0].message(2, 1, [7, 8]);
    sockets[0].message(5, 1, [1]);
    sockets[0].message(2, 99, [1]);
    sockets[0].onmessage?.({ data: new Uint8Array([2, 0, 1]).buffer });
    expect(b.init).toHaveBeenCalledWith(new Uint8Array([9]));
    expect(a.fragment).toHaveBeenCalledTimes(1);
    expect(a.fragment.mock.calls[0][0]).toEqual(new Uint8Array([7, 8]));
    endA();
    endA();
    expect(sockets[0].sent.slice(2)).toEqual([{ cmd: 'unsubscribe', stream_id: 1 }]);
  });

  it('hands out ids skipping those in use and wrapping past 65535', () => {
    const ls = make();
    const ends: (() => void)[] = [];
    const shared = { init: () => {}, fragment: () => {} };
    for (let i = 0; i < 65535; i++) ends.push(ls.subscribe('c', shared));
    expect(() => ls.subscribe('c', sink())).toThrow('Слишком много подписок видео');
    ends[4](); // id 5 free
    sockets[0].opened();
    const s = sockets[0];
    s.sent = [];
    ls.subscribe('late', sink());
    expect(s.sent).toEqual([{ cmd: 'subscribe', stream_id: 5, camera: 'late', quality: 'main' }]);
  }, 30000);

  it('reconnects after a drop and resubscribes everything', () => {
    const ls = make();
    ls.subscribe('a', sink());
    sockets[0].opened();
    sockets[0].dropped();
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1500);
    expect(sockets).toHaveLength(2);
    sockets[1].opened();
    expect(sockets[1].sent).toEqual([{ cmd: 'subscribe', stream_id: 1, camera: 'a', quality: 'main' }]);
  });

  it('ignores a stale socket and starts fresh after the last one left', () => {
    const ls = make();
    const end = ls.subscribe('a', sink());
    end();
    // Within the 3 s grace a new first subscription closes the old socket.
    const s2 = sink();
    ls.subscribe('b', s2);
    expect(sockets[0].closed).toBe(true);
    expect(sockets).toHaveLength(2);
    sockets[0].opened(); // late open of the stale one
    sockets[0].message(1, 2, [1]);
    expect(s2.init).not.toHaveBeenCalled();
    ls.reset();
    expect(sockets[1].closed).toBe(true);
    vi.advanceTimersByTime(5000);
    expect(sockets).toHaveLength(2);
  });

  it('closes the socket 3 s after the last subscription ends', () => {
    const ls = make();
    const end = ls.subscribe('a', sink());
    sockets[0].opened();
    end();
    vi.advanceTimersByTime(2999);
    expect(sockets[0].closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(sockets[0].closed).toBe(true);
  });
});
