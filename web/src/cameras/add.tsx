import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Dialog } from '../dialog';
import { addressWithPort, digitsOnly, fallbackMain, maskUri, ownPort, pickStreams, type Stream } from './model';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';
const text = (e: Event) => (e.target as HTMLInputElement).value;

interface Attempt {
  uri: string;
  ok: boolean;
  width?: number;
  height?: number;
  fps?: number;
  error?: string;
}
export interface ProbeResult {
  host?: string;
  vendor?: string;
  model?: string;
  firmware?: string;
  xaddr?: string;
  ptz?: boolean;
  streams?: Stream[] | null;
  attempts?: Attempt[] | null;
}

export function AddCameraDialog({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const [tab, setTab] = useState<'address' | 'scan'>('address');
  return (
    <Dialog
      wide
      title="Добавить камеру"
      onClose={onClose}
      foot={<button onClick={onClose}>Закрыть</button>}
    >
      <div class="row tabs">
        <button class={tab === 'address' ? 'tab current' : 'tab'} onClick={() => setTab('address')}>
          По адресу
        </button>
        <button class={tab === 'scan' ? 'tab current' : 'tab'} onClick={() => setTab('scan')}>
          Поиск в сети
        </button>
      </div>
      {tab === 'address' ? <ByAddress onAdded={onAdded} /> : <ByScan onAdded={onAdded} />}
    </Dialog>
  );
}

// The port field: the address's own port when it names one (shown, not
// editable, because the address goes out as typed), else the typed port
// over the RTSP default.
export function PortField({ address, port, onPort, disabled, onKeyDown }: {
  address: string;
  port: string;
  onPort: (p: string) => void;
  disabled?: boolean;
  onKeyDown?: (e: KeyboardEvent) => void;
}) {
  const own = ownPort(address);
  return (
    <input
      class="port"
      placeholder="554"
      value={own || port}
      disabled={disabled || own !== ''}
      title={own ? 'Порт указан в адресе' : undefined}
      onInput={(e) => onPort(digitsOnly((e.target as HTMLInputElement).value))}
      onKeyDown={onKeyDown}
    />
  );
}

export function AttemptList({ attempts, caption }: { attempts: Attempt[]; caption: string }) {
  return (
    <details class="attempts">
      <summary>
        {caption}
        {attempts.length}
      </summary>
      <ul>
        {attempts.map((a, i) => (
          <li key={i}>
            <span class={a.ok ? 'good-text' : 'bad-text'}>{a.ok ? 'видео' : 'нет'}</span> <span class="mono">{maskUri(a.uri)}</span>{' '}
            {a.ok ? (
              <>
                {a.width ?? 0}×{a.height ?? 0}
                {a.fps ? <> · {a.fps.toFixed(1)} к/с</> : null}
              </>
            ) : (
              a.error
            )}
          </li>
        ))}
      </ul>
    </details>
  );
}

function ByAddress({ onAdded }: { onAdded: () => void }) {
  const [name, setName] = useState('');
  const [address, setAddress] = useState('');
  const [port, setPort] = useState('');
  const [login, setLogin] = useState('');
  const [pass, setPass] = useState('');
  const [checking, setChecking] = useState(false);
  const [adding, setAdding] = useState(false);
  const [result, setResult] = useState<ProbeResult | null>(null);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const run = useRef(0);

  // An edit cancels a running check and forgets its result.
  const edit = (set: (v: string) => void) => (v: string) => {
    run.current++;
    setChecking(false);
    setResult(null);
    setError('');
    set(v);
  };
  const sent = addressWithPort(address, port);

  const check = async () => {
    if (!address.trim() || checking) return;
    const mine = ++run.current;
    setChecking(true);
    setResult(null);
    setError('');
    setDone('');
    try {
      const body: Record<string, unknown> = { address: sent };
      if (login) body.user = login;
      if (pass) body.pass = pass;
      const r = (await ApiClient.connectProbe(body)) as { ok?: boolean; error?: string; result?: ProbeResult };
      if (mine !== run.current) return;
      setResult(r.result ?? {});
      if (r.ok === false) setError(r.error || 'Подключиться не удалось');
    } catch (e) {
      if (mine === run.current && !isAccountChange(e)) setError(message(e));
    } finally {
      if (mine === run.current) setChecking(false);
    }
  };

  const add = async (anyway: boolean) => {
    const streams = result?.streams ?? [];
    const { main, sub } = pickStreams(streams);
    const body: { name: string; host: string; main: string; sub?: string; ptz?: boolean; onvif_xaddr?: string } = {
      name: name.trim(),
      host: result?.host || sent,
      main: anyway || !main ? fallbackMain(result?.attempts ?? [], sent) : main.uri,
    };
    if (!anyway && sub) body.sub = sub.uri;
    if (result?.ptz) body.ptz = true;
    if (result?.xaddr) body.onvif_xaddr = result.xaddr;
    if (!body.name) delete (body as { name?: string }).name;
    setAdding(true);
    setError('');
    try {
      const r = (await ApiClient.addCamera(body)) as { started?: boolean; error?: string };
      const who = name.trim() || 'камера';
      setDone(
        r.started === false && r.error
          ? `Камера добавлена, но видео пока нет: ${r.error}`
          : `Добавлена: ${who}. Можно ввести следующую камеру.`,
      );
      run.current++;
      setName('');
      setAddress('');
      setPort('');
      setLogin('');
      setPass('');
      setResult(null);
      onAdded();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setAdding(false);
    }
  };

  const streams = result?.streams ?? [];
  const { main, sub } = pickStreams(streams);
  const enter = (e: KeyboardEvent) => {
    if (e.key === 'Enter') void check();
  };
  return (
    <div>
      <div class="row wrap">
        <label>
          Название
          <input placeholder="Камера 1" value={name} onInput={(e) => setName(text(e))} />
        </label>
        <label>
          Адрес камеры
          <input placeholder="192.168.1.64 или rtsp://…" value={address} onInput={(e) => edit(setAddress)(text(e))} onKeyDown={enter} />
        </label>
        <label>
          Порт
          <PortField address={address} port={port} onPort={(p) => edit(setPort)(p)} />
        </label>
        <label>
          Логин
          <input placeholder="admin" value={login} onInput={(e) => edit(setLogin)(text(e))} />
        </label>
        <label>
          Пароль
          <input type="password" autoComplete="new-password" value={pass} onInput={(e) => edit(setPass)(text(e))} />
        </label>
        <button disabled={!address.trim() || checking} onClick={check}>
          {checking ? 'Проверка…' : 'Проверить'}
        </button>
      </div>
      {done && <div class="banner good">{done}</div>}
      {error && (
        <div class="banner bad" role="alert">
          {error}
          {result && streams.length === 0 && (
            <button disabled={adding} onClick={() => add(true)}>
              Добавить всё равно
            </button>
          )}
        </div>
      )}
      {result && (
        <div class="card probe-card">
          <div class="row wrap">
            <span class={streams.length ? 'chip good' : 'chip bad'}>{streams.length ? 'Камера найдена' : 'Видео не найдено'}</span>
            <span>{[result.vendor, result.model].filter(Boolean).join(' ')}</span>
            {result.firmware && <span class="dim">{result.firmware}</span>}
            {result.xaddr && <span class="chip">ONVIF</span>}
            {result.ptz && <span class="chip">Поворот</span>}
          </div>
          {streams.length > 0 && (
            <table class="facts">
              <tbody>
                <tr>
                  <th>Основной поток</th>
                  <td>{main?.width ? `${main.width}×${main.height}` : '—'}</td>
                  <td class="mono">{main ? maskUri(main.uri) : ''}</td>
                </tr>
                <tr>
                  <th>Субпоток</th>
                  {sub ? (
                    <>
                      <td>{sub.width ? `${sub.width}×${sub.height}` : 'есть'}</td>
                      <td class="mono">{maskUri(sub.uri)}</td>
                    </>
                  ) : (
                    <td colSpan={2}>не найден — сетка и детектор пойдут по основному</td>
                  )}
                </tr>
              </tbody>
            </table>
          )}
          <AttemptList attempts={result.attempts ?? []} caption="Проверено адресов: " />
          {streams.length > 0 && (
            <button class="primary" disabled={adding} onClick={() => add(false)}>
              {adding ? 'Добавление…' : 'Добавить камеру'}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

interface Device {
  host: string;
  vendor?: string;
  model?: string;
  vendor_id?: string;
  xaddr?: string;
  ports?: number[];
  ptz?: boolean;
}
interface Resolution {
  probe?: { ok?: boolean; width?: number; height?: number; measured_fps?: number; bitrate_kbps?: number; error?: string; quirks?: string[] | null };
  streams?: Stream[] | null;
  failure?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function ByScan({ onAdded }: { onAdded: () => void }) {
  const [range, setRange] = useState('');
  const [login, setLogin] = useState('');
  const [pass, setPass] = useState('');
  const [scanning, setScanning] = useState(false);
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [resolved, setResolved] = useState<Record<string, Resolution>>({});
  const [checking, setChecking] = useState('');
  const [adding, setAdding] = useState('');
  const [error, setError] = useState('');
  const run = useRef(0);
  useEffect(
    () => () => {
      run.current++;
    },
    [],
  );

  const scan = async () => {
    const mine = ++run.current;
    setScanning(true);
    setDevices(null);
    setResolved({});
    setError('');
    try {
      const body: Record<string, unknown> = { identify: true };
      const parts = range
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean);
      if (range.trim()) body.subnets = parts;
      if (login) body.user = login;
      if (pass) body.pass = pass;
      const started = (await ApiClient.startScan(body)) as { id: string };
      for (let i = 0; i < 40; i++) {
        await sleep(1500);
        if (mine !== run.current) return;
        const s = (await ApiClient.scanStatus(started.id)) as { state: string; error?: string; devices?: Device[] | null };
        if (mine !== run.current) return;
        if (s.state === 'failed') {
          setError(s.error || 'Поиск не удался');
          return;
        }
        if (s.state === 'done') {
          setDevices(s.devices ?? []);
          return;
        }
      }
      setError('Поиск не завершился вовремя. Повторите позже.');
    } catch (e) {
      if (mine === run.current && !isAccountChange(e)) setError(message(e));
    } finally {
      if (mine === run.current) setScanning(false);
    }
  };

  const resolve = async (d: Device) => {
    setChecking(d.host);
    try {
      const body: Record<string, unknown> = { host: d.host, vendor_id: d.vendor_id, xaddr: d.xaddr, ports: d.ports };
      if (login) body.user = login;
      if (pass) body.pass = pass;
      const r = (await ApiClient.resolve(body)) as Resolution;
      setResolved((old) => ({ ...old, [d.host]: r }));
    } catch (e) {
      if (!isAccountChange(e)) setResolved((old) => ({ ...old, [d.host]: { failure: `${d.host}: ${message(e)}` } }));
    } finally {
      setChecking('');
    }
  };

  const add = async (d: Device) => {
    const r = resolved[d.host];
    const { main, sub } = pickStreams(r?.streams ?? []);
    if (!main) {
      setError('У камеры нет проверенного потока');
      return;
    }
    setAdding(d.host);
    setError('');
    try {
      const body: { name: string; host: string; main: string; sub?: string; ptz?: boolean; onvif_xaddr?: string } = {
        name: [d.vendor, d.model].filter(Boolean).join(' ') || d.host,
        host: d.host,
        main: main.uri,
      };
      if (sub) body.sub = sub.uri;
      if (d.ptz) body.ptz = true;
      if (d.xaddr) body.onvif_xaddr = d.xaddr;
      await ApiClient.addCamera(body);
      setDevices((old) => (old ?? []).filter((x) => x.host !== d.host));
      onAdded();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setAdding('');
    }
  };

  return (
    <div>
      <div class="row wrap">
        <label>
          Диапазон, необязательно
          <input
            placeholder="192.168.1.0/24, 10.0.0.0/24"
            value={range}
            onInput={(e) => {
              run.current++;
              setScanning(false);
              setDevices(null);
              setResolved({});
              setRange(text(e));
            }}
          />
        </label>
        <label>
          Логин
          <input
            placeholder="admin"
            value={login}
            onInput={(e) => {
              setResolved({});
              setLogin(text(e));
            }}
          />
        </label>
        <label>
          Пароль
          <input
            type="password"
            autoComplete="new-password"
            value={pass}
            onInput={(e) => {
              setResolved({});
              setPass(text(e));
            }}
          />
        </label>
        <button class="primary" disabled={scanning} onClick={scan}>
          {scanning ? 'Идёт поиск…' : 'Найти камеры'}
        </button>
      </div>
      <ErrorBanner text={error} />
      {devices && devices.length === 0 && <div class="muted pad">Устройств не найдено.</div>}
      {devices && devices.length > 0 && (
        <ul class="devices">
          {devices.map((d) => {
            const r = resolved[d.host];
            const p = r?.probe;
            const streams = r?.streams ?? [];
            const quirks = p?.quirks ?? [];
            return (
              <li key={d.host} class="card">
                <div class="row wrap">
                  <b>{d.host}</b>
                  <span>
                    {d.vendor}
                    {d.model && ` · ${d.model}`}
                  </span>
                  {d.xaddr && <span class="chip">ONVIF</span>}
                  {d.ptz && <span class="chip">Поворот</span>}
                  <span class="spacer" />
                  <button disabled={checking === d.host} onClick={() => resolve(d)}>
                    {checking === d.host ? 'Проверка…' : 'Проверить'}
                  </button>
                  <button disabled={adding === d.host || !p?.ok || streams.length === 0} onClick={() => add(d)}>
                    {adding === d.host ? 'Добавление…' : 'Добавить'}
                  </button>
                </div>
                {r?.failure && <div class="bad-text">{r.failure}</div>}
                {p && (
                  <div class="hint">
                    {p.ok
                      ? `${p.width ?? 0}×${p.height ?? 0} · ${(p.measured_fps ?? 0).toFixed(1)} к/с · ${p.bitrate_kbps ?? 0} кбит/с · потоков ${streams.length}`
                      : `видео не найдено: ${p.error ?? ''}`}
                    {quirks.length > 0 && ` · поправки: ${quirks.join(', ')}`}
                  </div>
                )}
                {streams.map((s) => (
                  <div key={s.role + s.uri} class="hint mono">
                    {maskUri(s.uri)}
                  </div>
                ))}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
