import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type User } from '../api';
import { canOnCamera } from '../perm';
import { stateWord } from '../format';
import { paramsOf, type Param, type Resolved } from '../settings/model';
import { SettingRow } from '../settings/row';
import { AttemptList, PortField, type ProbeResult } from './add';
import { addressWithPort, changedMembers, maskUri, splitHost, uriUser, type Stream } from './model';
import { QualityTab } from './quality';
import { ZonesTab } from './zones';
import { TourEditor } from './tours';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';
import { ArchiveIcon } from '../ui/icons';
const text = (e: Event) => (e.target as HTMLInputElement).value;

interface Detail {
  camera: {
    name: string;
    host: string;
    enabled: boolean;
    ptz_supported?: boolean;
    onvif_xaddr?: string;
    vendor?: string;
    model?: string;
    schedule_id?: string;
    streams: Stream[] | null;
  };
  live: {
    running: boolean;
    state?: string;
    fps?: number;
    kbps?: number;
    reconnects?: number;
    has_sub?: boolean;
    recording?: boolean;
    record_mode?: string;
    recording_status?: string;
    audio_receiving?: boolean;
    audio_codec?: string;
    audio_error?: string;
  };
  settings: Resolved[] | null;
}

type Tab = 'state' | 'connection' | 'quality' | 'record' | 'zones' | 'params';

