import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type User } from '../api';
import { Dialog } from '../dialog';
import { formatDateTime, formatTime, MB } from '../format';
import { canOnCamera } from '../perm';
import { ExactFrameView } from './exact';
import { exportPeriod, exportProgress } from './pagerules';
import { DateField } from './picker';
import { isoMs, msOf } from './time';
import { ErrorBanner } from '../ui/banner';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface Area {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// A drawn rectangle as fractions of the picture; too small ones are none.
export function areaFrom(ax: number, ay: number, bx: number, by: number): Area | null {
  const c = (v: number) => Math.min(1, Math.max(0, v));
  const a = { x0: c(Math.min(ax, bx)), y0: c(Math.min(ay, by)), x1: c(Math.max(ax, bx)), y1: c(Math.max(ay, by)) };
  if (a.x1 - a.x0 < 0.03 || a.y1 - a.y0 < 0.03) return null;
  return a;
}

export function MotionDialog(p: {
  camera: { id: string; name: string };
  position: number;
  windowMs: number;
  onHits: (camera: string, hits: [number, number][]) => void;
  onPlay: (t: number) => void;
  onClose: () => void;
}) {
  const [from, setFrom] = useState(p.position - p.windowMs);
  const [to, setTo] = useState(p.position + p.windowMs);
  const [area, setArea] = useState<Area | null>(null);
  const [preview, setPreview] = useState<{ state: string; message: string; frame: number | null }>({ state: 'loading', message: '', frame: null });
  const [aspect, setAspect] = useState(16 / 9);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<[number, number][] | null>(null);
  const [error, setError] = useState('');
  const video = useRef<HTMLVideoElement>(null);
  const draw = useRef<{ x: number; y: number } | null>(null);
  const [rubber, setRubber] = useState<Area | null>(null);
  const runId = useRef(0);
  const valid = Number.isFinite(from) && Number.isFinite(to) && to > from;

  useEffect(() => {
    runId.current++;
    setRunning(false);
    setResult(null);
    setError('');
    p.onHits(p.camera.id, []);
  }, [p.camera.id, from, to, area]);

  useEffect(() => {
    const v = video.current;
    if (!v || !valid) return;
    const view = new ExactFrameView(v, p.camera.id, {
      report: (state, message) => setPreview((old) => ({ ...old, state, message })),
      onFrame: (frame) => {
        setPreview((old) => ({ ...old, frame }));
        const img = new Image();
        img.onload = () => img.naturalHeight && setAspect(img.naturalWidth / img.naturalHeight);
        img.src = v.poster;
      },
      onGap: () => setPreview({ state: 'gap', message: '', frame: null }),
      onUnavailable: () => setPreview({ state: 'unavailable', message: '', frame: null }),
      beforeShow: () => {},
    });
    view.update(Math.floor((from + to) / 2), true);
    return () => view.close();
  }, [p.camera.id, from, to]);

  const search = async () => {
    const id = ++runId.current;
    setRunning(true);
    setError('');
    try {
      const body: { from: string; to: string; x0?: number; y0?: number; x1?: number; y1?: number } = { from: isoMs(from), to: isoMs(to) };
      if (area) Object.assign(body, area);
      const r = (await ApiClient.motionSearch(p.camera.id, body)) as { intervals?: { start: string; end: string }[] | null };
      if (id !== runId.current) return;
      const list = (r.intervals ?? [])
        .map((i): [number, number] => [msOf(i.start), msOf(i.end)])
        .filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b));
      setResult(list);
      p.onHits(p.camera.id, list);
    } catch (e) {
      if (id === runId.current && !isAccountChange(e)) setError(errText(e));
    } finally {
      if (id === runId.current) setRunning(false);
    }
  };

  const rel = (e: MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  let note = '';
  if (preview.state === 'loading') note = 'Загрузка кадра архива…';
  else if (preview.state === 'gap') note = 'В середине выбранного периода записи нет. Можно искать по всему кадру.';
  else if (preview.state === 'unavailable') note = 'Для этой записи кадр предпросмотра недоступен. Можно искать по всему кадру.';
  else if (preview.state === 'error') note = preview.message || 'Кадр архива недоступен';
  const shown = rubber ?? area;
  return (
    <Dialog
      wide
      title={
        <div class="row">
          <span>Поиск движения · {p.camera.name}</span>
          <span class="spacer" />
          <button class="small" onClick={p.onClose}>
            ✕
          </button>
        </div>
      }
      onClose={p.onClose}
      foot={<button onClick={p.onClose}>Закрыть</button>}
    >
      <div class="group-caption">Период</div>
      <div class="row">
        <DateField label="Начало" value={from} onChange={setFrom} />
        <DateField label="Конец" value={to} onChange={setTo} />
      </div>
      <div class="group-caption">Где искать</div>
      <div
        class="motion-preview"
        style={{ width: `${Math.round(300 * aspect)}px`, aspectRatio: String(aspect) }}
        onMouseDown={(e) => {
          if (preview.state !== 'playing') return;
          draw.current = rel(e);
        }}
        onMouseMove={(e) => {
          if (!draw.current) return;
          const q = rel(e);
          setRubber({ x0: Math.min(draw.current.x, q.x), y0: Math.min(draw.current.y, q.y), x1: Math.max(draw.current.x, q.x), y1: Math.max(draw.current.y, q.y) });
        }}
        onMouseUp={(e) => {
          if (!draw.current) return;
          const q = rel(e);
          const a = areaFrom(draw.current.x, draw.current.y, q.x, q.y);
          draw.current = null;
          setRubber(null);
          if (a) setArea(a);
        }}
      >
        <video ref={video} muted playsInline class="motion-video" />
        {shown && (
          <span
            class="motion-area"
            style={{ left: `${shown.x0 * 100}%`, top: `${shown.y0 * 100}%`, width: `${(shown.x1 - shown.x0) * 100}%`, height: `${(shown.y1 - shown.y0) * 100}%` }}
          />
        )}
        {note && <div class="arch-overlay">{note}</div>}
      </div>
      {preview.state === 'playing' && (
        <div class="hint">
          Обведите участок кадра мышью
          {preview.frame !== null && <> · Кадр архива: {formatDateTime(new Date(preview.frame))}</>}
        </div>
      )}
      <div class="row">
        <button disabled={!area} onClick={() => setArea(null)}>
          Весь кадр
        </button>
        <button class="primary" disabled={running || !valid} onClick={search}>
          {running ? 'Поиск…' : area ? 'Искать в области' : 'Искать по всему кадру'}
        </button>
      </div>
      <ErrorBanner text={error} />
      {result && (
        <div class="motion-results">
          <div>{result.length ? `Найдено: ${result.length}` : 'Движения не было'}</div>
          <div class="motion-list">
            {result.slice(0, 60).map(([a, b]) => (
              <button
                key={a}
                class="small"
                onClick={() => {
                  p.onPlay(a);
                  p.onClose();
                }}
              >
                {formatTime(new Date(a))} · {Math.max(1, Math.round((b - a) / 1000))} с
              </button>
            ))}
          </div>
        </div>
      )}
    </Dialog>
  );
}

