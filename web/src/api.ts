// Request helper and API client: every call is same-origin JSON; the session
// lives only in the HttpOnly cookie the browser attaches.

export class ApiError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let generation = 0;
let signOutHook: (() => void) | null = null;

// Raised whenever the signed-in account changes; requests started before end
// in a silent abort.
export function accountGeneration(): number {
  return generation;
}
export function raiseAccountGeneration(): void {
  generation++;
}
export function setSignOutHook(hook: (() => void) | null): void {
  signOutHook = hook;
}

function accountChanged(): Error {
  const e = new Error('Account changed');
  e.name = 'AbortError';
  return e;
}

export function isAccountChange(e: unknown): boolean {
  return e instanceof Error && e.name === 'AbortError';
}

function errorText(body: unknown, res: Response): string {
  if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
    return (body as { error: string }).error;
  }
  return `${res.status} ${res.statusText}`.trim();
}

export async function requestJson<T = unknown>(url: string, init: RequestInit = {}): Promise<T> {
  const gen = generation;
  const headers = new Headers({ 'Content-Type': 'application/json' });
  if (init.headers) {
    new Headers(init.headers).forEach((v, k) => {
      headers.set(k, v);
    });
  }
  const res = await fetch(url, { ...init, headers });
  const text = await res.text();
  if (init.signal?.aborted || gen !== generation) throw accountChanged();
  let body: unknown = {};
  if (text !== '') {
    try {
      body = JSON.parse(text);
    } catch {
      if (res.ok) throw new ApiError('Сервер вернул некорректный JSON', res.status);
      body = {};
    }
  }
  if (!res.ok) {
    if (res.status === 401 && signOutHook) signOutHook();
    throw new ApiError(errorText(body, res), res.status);
  }
  return body as T;
}

// The backup is a file: no JSON header, a blob and its name.
export async function fetchBackup(): Promise<{ blob: Blob; name: string }> {
  const gen = generation;
  const res = await fetch('/api/v1/system/backup');
  if (!res.ok) {
    const text = await res.text();
    if (gen !== generation) throw accountChanged();
    if (res.status === 401 && signOutHook) signOutHook();
    let body: unknown = {};
    try {
      body = JSON.parse(text);
    } catch {
      body = {};
    }
    throw new ApiError(errorText(body, res), res.status);
  }
  const blob = await res.blob();
  if (gen !== generation) throw accountChanged();
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename="([^"]*)"/.exec(cd);
  return { blob, name: m ? m[1] : 'korvanta.json' };
}

export interface CameraRights {
  configure?: boolean;
  live?: boolean;
  archive?: boolean;
  export?: boolean;
  ptz?: boolean;
}

export interface User {
  id: string;
  username: string;
  full_name: string;
  enabled: boolean;
  roles: string[];
  permissions: Record<string, boolean>;
  all_cameras: boolean;
  cameras: Record<string, CameraRights>;
}

export interface CameraView {
  id: string;
  name: string;
  host: string;
  enabled: boolean;
  state: string;
  running: boolean;
  frames: number;
  keyframes: number;
  fps: number;
  kbps: number;
  reconnects: number;
  pts_jumps: number;
  subscribers: number;
  segments: number;
  ptz: boolean;
  pool_id: string;
  has_sub: boolean;
}

type Json = Record<string, unknown>;
const enc = encodeURIComponent;

