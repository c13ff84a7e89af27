// Rules of the cameras page and the camera dialog.

// The password of a stream address never reaches the page: the part
// between the user name and the at sign becomes "•••".
export function maskUri(uri: string): string {
  const scheme = uri.indexOf('://');
  if (scheme < 0) return uri;
  const start = scheme + 3;
  let end = uri.slice(start).search(/[/?#]/);
  end = end < 0 ? uri.length : start + end;
  const at = uri.lastIndexOf('@', end - 1);
  if (at < start) return uri;
  const colon = uri.indexOf(':', start);
  if (colon < 0 || colon > at) return uri;
  return `${uri.slice(0, colon + 1)}•••${uri.slice(at)}`;
}

// The user name of a stream address, if it carries one.
export function uriUser(uri: string): string {
  const m = /^[a-z][a-z0-9+.-]*:\/\/([^/?#@]*)@/i.exec(uri);
  if (!m) return '';
  const u = m[1].split(':')[0];
  try {
    return decodeURIComponent(u);
  } catch {
    return u;
  }
}

// The address sent: as typed when it has its own port or scheme, else
// with the port field's value.
export function addressWithPort(address: string, port: string): string {
  const a = address.trim();
  const p = port.trim();
  if (p === '' || a.includes('://') || a.includes(':')) return a;
  return `${a}:${p}`;
}

// The port an address names itself ("host:18900", "[::1]:18900",
// "rtsp://user:pass@host:18900/path"), or "" when it names none: the port
// field then shows this one, since the address is sent as typed.
export function ownPort(address: string): string {
  let a = address.trim();
  const scheme = /^[a-z][a-z0-9+.-]*:\/\//i.exec(a);
  if (scheme) {
    a = a.slice(scheme[0].length);
    a = a.split(/[/?#]/, 1)[0];
    a = a.slice(a.lastIndexOf('@') + 1);
  }
  const m = /^(\[[^\]]*\]|[^:[\]]+):(\d{1,5})$/.exec(a);
  return m ? m[2] : '';
}

// A stored host "name:554" splits into address and port.
export function splitHost(host: string): { address: string; port: string } {
  const m = /^(.*):(\d{1,5})$/.exec(host);
  if (!m || m[1] === '' || m[1].includes(':')) return { address: host, port: '' };
  return { address: m[1], port: m[2] };
}

export function digitsOnly(s: string): string {
  return s.replace(/\D/g, '');
}

export interface Stream {
  role: string;
  uri: string;
  width?: number;
  height?: number;
  fps?: number;
  bitrate_kbps?: number;
  source?: string;
}

// The stream of role "main", else the first; and the "sub" one.
export function pickStreams(streams: Stream[]): { main?: Stream; sub?: Stream } {
  return { main: streams.find((s) => s.role === 'main') ?? streams[0], sub: streams.find((s) => s.role === 'sub') };
}

// Without any found stream: the first attempted address, else rtsp:// and the address.
export function fallbackMain(attempts: { uri: string }[], address: string): string {
  if (attempts.length > 0 && attempts[0].uri) return attempts[0].uri;
  return address.includes('://') ? address : `rtsp://${address}`;
}

export const MAX_CELLS = 4096;

export function validMaskSize(cols: unknown, rows: unknown): boolean {
  return (
    typeof cols === 'number' &&
    typeof rows === 'number' &&
    Number.isInteger(cols) &&
    Number.isInteger(rows) &&
    cols > 0 &&
    rows > 0 &&
    cols * rows <= MAX_CELLS
  );
}

// Cell k (row-major from the top left) is bit k mod 8, from the least
// significant, of byte k div 8. Bytes past the text's end read as clear.
export function decodeMask(b64: string, cells: number): boolean[] {
  const out = new Array<boolean>(cells).fill(false);
  if (!b64) return out;
  let bin = '';
  try {
    bin = atob(b64);
  } catch {
    return out;
  }
  for (let k = 0; k < cells; k++) {
    const byte = k >> 3;
    if (byte < bin.length && (bin.charCodeAt(byte) >> (k & 7)) & 1) out[k] = true;
  }
  return out;
}

// An empty text when no cell is set.
export function encodeMask(cells: boolean[]): string {
  if (!cells.some(Boolean)) return '';
  const bytes = new Uint8Array(Math.ceil(cells.length / 8));
  cells.forEach((on, k) => {
    if (on) bytes[k >> 3] |= 1 << (k & 7);
  });
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

// "Принимает" while streaming, the state word while running, else stopped.
export function stateChip(running: boolean, state: string, word: (s: string) => string): { text: string; tone: string } {
  if (running && state === 'streaming') return { text: 'Принимает', tone: 'good' };
  if (running) return { text: word(state), tone: 'warn' };
  return { text: 'Остановлена', tone: '' };
}

// Only the members that differ from the stored ones.
export function changedMembers(stored: Record<string, unknown>, edited: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(edited)) if (stored[k] !== v) out[k] = v;
  return out;
}
