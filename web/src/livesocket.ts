// The one live WebSocket of the page: any number of subscriptions share it,
// told apart by a 16-bit stream id.

export interface LiveSink {
  init: (payload: Uint8Array) => void;
  fragment: (payload: Uint8Array) => void;
}

export type Quality = 'main' | 'sub';

// What the client needs of a WebSocket; tests give a fake.
export interface SocketLike {
  readyState: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

const OPEN = 1;
const CONNECTING = 0;
const MAX_ID = 65535;

function defaultURL(): string {
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${window.location.host}/stream/web`;
}

export class LiveSocket {
  private socket: SocketLike | null = null;
  private readonly sinks = new Map<number, LiveSink>();
  private readonly cameras = new Map<number, string>();
  private readonly qualities = new Map<number, Quality>();
  private nextId = 1;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private readonly open: (url: string) => SocketLike;
  private readonly url: () => string;

  constructor(open: (url: string) => SocketLike = (u) => new WebSocket(u) as unknown as SocketLike, url: () => string = defaultURL) {
    this.open = open;
    this.url = url;
  }

  subscribe(camera: string, sink: LiveSink, quality: Quality = 'main'): () => void {
    if (this.sinks.size >= MAX_ID) throw new Error('Слишком много подписок видео');
    let id = this.nextId;
    while (id === 0 || this.sinks.has(id)) id = id >= MAX_ID ? 0 : id + 1;
    this.nextId = id >= MAX_ID ? 0 : id + 1;
    // The first subscription always gets a fresh socket.
    if (this.sinks.size === 0 && this.socket) {
      const old = this.socket;
      this.socket = null;
      old.close();
    }
    this.sinks.set(id, sink);
    this.cameras.set(id, camera);
    this.qualities.set(id, quality);
    this.ensure();
    if (this.socket && this.socket.readyState === OPEN) this.sendSubscribe(this.socket, id);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.sinks.delete(id);
      this.cameras.delete(id);
      this.qualities.delete(id);
      if (this.socket && this.socket.readyState === OPEN) {
        this.socket.send(JSON.stringify({ cmd: 'unsubscribe', stream_id: id }));
      }
      if (this.sinks.size === 0) {
        setTimeout(() => {
          if (this.sinks.size === 0 && this.socket) {
            const s = this.socket;
            this.socket = null;
            s.close();
          }
        }, 3000);
      }
    };
  }

  reset(): void {
    const s = this.socket;
    this.socket = null;
    this.sinks.clear();
    this.cameras.clear();
    this.qualities.clear();
    if (this.retry) {
      clearTimeout(this.retry);
      this.retry = null;
    }
    s?.close();
  }

  // Test hook: the current socket.
  get current(): SocketLike | null {
    return this.socket;
  }

  private sendSubscribe(s: SocketLike, id: number): void {
    s.send(JSON.stringify({ cmd: 'subscribe', stream_id: id, camera: this.cameras.get(id), quality: this.qualities.get(id) }));
  }

  private ensure(): void {
    if (this.sinks.size === 0) return;
    if (this.socket && (this.socket.readyState === OPEN || this.socket.readyState === CONNECTING)) return;
    const s = this.open(this.url());
    s.binaryType = 'arraybuffer';
    this.socket = s;
    s.onopen = () => {
      if (this.socket !== s) {
        s.close();
        return;
      }
      for (const id of this.sinks.keys()) this.sendSubscribe(s, id);
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      if (this.sinks.size > 0 && !this.retry) {
        this.retry = setTimeout(() => {
          this.retry = null;
          this.ensure();
        }, 1500);
      }
    };
    s.onmessage = (ev) => {
      if (this.socket !== s || !(ev.data instanceof ArrayBuffer)) return;
      const b = new Uint8Array(ev.data);
      if (b.length < 4) return;
      const id = b[2] | (b[3] << 8);
      const sink = this.sinks.get(id);
      if (!sink) return;
      const payload = b.subarray(4);
      if (b[0] === 1) sink.init(payload);
      else if (b[0] === 2) sink.fragment(payload);
    };
  }
}

// The page's one client; the account change resets it.
export const liveSocket = new LiveSocket();