function query(params: Record<string, string | number | boolean | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === '') continue;
    parts.push(`${enc(k)}=${enc(String(v))}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

function get<T = Json>(url: string, signal?: AbortSignal): Promise<T> {
  return requestJson<T>(url, { signal });
}
function send<T = Json>(method: string, url: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  return requestJson<T>(url, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
}

const V = '/api/v1';

export const ApiClient = {
  info: (s?: AbortSignal) => get(`${V}/system/info`, s),
  backup: fetchBackup,
  restore: (text: string) => requestJson<Json>(`${V}/system/restore`, { method: 'POST', body: text }),
  updateState: (s?: AbortSignal) => get(`${V}/system/update`, s),
  checkUpdate: () => send('POST', `${V}/system/update/check`),
  downloadUpdate: () => send('POST', `${V}/system/update/download`),
  applyUpdate: () => send('POST', `${V}/system/update/apply`),
  status: (s?: AbortSignal) => get(`${V}/system/status`, s),
  params: (s?: AbortSignal) => get(`${V}/system/params`, s),
  settings: (camera?: string, s?: AbortSignal) => get(`${V}/settings${query({ camera })}`, s),
  setSetting: (body: { scope: string; id?: string; key: string; value?: string; clear?: boolean }) =>
    send('PUT', `${V}/settings`, body),
  applySettingsTo: (id: string, cameras: string[]) => send('POST', `${V}/cameras/${enc(id)}/apply-to`, { cameras }),
  audioLevels: (s?: AbortSignal) => get(`${V}/audio/levels`, s),

  me: (s?: AbortSignal) => get<{ user: User; permissions: { key: string; title: string }[] }>(`${V}/auth/me`, s),
  login: (username: string, password: string) =>
    send<{ user: User; expires_at: string }>('POST', `${V}/auth/login`, { username, password }),
  logout: () => send('POST', `${V}/auth/logout`),
  changePassword: (old: string, next: string) => send('POST', `${V}/auth/password`, { old, new: next }),

  users: (s?: AbortSignal) => get(`${V}/users`, s),
  createUser: (body: { username: string; full_name: string; password: string; role_id: string }) =>
    send('POST', `${V}/users`, body),
  deleteUser: (id: string) => send('DELETE', `${V}/users/${enc(id)}`),
  resetUserPassword: (id: string, next: string) => send('PUT', `${V}/users/${enc(id)}/password`, { new: next }),
  permissions: (s?: AbortSignal) => get(`${V}/permissions`, s),
  saveRole: (role: { id?: string; name: string; permissions: Record<string, boolean> }) =>
    role.id
      ? send('PUT', `${V}/roles/${enc(role.id)}`, { name: role.name, permissions: role.permissions })
      : send('POST', `${V}/roles`, { name: role.name, permissions: role.permissions }),
  deleteRole: (id: string) => send('DELETE', `${V}/roles/${enc(id)}`),
  audit: (from: string, to: string, s?: AbortSignal) => get(`${V}/audit${query({ from, to })}`, s),
  userCameras: (id: string, s?: AbortSignal) => get(`${V}/users/${enc(id)}/cameras`, s),
  setUserAccess: (id: string, body: { roles: string[]; all_cameras: boolean; cameras: unknown[] }) =>
    send('PUT', `${V}/users/${enc(id)}/access`, body),

  layout: (s?: AbortSignal) => get(`${V}/layout`, s),
  saveLayout: (body: { cols: number; rows: number; cells: unknown[] }) => send('PUT', `${V}/layout`, body),
  views: (s?: AbortSignal) => get(`${V}/views`, s),
  saveView: (view: Json & { id?: string }) =>
    view.id ? send('PUT', `${V}/views/${enc(view.id)}`, view) : send('POST', `${V}/views`, view),
  deleteView: (id: string) => send('DELETE', `${V}/views/${enc(id)}`),
  defaultView: (id: string) => send('PUT', `${V}/views/${enc(id)}/default`),

  tours: (camera: string, s?: AbortSignal) => get(`${V}/cameras/${enc(camera)}/tours`, s),
  saveTour: (camera: string, tour: Json & { id?: string }) =>
    tour.id
      ? send('PUT', `${V}/cameras/${enc(camera)}/tours/${enc(tour.id)}`, tour)
      : send('POST', `${V}/cameras/${enc(camera)}/tours`, tour),
  deleteTour: (camera: string, tour: string) => send('DELETE', `${V}/cameras/${enc(camera)}/tours/${enc(tour)}`),
  runTour: (camera: string, tour: string, run: boolean) =>
    send('POST', `${V}/cameras/${enc(camera)}/tours/${enc(tour)}/run`, { run }),

  reactions: (s?: AbortSignal) => get(`${V}/reactions`, s),
  saveReaction: (rule: Json & { id?: string }) =>
    rule.id ? send('PUT', `${V}/reactions/${enc(rule.id)}`, rule) : send('POST', `${V}/reactions`, rule),
  deleteReaction: (id: string) => send('DELETE', `${V}/reactions/${enc(id)}`),
  testReaction: (id: string) => send('POST', `${V}/reactions/${enc(id)}/test`),

  schedules: (s?: AbortSignal) => get(`${V}/schedules`, s),
  saveSchedule: (body: { id?: string; name: string; grid: string }) => send('PUT', `${V}/schedules`, body),
  assignSchedule: (camera: string, schedule_id: string) =>
    send('PUT', `${V}/cameras/${enc(camera)}/schedule`, { schedule_id }),
  zones: (camera: string, s?: AbortSignal) => get(`${V}/cameras/${enc(camera)}/zones`, s),
  setZones: (camera: string, mask: string) => send('PUT', `${V}/cameras/${enc(camera)}/zones`, { mask }),

  pools: (s?: AbortSignal) => get(`${V}/storage/pools`, s),
  createPool: (body: { name: string; path: string; priority?: number }) => send('POST', `${V}/storage/pools`, body),
  updatePool: (id: string, body: { default?: boolean; priority?: number }) =>
    send('PUT', `${V}/storage/pools/${enc(id)}`, body),
  deletePool: (id: string) => send('DELETE', `${V}/storage/pools/${enc(id)}`),
  bindPool: (id: string) => send('POST', `${V}/storage/pools/${enc(id)}/bind`),
  setCameraPool: (camera: string, pool_id: string) => send('PUT', `${V}/cameras/${enc(camera)}/pool`, { pool_id }),
  forecast: (s?: AbortSignal) => get(`${V}/storage/forecast`, s),

  tls: (s?: AbortSignal) => get(`${V}/system/tls`, s),
  installCertificate: (certificate: string, key: string) =>
    send('PUT', `${V}/system/tls/certificate`, { certificate, key }),

  cameras: (s?: AbortSignal) => get<{ cameras: CameraView[] }>(`${V}/cameras`, s),
  camera: (id: string, s?: AbortSignal) => get(`${V}/cameras/${enc(id)}`, s),
  addCamera: (body: { name: string; host: string; main: string; sub?: string; ptz?: boolean; onvif_xaddr?: string }) =>
    send('POST', `${V}/cameras`, body),
  updateCamera: (id: string, changed: Json) => send('PUT', `${V}/cameras/${enc(id)}`, changed),
  deleteCamera: (id: string) => send('DELETE', `${V}/cameras/${enc(id)}`),

  startScan: (body: Json) => send('POST', `${V}/discovery/scan`, body),
  scanStatus: (id: string, s?: AbortSignal) => get(`${V}/discovery/scan/${enc(id)}`, s),
  resolve: (body: Json) => send('POST', `${V}/discovery/resolve`, body),
  connectProbe: (body: Json) => send('POST', `${V}/discovery/connect`, body),
  connectCamera: (id: string, body: Json) => send('PUT', `${V}/cameras/${enc(id)}/connection`, body),

  quality: (id: string, s?: AbortSignal) => get(`${V}/cameras/${enc(id)}/quality`, s),
  setQuality: (id: string, body: Json) => send('PUT', `${V}/cameras/${enc(id)}/quality`, body),
  ptzMove: (id: string, pan: number, tilt: number, zoom: number) =>
    send('POST', `${V}/cameras/${enc(id)}/ptz`, { action: 'move', pan, tilt, zoom }),
  ptzStop: (id: string) => send('POST', `${V}/cameras/${enc(id)}/ptz`, { action: 'stop' }),
  ptzGoto: (id: string, preset: string) => send('POST', `${V}/cameras/${enc(id)}/ptz`, { action: 'goto', preset }),
  ptzSavePreset: (id: string, name: string) => send('POST', `${V}/cameras/${enc(id)}/ptz`, { action: 'save', name }),
  ptzPresets: (id: string, s?: AbortSignal) => get(`${V}/cameras/${enc(id)}/ptz/presets`, s),

  events: (
    q: { from: string; to: string; camera?: string; type?: string; severity?: string; unacked?: boolean; offset?: number; limit?: number },
    s?: AbortSignal,
  ) =>
    get(
      `${V}/events${query({
        from: q.from,
        to: q.to,
        camera: q.camera,
        type: q.type,
        severity: q.severity,
        unacked: q.unacked ? 1 : undefined,
        offset: q.offset,
        limit: q.limit,
      })}`,
      s,
    ),
  ackEvent: (id: number | string, ts: string, comment: string) => send('POST', `${V}/events/ack`, { id, ts, comment }),
  addNote: (camera: string, ts: string, text: string) => send('POST', `${V}/events`, { camera, ts, text }),

  segments: (camera: string, from: string, to: string, s?: AbortSignal) =>
    get(`${V}/archive/${enc(camera)}/segments${query({ from, to })}`, s),
  availability: (camera: string, from: string, to: string, s?: AbortSignal) =>
    get(`${V}/archive/${enc(camera)}/availability${query({ from, to })}`, s),
  latestArchive: (camera: string, s?: AbortSignal) => get(`${V}/archive/${enc(camera)}/latest`, s),
  protectArchive: (camera: string, from: string, to: string, prot: boolean) =>
    send('POST', `${V}/archive/${enc(camera)}/protect`, { from, to, protected: prot }),
  motionSearch: (camera: string, body: { from: string; to: string; x0?: number; y0?: number; x1?: number; y1?: number }) =>
    send('POST', `${V}/archive/${enc(camera)}/motion-search`, body),

  startExport: (camera: string, from: string, to: string) => send('POST', `${V}/archive/${enc(camera)}/export`, { from, to }),
  exports: (s?: AbortSignal) => get(`${V}/exports`, s),

  // Settings rows and sections: values keep their JSON kind (numbers, switches).
  putSetting: (body: { scope: string; id?: string; key: string; value?: unknown; clear?: boolean }) =>
    send('PUT', `${V}/settings`, body),
  cancelExport: (id: string) => send('POST', `${V}/exports/${enc(id)}/cancel`),
  deleteExport: (id: string) => send('DELETE', `${V}/exports/${enc(id)}`),
};