export function CameraDialog(props: { id: string; user: User; onClose: () => void; openArchiveAt: (camera: string, at: Date) => void }) {
  const { id, user, onClose } = props;
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, setError] = useState('');
  const [tab, setTab] = useState<Tab>('state');
  const [params, setParams] = useState<Param[]>([]);
  const [name, setName] = useState<string | null>(null);
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [ptz, setPtz] = useState<boolean | null>(null);
  const [xaddr, setXaddr] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const conn = useRef<ConnectionDraft | null>(null);

  const manage = canOnCamera(user, 'camera.manage', id);
  const configure = canOnCamera(user, 'config.edit', id);
  const archive = canOnCamera(user, 'archive.view', id);

  const load = async () => {
    try {
      setDetail((await ApiClient.camera(id)) as unknown as Detail);
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    }
  };
  useEffect(() => {
    void load();
    ApiClient.params().then(
      (r) => setParams(paramsOf(r)),
      () => undefined,
    );
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [id]);

  const cam = detail?.camera;
  const live = detail?.live;
  const values: Record<string, Resolved> = {};
  for (const s of detail?.settings ?? []) values[s.key] = s;

  // Only the members that differ from the stored camera.
  const save = async () => {
    if (!cam) return;
    setSaving(true);
    setError('');
    try {
      const c = conn.current;
      if (tab === 'connection' && c && c.needsConnect()) {
        const r = (await ApiClient.connectCamera(id, c.body())) as { ok?: boolean; error?: string };
        if (r.ok === false) {
          setError(r.error || 'Подключиться не удалось');
          return;
        }
      }
      const stored = { name: cam.name, enabled: cam.enabled, ptz: !!cam.ptz_supported, onvif_xaddr: cam.onvif_xaddr ?? '' };
      const edited = {
        name: name ?? stored.name,
        enabled: enabled ?? stored.enabled,
        ptz: ptz ?? stored.ptz,
        onvif_xaddr: xaddr ?? stored.onvif_xaddr,
      };
      const r = (await ApiClient.updateCamera(id, changedMembers(stored, edited))) as { error?: string };
      if (r.error) {
        setError(r.error);
        return;
      }
      onClose();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setSaving(false);
    }
  };

  const tabs: [Tab, string][] = [
    ['state', 'Состояние'],
    ['connection', 'Подключение'],
    ...(manage ? ([['quality', 'Качество']] as [Tab, string][]) : []),
    ['record', 'Запись'],
    ['zones', 'Зоны'],
    ['params', 'Параметры'],
  ];
  const chip = live?.running
    ? live.state === 'streaming'
      ? `${(live.fps ?? 0).toFixed(1)} к/с`
      : stateWord(live.state ?? '')
    : 'Не запущена';

  return (
    <div
      class="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="dialog wide camera-dialog" role="dialog">
        <div class="dialog-head row">
          <span class="cam-title">{name ?? cam?.name ?? 'Камера'}</span>
          <span class="dim">{cam?.host}</span>
          <span class="chip">{chip}</span>
          <span class="spacer" />
          <button title="Закрыть" onClick={onClose}>
            ✕
          </button>
        </div>
        <div class="row tabs">
          {tabs.map(([t, title]) => (
            <button key={t} class={t === tab ? 'tab current' : 'tab'} onClick={() => setTab(t)}>
              {title}
            </button>
          ))}
        </div>
        <div class="dialog-body">
          <ErrorBanner text={error} />
          {!detail || !cam || !live ? (
            !error && <div class="muted">Загрузка…</div>
          ) : (
            <>
              {tab === 'state' && (
                <StateTab
                  id={id}
                  user={user}
                  detail={detail}
                  values={values}
                  name={name ?? cam.name}
                  setName={manage ? setName : null}
                  enabled={enabled ?? cam.enabled}
                  setEnabled={manage ? setEnabled : null}
                  toConnection={() => setTab('connection')}
                  openArchive={archive ? () => props.openArchiveAt(id, new Date()) : null}
                />
              )}
              {tab === 'connection' && (
                <ConnectionTab
                  id={id}
                  user={user}
                  detail={detail}
                  editable={manage}
                  ptz={ptz ?? !!cam.ptz_supported}
                  setPtz={setPtz}
                  xaddr={xaddr ?? cam.onvif_xaddr ?? ''}
                  setXaddr={setXaddr}
                  draft={conn}
                  reload={load}
                />
              )}
              {tab === 'quality' && manage && <QualityTab id={id} />}
              {tab === 'record' && (
                <RecordTab id={id} detail={detail} values={values} params={params} editable={configure} reload={load} />
              )}
              {tab === 'zones' && <ZonesTab id={id} editable={configure} live={canOnCamera(user, 'live.view', id)} />}
              {tab === 'params' && <ParamsTab id={id} user={user} values={values} params={params} editable={configure} reload={load} />}
            </>
          )}
        </div>
        <div class="dialog-foot">
          <button onClick={onClose}>Закрыть</button>
          {archive && <button onClick={() => props.openArchiveAt(id, new Date())}>Смотреть архив</button>}
          {(tab === 'state' || tab === 'connection') && manage && detail && (
            <button class="primary" disabled={saving} onClick={save}>
              {saving ? 'Сохранение…' : 'Сохранить'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function audioText(on: boolean, live: Detail['live']): string {
  if (!on) return 'Выключен · Настройки → Звук';
  if (live.audio_receiving) return `${live.audio_codec ?? ''} · принимается`;
  if (live.audio_error) return live.audio_error;
  if (live.audio_codec) return 'Нет данных от камеры';
  return 'Камера не передаёт звук: включите микрофон и AAC в настройках камеры';
}

function StateTab(p: {
  id: string;
  user: User;
  detail: Detail;
  values: Record<string, Resolved>;
  name: string;
  setName: ((s: string) => void) | null;
  enabled: boolean;
  setEnabled: ((b: boolean) => void) | null;
  toConnection: () => void;
  openArchive: (() => void) | null;
}) {
  const { camera: cam, live } = p.detail;
  const [tick, setTick] = useState(Date.now());
  const [broken, setBroken] = useState(false);
  const watch = live.running && canOnCamera(p.user, 'live.view', p.id);
  useEffect(() => {
    if (!watch) return;
    const t = setInterval(() => setTick(Date.now()), 2000);
    return () => clearInterval(t);
  }, [watch]);
  const audioOn = p.values['recording.audio_enabled']?.value === true;
  const recording = live.recording_status || `${live.record_mode || '—'}${live.recording ? ' · идёт' : ''}`;
  return (
    <div class="state-tab">
      <div class="preview">
        {watch ? (
          <>
            <img
              class={broken ? 'snapshot broken' : 'snapshot'}
              src={`/api/v1/cameras/${encodeURIComponent(p.id)}/snapshot.jpg?t=${tick}`}
              alt=""
              onError={() => setBroken(true)}
              onLoad={() => setBroken(false)}
            />
            {p.openArchive && <button class="with-icon" onClick={p.openArchive}>
                <ArchiveIcon /> архив этой камеры
              </button>}
          </>
        ) : (
          <div class="muted pad">{live.running ? 'Нет права на живой просмотр' : 'Канал не запущен'}</div>
        )}
      </div>
      <table class="facts">
        <tbody>
          <tr>
            <th>Название</th>
            <td>
              <input aria-label="Название" value={p.name} disabled={!p.setName} onInput={(e) => p.setName?.(text(e))} />
            </td>
          </tr>
          <tr>
            <th>Адрес</th>
            <td>
              {cam.host || 'Не задан'}{' '}
              <button class="mini" onClick={p.toConnection}>
                Изменить
              </button>
            </td>
          </tr>
          <tr>
            <th>Производитель</th>
            <td>
              {cam.vendor || 'Не определён'} {cam.model}
            </td>
          </tr>
          <tr>
            <th>Состояние</th>
            <td>{live.state ? stateWord(live.state) : 'Не запущена'}</td>
          </tr>
          <tr>
            <th>Битрейт</th>
            <td>{live.kbps ? `${Math.round(live.kbps)} кбит/с` : '—'}</td>
          </tr>
          <tr>
            <th>Переподключений</th>
            <td class="reconnects">{live.reconnects ?? 0}</td>
          </tr>
          <tr>
            <th>Второй поток</th>
            <td>{live.has_sub ? 'Принимается' : 'Нет'}</td>
          </tr>
          <tr>
            <th>Запись</th>
            <td>{recording}</td>
          </tr>
          <tr>
            <th>Звук</th>
            <td>{audioText(audioOn, live)}</td>
          </tr>
          <tr>
            <th>Включена</th>
            <td>
              <label class="check">
                <input type="checkbox" checked={p.enabled} disabled={!p.setEnabled} onChange={(e) => p.setEnabled?.((e.target as HTMLInputElement).checked)} />
                Принимать поток
              </label>
            </td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}

interface ConnectionDraft {
  needsConnect: () => boolean;
  body: () => Record<string, unknown>;
}

const MODES = [
  { id: 'auto', title: 'Автоматически' },
  { id: 'onvif', title: 'ONVIF' },
  { id: 'rtsp', title: 'RTSP' },
  { id: 'manual', title: 'Вручную' },
];

function ConnectionTab(p: {
  id: string;
  user: User;
  detail: Detail;
  editable: boolean;
  ptz: boolean;
  setPtz: (b: boolean) => void;
  xaddr: string;
  setXaddr: (s: string) => void;
  draft: { current: ConnectionDraft | null };
  reload: () => Promise<void>;
}) {
  const cam = p.detail.camera;
  const streams = cam.streams ?? [];
  const start = splitHost(cam.host);
  const storedUser = uriUser((streams.find((s) => s.role === 'main') ?? streams[0])?.uri ?? '');
  const [mode, setMode] = useState('auto');
  const [address, setAddress] = useState(start.address);
  const [port, setPort] = useState(start.port);
  const [sub, setSub] = useState('');
  const [login, setLogin] = useState(storedUser);
  const [pass, setPass] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [found, setFound] = useState<ProbeResult | null>(null);
  const manual = mode === 'manual';

  const body = () => {
    const b: Record<string, unknown> = { address: !manual && port ? addressWithPort(address, port) : address, mode };
    if (login) b.user = login;
    if (pass) b.pass = pass;
    if (manual && sub) b.sub = sub;
    return b;
  };
  p.draft.current = {
    needsConnect: () => mode !== 'auto' || sub !== '' || pass !== '' || address !== start.address || port !== start.port || login !== storedUser,
    body,
  };

  const detect = async () => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      const r = (await ApiClient.connectCamera(p.id, body())) as { ok?: boolean; error?: string; result?: ProbeResult };
      setFound(r.result ?? null);
      if (r.ok === false) {
        setError(r.error || 'Подключиться не удалось');
      } else {
        setPass('');
        await p.reload();
      }
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  const enter = (e: KeyboardEvent) => {
    if (e.key === 'Enter') void detect();
  };
  const off = !p.editable || busy;
  return (
    <div>
      <div class="row wrap">
        <label>
          Протокол
          <select value={mode} disabled={off} onChange={(e) => setMode(text(e))}>
            {MODES.map((m) => (
              <option key={m.id} value={m.id}>
                {m.title}
              </option>
            ))}
          </select>
        </label>
        <label>
          {manual ? 'Ссылка на первый поток' : 'Адрес камеры'}
          <input value={address} disabled={off} onInput={(e) => setAddress(text(e))} onKeyDown={enter} />
        </label>
        {!manual && (
          <label>
            Порт
            <PortField address={address} port={port} disabled={off} onPort={setPort} onKeyDown={enter} />
          </label>
        )}
        {manual && (
          <label>
            Ссылка на второй поток
            <input placeholder="пусто — получить автоматически" value={sub} disabled={off} onInput={(e) => setSub(text(e))} onKeyDown={enter} />
          </label>
        )}
        <label>
          Пользователь
          <input placeholder="admin" value={login} disabled={off} onInput={(e) => setLogin(text(e))} onKeyDown={enter} />
        </label>
        <label>
          Пароль
          <input
            type="password"
            autoComplete="new-password"
            placeholder={streams.length ? 'Сохранён' : ''}
            value={pass}
            disabled={off}
            onInput={(e) => setPass(text(e))}
            onKeyDown={enter}
          />
        </label>
        <button disabled={off} onClick={detect}>
          {busy ? 'Проверка…' : 'Определить'}
        </button>
      </div>
      <ErrorBanner text={error} />
      <div class="card-title">Адреса потоков</div>
      {streams.length === 0 ? (
        <div class="muted">Не определены — нажмите «Определить»</div>
      ) : (
        <ul class="streams">
          {streams.map((s) => (
            <li key={s.role + s.uri}>
              <b>{s.role === 'sub' ? 'Второй' : 'Основной'}</b> {s.width ? `${s.width}×${s.height}` : 'Разрешение не измерено'}
              {s.fps ? ` · ${s.fps} к/с` : ''}
              {s.bitrate_kbps ? ` · ${s.bitrate_kbps} кбит/с` : ''} <span class="mono">{maskUri(s.uri)}</span>
              {s.source && <span class="dim"> ← {s.source}</span>}
            </li>
          ))}
        </ul>
      )}
      <div class="card-title">Поворот</div>
      <label class="check">
        <input type="checkbox" checked={p.ptz} disabled={!p.editable} onChange={(e) => p.setPtz((e.target as HTMLInputElement).checked)} />
        Камера поворотная
      </label>
      <label>
        Адрес службы ONVIF
        <input
          placeholder="http://192.168.1.64:80/onvif/device_service"
          value={p.xaddr}
          disabled={!p.editable || !p.ptz}
          onInput={(e) => p.setXaddr(text(e))}
        />
      </label>
      {p.ptz && canOnCamera(p.user, 'camera.ptz', p.id) && <TourEditor id={p.id} />}
      {found && (
        <AttemptList
          attempts={found.attempts ?? []}
          caption={`${[found.vendor, found.model].filter(Boolean).length ? `опознано: ${[found.vendor, found.model].filter(Boolean).join(' ')} · ` : ''}перебрано адресов: `}
        />
      )}
    </div>
  );
}

function RecordTab(p: { id: string; detail: Detail; values: Record<string, Resolved>; params: Param[]; editable: boolean; reload: () => Promise<void> }) {
  const [schedules, setSchedules] = useState<{ id: string; name: string }[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    ApiClient.schedules().then(
      (r) => setSchedules(((r as { schedules?: { id: string; name: string }[] | null }).schedules ?? []) as { id: string; name: string }[]),
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
  }, []);
  const current = p.detail.camera.schedule_id ?? '';
  const mode = p.values['recording.mode']?.value;
  const assign = async (sid: string) => {
    setBusy(true);
    setError('');
    try {
      await ApiClient.assignSchedule(p.id, sid);
      await p.reload();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  const rows = p.params.filter((x) => x.level === 'camera' && x.group === 'recording');
  return (
    <div>
      {mode === 'schedule' && !current && (
        <div class="banner warn">Расписание не назначено — запись выключена. Выберите расписание для этой камеры.</div>
      )}
      <ErrorBanner text={error} />
      <label>
        Расписание
        <select value={current} disabled={!p.editable || busy} onChange={(e) => assign(text(e))}>
          <option value="">Не задано</option>
          {schedules.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </label>
      {rows.map((param) => (
        <SettingRow key={param.key} param={param} scope="camera" camera={p.id} value={p.values[param.key]} editable={p.editable} onSaved={() => void p.reload()} />
      ))}
    </div>
  );
}

function ParamsTab(p: { id: string; user: User; values: Record<string, Resolved>; params: Param[]; editable: boolean; reload: () => Promise<void> }) {
  const [choosing, setChoosing] = useState(false);
  const [others, setOthers] = useState<{ id: string; name: string }[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setChoosing(true);
    setNote(null);
    try {
      const r = await ApiClient.cameras();
      setOthers((r.cameras ?? []).filter((c) => c.id !== p.id && canOnCamera(p.user, 'config.edit', c.id)));
    } catch (e) {
      if (!isAccountChange(e)) setNote({ text: message(e), bad: true });
    }
  };
  const apply = async () => {
    setBusy(true);
    try {
      const r = (await ApiClient.applySettingsTo(p.id, chosen)) as { ok?: boolean; applied?: number; errors?: string[] | Record<string, string> | null };
      if (r.ok) {
        setNote({ text: `Перенесено на ${chosen.length}`, bad: false });
        setChoosing(false);
      } else {
        const errs = Array.isArray(r.errors) ? r.errors : Object.values(r.errors ?? {});
        setNote({ text: errs[0] || 'Не перенеслось', bad: true });
      }
    } catch (e) {
      if (!isAccountChange(e)) setNote({ text: message(e), bad: true });
    } finally {
      setBusy(false);
    }
  };
  const rows = p.params.filter((x) => x.level === 'camera' && x.group !== 'recording' && x.group !== 'audio');
  return (
    <div>
      {p.editable && !choosing && <button onClick={open}>Применить к другим камерам</button>}
      {choosing && (
        <div class="card">
          <select multiple size={5} onChange={(e) => setChosen(Array.from((e.target as HTMLSelectElement).selectedOptions).map((o) => o.value))}>
            {others.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
          <div class="row">
            <button class="primary" disabled={busy || chosen.length === 0} onClick={apply}>
              Применить
            </button>
            <button onClick={() => setChoosing(false)}>Отмена</button>
          </div>
        </div>
      )}
      {note && <div class={note.bad ? 'banner bad' : 'banner good'}>{note.text}</div>}
      {rows.map((param) => (
        <SettingRow key={param.key} param={param} scope="camera" camera={p.id} value={p.values[param.key]} editable={p.editable} onSaved={() => void p.reload()} />
      ))}
    </div>
  );
}