interface ExportRow {
  id: string;
  camera_name?: string;
  from: string;
  to: string;
  state: string;
  error?: string;
  expires?: string;
  size?: number;
  file_name?: string;
}

const STATE_CHIPS: Record<string, string> = {
  queued: 'В очереди',
  running: 'Готовится',
  cancelling: 'Отмена…',
  cancelled: 'Отменена',
};

type SavePicker = (o: { suggestedName: string; types: { description: string; accept: Record<string, string[]> }[] }) => Promise<{
  createWritable(): Promise<WritableStream<Uint8Array>>;
}>;

async function saveWithDialog(row: ExportRow, picker: SavePicker): Promise<string> {
  const name = row.file_name || 'export.mp4';
  let handle;
  try {
    handle = await picker({ suggestedName: name, types: [{ description: 'Видеозапись', accept: { 'video/mp4': ['.mp4'] } }] });
  } catch {
    return '';
  }
  const res = await fetch(`/api/v1/exports/${encodeURIComponent(row.id)}/file`);
  if (!res.ok) throw new Error('Файл недоступен');
  if (!res.body) throw new Error('Сервер вернул пустой файл');
  const out = await handle.createWritable();
  await res.body.pipeTo(out);
  return `Сохранено: ${name}`;
}

export function ExportList({ onRows }: { onRows?: (rows: ExportRow[]) => void } = {}) {
  const [rows, setRows] = useState<ExportRow[]>([]);
  const [key, setKey] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [tick, setTick] = useState(0);
  const onRowsRef = useRef(onRows);
  onRowsRef.current = onRows;
  useEffect(() => {
    const ac = new AbortController();
    let busy = false;
    const read = async () => {
      if (busy) return;
      busy = true;
      try {
        const r = (await ApiClient.exports(ac.signal)) as { exports?: ExportRow[] | null; public_key?: string };
        setRows(r.exports ?? []);
        onRowsRef.current?.(r.exports ?? []);
        setKey(r.public_key ?? '');
        setError('');
      } catch (e) {
        if (!isAccountChange(e)) setError(`Список выгрузок: ${errText(e)}`);
      } finally {
        busy = false;
      }
    };
    void read();
    const t = setInterval(read, 2000);
    return () => {
      clearInterval(t);
      ac.abort();
    };
  }, [tick]);
  exportListRefresh = () => setTick((n) => n + 1);
  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
      setTick((n) => n + 1);
    } catch (e) {
      setError(errText(e));
    }
  };
  const picker = (window as unknown as { showSaveFilePicker?: SavePicker }).showSaveFilePicker;
  return (
    <div class="export-list">
      <div class="group-caption">Последние выгрузки</div>
      <ErrorBanner text={error} />
      {note && <div class="banner good">{note}</div>}
      {key && (
        <div class="hint export-key" title="Ключ проверки подписи для korvanta-verify -key">
          Ключ проверки: <span class="mono">{key}</span>
        </div>
      )}
      {rows.map((r) => {
        const f = new Date(msOf(r.from));
        const t = new Date(msOf(r.to));
        const ended = r.state === 'done' || r.state === 'failed' || r.state === 'cancelled';
        return (
          <div class="export-row" key={r.id} data-export={r.id} data-state={r.state}>
            <b>{r.camera_name}</b>
            <span class="mono">
              {formatDateTime(f)} — {formatTime(t)}
            </span>
            {r.state === 'failed' ? (
              <span class="chip bad">{r.error}</span>
            ) : r.state !== 'done' ? (
              <span class="chip">{STATE_CHIPS[r.state] ?? r.state}</span>
            ) : null}
            {(r.state === 'queued' || r.state === 'running') && (
              <button class="small" onClick={() => act(() => ApiClient.cancelExport(r.id))}>
                Отменить
              </button>
            )}
            {r.expires && <span class="hint">Хранится до {formatDateTime(new Date(msOf(r.expires)))}</span>}
            {r.state === 'done' && (
              <>
                <span class="mono">{((r.size ?? 0) / MB).toFixed(1)} МБ</span>
                {picker ? (
                  <button
                    class="small"
                    onClick={() =>
                      saveWithDialog(r, picker.bind(window)).then(
                        (m) => m && setNote(m),
                        (e) => setError(errText(e)),
                      )
                    }
                  >
                    Сохранить…
                  </button>
                ) : (
                  <a class="button small" href={`/api/v1/exports/${encodeURIComponent(r.id)}/file`} download={r.file_name || 'export.mp4'}>
                    Сохранить…
                  </a>
                )}
                <a
                  class="button small"
                  href={`/api/v1/exports/${encodeURIComponent(r.id)}/file?manifest=1`}
                  title="Подписанное описание для korvanta-verify"
                  download
                >
                  Описание
                </a>
              </>
            )}
            {ended && (
              <button class="small" onClick={() => act(() => ApiClient.deleteExport(r.id))}>
                Удалить выгрузку
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

let exportListRefresh: () => void = () => {};

export function ExportDialog(p: {
  user: User;
  cameras: { id: string; name: string }[];
  initial: string[];
  position: number;
  onClose: () => void;
}) {
  const allowed = p.cameras.filter((c) => canOnCamera(p.user, 'archive.export', c.id));
  const [from, setFrom] = useState(p.position);
  const [to, setTo] = useState(p.position + 600000);
  const [chosen, setChosen] = useState<string[]>(() => p.initial.filter((id) => allowed.some((c) => c.id === id)));
  const [busy, setBusy] = useState(false);
  const [protecting, setProtecting] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  const [started, setStarted] = useState<string[]>([]);
  const [jobs, setJobs] = useState<ExportRow[]>([]);
  const period = exportPeriod(from, to);
  const progress = exportProgress(started, jobs);
  const canProtect = period.ok && chosen.length > 0 && chosen.every((id) => canOnCamera(p.user, 'archive.protect', id));
  const nameOf = (id: string) => p.cameras.find((c) => c.id === id)?.name ?? id;

  const protect = async (on: boolean) => {
    setProtecting(true);
    setError('');
    setNote('');
    let sum = 0;
    try {
      for (const id of chosen) {
        const r = (await ApiClient.protectArchive(id, isoMs(from), isoMs(to), on)) as { segments?: number };
        sum += Number(r.segments ?? 0);
      }
      setNote(`${on ? 'Защищено фрагментов: ' : 'Защита снята с фрагментов: '}${sum}`);
    } catch (e) {
      setError(errText(e));
    } finally {
      setProtecting(false);
    }
  };

  const start = async () => {
    setBusy(true);
    setError('');
    setNote('');
    const failures: string[] = [];
    const ids: string[] = [];
    for (const id of chosen) {
      try {
        const job = (await ApiClient.startExport(id, isoMs(from), isoMs(to))) as { id?: string };
        ids.push(String(job.id ?? ''));
      } catch (e) {
        failures.push(`${nameOf(id)}: ${errText(e)}`);
      }
    }
    if (failures.length) setError(failures.join('; '));
    setStarted(ids);
    setBusy(false);
    exportListRefresh();
  };

  return (
    <Dialog
      wide
      title={
        <div class="row">
          <span>Выгрузка записи</span>
          <span class="spacer" />
          <button class="small" onClick={p.onClose}>
            ✕
          </button>
        </div>
      }
      onClose={p.onClose}
      foot={
        <>
          <button class="primary" disabled={busy || !period.ok || chosen.length === 0} onClick={start}>
            {busy ? 'Подготовка…' : chosen.length > 1 ? `Выгрузить (${chosen.length})` : 'Выгрузить'}
          </button>
          <button onClick={p.onClose}>Закрыть</button>
        </>
      }
    >
      <div class="group-caption">Период</div>
      <div class="row">
        <DateField label="Начало" value={from} onChange={setFrom} />
        <DateField label="Конец" value={to} onChange={setTo} />
        <span class={period.ok ? 'export-length' : 'export-length bad-text'}>{period.text}</span>
      </div>
      <div class="group-caption">Камеры</div>
      <div class="row">
        <button class="small" onClick={() => setChosen(allowed.map((c) => c.id))}>
          Все
        </button>
        <button class="small" onClick={() => setChosen([])}>
          Ни одной
        </button>
      </div>
      <div class="export-cameras">
        {allowed.map((c) => (
          <label key={c.id} class="check">
            <input
              type="checkbox"
              checked={chosen.includes(c.id)}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                setChosen((old) => (on ? [...old.filter((x) => x !== c.id), c.id] : old.filter((x) => x !== c.id)));
              }}
            />
            {c.name}
          </label>
        ))}
      </div>
      <div class="group-caption">Защита от удаления</div>
      <div class="row">
        <button disabled={!canProtect || protecting} title="Не удалять ни по сроку, ни при нехватке места" onClick={() => protect(true)}>
          Защитить период
        </button>
        <button disabled={!canProtect || protecting} onClick={() => protect(false)}>
          Снять защиту
        </button>
      </div>
      <ErrorBanner text={error} />
      {note && <div class="banner good">{note}</div>}
      {progress && <div class="banner good export-progress">{progress}</div>}
      <ExportList onRows={setJobs} />
    </Dialog>
  );
}
