import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type CameraView } from '../api';
import { formatDate, formatDateTime, formatTime } from '../format';
import type { PageProps } from '../pages';
import { canOnCamera, hasPermission } from '../perm';
import { AvailabilityLoader, type Spans } from './availability';
import { ArchiveClock } from './clock';
import { ExportDialog, MotionDialog } from './dialogs';
import { posterInfo } from './exact';
import { backwardSpeed, forwardSpeed, frameFileName, gridFor, gridShape, grownGrid, latestMoment, recentred, speedLabel } from './pagerules';
import { DateTimePicker } from './picker';
import { ArchiveTile, type Readiness } from './tile';
import { Timeline } from './timeline';
import { isoMs } from './time';
import { NO_ZOOM, stepZoom, type ZoomState } from './zoom';
import './archive.css';

// Picked cameras survive visits of the archive during one sign-in.
const memory: { user: string; picked: string[] | null } = { user: '', picked: null };

const NO_ANSWER = 'Сервер не ответил. Повторите запрос последней записи или выберите время.';
const EMPTY = 'У выбранной камеры пока нет доступных записей';
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function withLimit<T>(fn: (s: AbortSignal) => Promise<T>, ms: number, outer: AbortSignal): Promise<T> {
  const ac = new AbortController();
  const abort = () => ac.abort();
  outer.addEventListener('abort', abort);
  let timedOut = false;
  const t = setTimeout(() => {
    timedOut = true;
    ac.abort();
  }, ms);
  return fn(ac.signal)
    .catch((e) => {
      throw timedOut ? new Error(NO_ANSWER) : e;
    })
    .finally(() => {
      clearTimeout(t);
      outer.removeEventListener('abort', abort);
    });
}

export function ArchivePage(props: PageProps) {
  const { user, cameras, jump } = props;
  const clock = useMemo(() => new ArchiveClock(jump ? jump.at.getTime() : Date.now() - 120000), []);
  if (memory.user !== user.id) {
    memory.user = user.id;
    memory.picked = null;
  }
  const [picked, setPickedState] = useState<string[]>(() => memory.picked ?? []);
  const setPicked = (p: string[]) => {
    memory.picked = p;
    setPickedState(p);
  };
  const [selectedId, setSelectedId] = useState<string | null>(jump ? jump.camera : null);
  const [grid, setGrid] = useState(() => gridFor(Math.max(1, picked.length)));
  const [readiness, setReadiness] = useState<Readiness>(jump ? 'ready' : 'pending');
  const [note, setNote] = useState('');
  const [windowMs, setWindowMs] = useState(30 * 60000);
  const [centre, setCentre] = useState(clock.position);
  const [position, setPosition] = useState(clock.position);
  const [speed, setSpeed] = useState(clock.speed);
  const [running, setRunning] = useState(clock.running);
  const [spans, setSpans] = useState<Record<string, Spans>>({});
  const [hits, setHits] = useState<Record<string, [number, number][]>>({});
  const [availNote, setAvailNote] = useState('');
  const [zoom, setZoom] = useState<ZoomState>(NO_ZOOM);
  const [tool, setTool] = useState<'zoom' | 'pan'>('zoom');
  const [quality, setQuality] = useState<'auto' | 'source'>('auto');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [dialog, setDialog] = useState<'motion' | 'export' | 'note' | null>(null);
  const [noteText, setNoteText] = useState('');
  const [sideNote, setSideNote] = useState<{ text: string; bad: boolean }>({ text: '', bad: false });
  const [latestNote, setLatestNote] = useState('');
  const [fullscreen, setFullscreen] = useState(false);
  const dragging = useRef(false);
  const dateBtn = useRef<HTMLButtonElement>(null);
  const pageEl = useRef<HTMLDivElement>(null);
  const search = useRef<AbortController | null>(null);
  const latestReq = useRef(0);
  const readyRef = useRef(readiness);
  readyRef.current = readiness;

  // First visit: the live layout's cameras, else the first four.
  useEffect(() => {
    if (memory.picked !== null || cameras.length === 0) return;
    const ac = new AbortController();
    const fallback = () => cameras.slice(0, 4).map((c) => c.id);
    ApiClient.layout(ac.signal)
      .then((r) => {
        const cells = ((r as { cells?: unknown }).cells ?? []) as unknown[];
        const ids = cells
          .map((c) => (typeof c === 'string' ? c : ((c as { camera?: string; camera_id?: string })?.camera ?? (c as { camera_id?: string })?.camera_id)))
          .filter((id): id is string => !!id && cameras.some((c) => c.id === id));
        return ids.length ? [...new Set(ids)] : fallback();
      })
      .catch(() => fallback())
      .then((ids) => {
        if (ac.signal.aborted || memory.picked !== null) return;
        setPicked(ids);
        setGrid(gridFor(Math.max(1, ids.length)));
      });
    return () => ac.abort();
  }, [cameras.length > 0]);

  // A jump: its camera is picked and selected, the clock plays there.
  useEffect(() => {
    if (!jump) return;
    if (!picked.includes(jump.camera)) {
      const next = [jump.camera, ...picked].slice(0, 16);
      setPicked(next);
      setGrid((g) => grownGrid(g, next.length));
    }
    clock.seek(jump.at.getTime());
    clock.setSpeed(1);
    clock.play();
  }, []);

  const camById = (id: string) => cameras.find((c) => c.id === id);
  const pickedCams = picked.map(camById).filter((c): c is CameraView => !!c);
  const shown = pickedCams.slice(0, grid);
  const shownKey = shown.map((c) => c.id).join(',');
  const selected = shown.find((c) => c.id === selectedId) ?? shown[0] ?? null;

  // The clock pauses when the page is left.
  useEffect(
    () => () => {
      clock.pause();
      clock.close();
      search.current?.abort();
    },
    [],
  );

  useEffect(() => {
    let lastShown = clock.position;
    let lastAt = 0;
    return clock.listen((kind) => {
      const now = performance.now();
      setSpeed(clock.speed);
      setRunning(clock.running);
      if (kind === 'seek') {
        lastShown = clock.position;
        lastAt = now;
        setPosition(clock.position);
        return;
      }
      if (now - lastAt >= 100 || Math.abs(clock.position - lastShown) >= 1000) {
        lastShown = clock.position;
        lastAt = now;
        setPosition(clock.position);
      }
    });
  }, [clock]);

  useEffect(() => {
    if (!dragging.current) setCentre((c) => recentred(c, windowMs, position));
  }, [position, windowMs]);

  // The latest-recording search while the page is not ready.
  useEffect(() => {
    if (readyRef.current === 'ready' || shown.length === 0) return;
    search.current?.abort();
    const ac = new AbortController();
    search.current = ac;
    setReadiness('pending');
    setNote('');
    const run = async () => {
      for (const c of shown) {
        const r = (await withLimit((s) => ApiClient.latestArchive(c.id, s), 15000, ac.signal)) as {
          available?: boolean;
          from?: string;
          to?: string;
          lag_sec?: number;
        };
        if (!r.available) continue;
        return { at: latestMoment(r), lag: Math.max(0, Number(r.lag_sec ?? 0)) };
      }
      return null;
    };
    const t = setTimeout(() => ac.abort(new Error(NO_ANSWER)), 15000);
    run()
      .then((found) => {
        if (ac.signal.aborted && !found) return;
        if (search.current !== ac) return;
        if (!found) {
          setReadiness('empty');
          setNote(EMPTY);
          return;
        }
        search.current = null;
        clock.seek(found.at);
        setReadiness('ready');
        setNote(`Отставание архива: ${Math.round(found.lag)} с`);
      })
      .catch((e) => {
        if (search.current !== ac || isAccountChange(e)) {
          if (search.current === ac && ac.signal.reason instanceof Error) {
            setReadiness('error');
            setNote(NO_ANSWER);
          }
          return;
        }
        setReadiness('error');
        setNote(ac.signal.aborted ? NO_ANSWER : errText(e));
      })
      .finally(() => clearTimeout(t));
    return () => clearTimeout(t);
  }, [shownKey]);

  // Any seek by the operator ends the search and makes the page ready.
  const seek = useCallback(
    (t: number) => {
      if (readyRef.current !== 'ready') {
        search.current?.abort();
        search.current = null;
        setReadiness('ready');
      }
      latestReq.current++;
      clock.seek(t);
    },
    [clock],
  );

  // Availability for the shown cameras around the window.
  const loader = useRef<AvailabilityLoader | null>(null);
  useEffect(() => {
    const l = new AvailabilityLoader(
      (camera, s) => setSpans((old) => ({ ...old, [camera]: s })),
      setAvailNote,
    );
    loader.current = l;
    return () => l.close();
  }, []);
  useEffect(() => {
    loader.current?.want(readiness === 'ready' ? shown.map((c) => c.id) : [], centre, windowMs);
  }, [readiness, shownKey, centre, windowMs]);

  // Picking shared with the camera tree.
  useEffect(() => {
    props.setTree({
      selected: (id) => picked.includes(id),
      onClick: (id) => {
        const next = picked.includes(id) ? picked.filter((x) => x !== id) : [...picked, id];
        setPicked(next);
        setGrid((g) => grownGrid(g, next.length));
        if (!picked.includes(id)) setSelectedId(id);
      },
      onAll: () => pickAll(),
      onNone: () => {
        setPicked([]);
      },
      clickTitle: () => 'Взять в разбор или убрать',
    });
  }, [picked, cameras]);
  useEffect(() => () => props.setTree(null), []);

  const pickAll = () => {
    const ids = cameras.map((c) => c.id);
    setPicked(ids);
    setGrid(gridFor(ids.length));
  };
  const select = (id: string) => {
    if (id !== selected?.id) setZoom(NO_ZOOM);
    setSelectedId(id);
    latestReq.current++;
  };

  const latest = async () => {
    if (!selected) return;
    const id = ++latestReq.current;
    setLatestNote('Проверка последней записи…');
    try {
      const ac = new AbortController();
      const r = (await withLimit((s) => ApiClient.latestArchive(selected.id, s), 15000, ac.signal)) as {
        available?: boolean;
        from?: string;
        to?: string;
        lag_sec?: number;
      };
      if (id !== latestReq.current) return;
      if (!r.available) {
        setLatestNote('У камеры пока нет доступных записей');
        return;
      }
      const at = latestMoment(r);
      clock.pause();
      seek(at);
      latestReq.current = id;
      setLatestNote(`Отставание архива: ${Math.round(Math.max(0, Number(r.lag_sec ?? 0)))} с`);
    } catch (e) {
      if (id === latestReq.current && !isAccountChange(e)) setLatestNote(errText(e));
    }
  };

  const saveFrame = async () => {
    const tile = pageEl.current?.querySelector<HTMLElement>(`.arch-tile[data-camera="${selected?.id}"]`);
    const v = tile?.querySelector('video');
    if (!v || !selected) return;
    let source: CanvasImageSource | null = null;
    let w = 0;
    let h = 0;
    let at = clock.position;
    const info = posterInfo.get(v);
    if (v.poster && info) {
      for (let i = 0; i < 3 && !source; i++) {
        const img = new Image();
        img.src = v.poster;
        try {
          await img.decode();
          source = img;
          w = img.naturalWidth;
          h = img.naturalHeight;
          at = info.frame;
        } catch {
          await new Promise((r) => setTimeout(r, 60));
        }
      }
    } else if (v.readyState >= 2 && v.videoWidth > 0) {
      source = v;
      w = v.videoWidth;
      h = v.videoHeight;
      // The moment of the frame the tile shows, not the clock's.
      const shown = Number(tile?.dataset.frame);
      if (Number.isFinite(shown) && shown > 0) at = shown;
    }
    if (!source) {
      setSideNote({ text: 'Кадр ещё не загружен', bad: true });
      return;
    }
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d')?.drawImage(source, 0, 0, w, h);
    canvas.toBlob(
      (blob) => {
        if (!blob) {
          setSideNote({ text: 'Не удалось сохранить кадр', bad: true });
          return;
        }
        const a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        // The file is named after the picture's moment, as its note says.
        a.download = frameFileName(selected.name, new Date(at));
        a.click();
        setTimeout(() => URL.revokeObjectURL(a.href), 10000);
        setSideNote({ text: `Кадр сохранён: ${formatDateTime(new Date(at))}`, bad: false });
      },
      'image/jpeg',
      0.92,
    );
  };

  const saveNote = async () => {
    const text = noteText.trim();
    if (!text || !selected) return;
    try {
      await ApiClient.addNote(selected.id, isoMs(clock.position), text);
      setSideNote({ text: 'Метка поставлена', bad: false });
      setDialog(null);
      setNoteText('');
    } catch (e) {
      setSideNote({ text: errText(e), bad: true });
    }
  };

  const toggleFull = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await pageEl.current?.requestFullscreen();
    } catch {
      setSideNote({ text: 'Не удалось открыть полный экран. Попробуйте ещё раз.', bad: true });
    }
  };
  useEffect(() => {
    const on = () => setFullscreen(document.fullscreenElement === pageEl.current);
    document.addEventListener('fullscreenchange', on);
    return () => document.removeEventListener('fullscreenchange', on);
  }, []);

  const { cols, rows } = gridShape(grid);
  const places = Array.from({ length: grid }, (_, i) => shown[i] ?? null);
  const allPicked = cameras.length > 1 && cameras.every((c) => picked.includes(c.id));
  const pos = new Date(position);
  const canExport = !!selected && canOnCamera(user, 'archive.export', selected.id);
  const canNote = !!selected && hasPermission(user, 'events.ack') && canOnCamera(user, 'events.ack', selected.id);
  return (
    <div class="archive-page" ref={pageEl} data-position={Math.round(position)} data-ready={readiness}>
      <div class="arch-main">
        <div class="arch-grid" style={{ gridTemplateColumns: `repeat(${cols}, 1fr)`, gridTemplateRows: `repeat(${rows}, 1fr)` }}>
          {places.map((c, i) =>
            c ? (
              <ArchiveTile
                key={c.id}
                camera={c}
                clock={clock}
                selected={c.id === selected?.id}
                alone={grid === 1}
                readiness={readiness}
                readyNote={note}
                speed={speed}
                qualityChoice={quality}
                setQualityChoice={setQuality}
                zoom={c.id === selected?.id ? zoom : NO_ZOOM}
                setZoom={setZoom}
                tool={tool}
                fullscreen={fullscreen}
                onSelect={() => select(c.id)}
              />
            ) : (
              <div class="arch-empty muted" key={`e${i}`}>
                ячейка {i + 1}
              </div>
            ),
          )}
        </div>
        {readiness !== 'ready' && note && <div class={readiness === 'error' ? 'banner bad arch-note' : 'hint arch-note'}>{note}</div>}
        {readiness === 'ready' && note && <div class="hint arch-note">{note}</div>}
        <div class="arch-transport">
          <div class="row">
            <button class="small" title={fullscreen ? 'Выйти из полноэкранного режима (Esc)' : 'На весь экран (Esc)'} onClick={toggleFull}>
              {fullscreen ? 'Свернуть' : '□'}
            </button>
            <button class={tool === 'zoom' ? 'small current' : 'small'} title="Лупа: выделите рамкой участок кадра" onClick={() => setTool('zoom')}>
              Лупа
            </button>
            <button class={tool === 'pan' ? 'small current' : 'small'} title="Рука: перетаскивание увеличенного кадра" onClick={() => setTool('pan')}>
              Рука
            </button>
            <button class="small" title="Отдалить" disabled={zoom.scale <= 1} onClick={() => setZoom(stepZoom(zoom, -0.5))}>
              −
            </button>
            <span class="mono">{zoom.scale > 1.001 ? `${zoom.scale.toFixed(1)}×` : '1:1'}</span>
            <button class="small" title="Приблизить" disabled={zoom.scale >= 8} onClick={() => setZoom(stepZoom(zoom, 0.5))}>
              +
            </button>
          </div>
          <div class="row arch-controls">
            <button
              ref={dateBtn}
              class="arch-date"
              title="Выбрать дату и время"
              onClick={() => setPickerOpen(!pickerOpen)}
            >
              <b class="mono">{formatTime(pos)}</b> <span class="mono">{formatDate(pos)}</span>
            </button>
            <button
              title="Назад на 10 секунд"
              aria-label="Назад на 10 секунд"
              onClick={() => {
                clock.pause();
                clock.setSpeed(1);
                seek(clock.position - 10000);
              }}
            >
              −10 с
            </button>
            <button
              class={running && speed < 0 ? 'current' : ''}
              title="Назад, ×2 за нажатие"
              aria-label="Назад, ×2 за нажатие"
              onClick={() => {
                clock.setSpeed(backwardSpeed(clock.speed));
                clock.play();
              }}
            >
              ◀◀
            </button>
            {running ? (
              <button class="primary" onClick={() => clock.pause()}>
                Пауза
              </button>
            ) : (
              <button
                class="primary"
                onClick={() => {
                  clock.setSpeed(1);
                  clock.play();
                }}
              >
                Пуск
              </button>
            )}
            <button
              class={running && speed > 1 ? 'current' : ''}
              title="Вперёд, ×2 за нажатие"
              aria-label="Вперёд, ×2 за нажатие"
              onClick={() => {
                clock.setSpeed(forwardSpeed(clock.speed));
                clock.play();
              }}
            >
              ▶▶
            </button>
            <button
              title="Вперёд на 10 секунд"
              aria-label="Вперёд на 10 секунд"
              onClick={() => {
                clock.pause();
                clock.setSpeed(1);
                seek(clock.position + 10000);
              }}
            >
              +10 с
            </button>
            <button class="arch-speed mono" title="Вернуть обычный ход" disabled={speed === 1} onClick={() => clock.setSpeed(1)}>
              {speedLabel(speed)}
            </button>
            {running && Math.abs(speed) >= 8 && (
              <span class="chip warn" title="Обзор по опорным кадрам. Пауза загружает точный кадр записи.">
                Обзор по кадрам
              </span>
            )}
            <button disabled={!selected} title={latestNote || 'Перейти к последней доступной записи'} onClick={latest}>
              Последняя запись
            </button>
            {latestNote && <span class="hint arch-latest">{latestNote}</span>}
          </div>
          <div class="row">
            <button class={allPicked ? 'small current' : 'small'} title="Показать все камеры" disabled={cameras.length <= 1} onClick={pickAll}>
              Все
            </button>
            <button
              class={picked.length === 1 ? 'small current' : 'small'}
              title="Показать только выбранную камеру"
              disabled={!selected}
              onClick={() => {
                if (!selected) return;
                setPicked([selected.id]);
                setGrid(1);
              }}
            >
              Одна
            </button>
            {[1, 4, 9, 16].map((s) => {
              const g = gridShape(s);
              return (
                <button key={s} class={grid === s ? 'small current' : 'small'} onClick={() => setGrid(s)}>
                  {s === 1 ? '1' : `${g.cols}×${g.rows}`}
                </button>
              );
            })}
          </div>
        </div>
        {pickerOpen && (
          <DateTimePicker
            anchor={dateBtn.current}
            value={position}
            onPick={(t) => {
              seek(t);
              clock.play();
            }}
            onClose={() => setPickerOpen(false)}
          />
        )}
        <Timeline
          cameras={readiness === 'ready' ? shown : []}
          position={position}
          centre={centre}
          windowMs={windowMs}
          spans={spans}
          hits={hits}
          setScale={setWindowMs}
          setCentre={setCentre}
          onGrab={() => {
            clock.pause();
            clock.setSpeed(1);
          }}
          onSeek={seek}
          onDragging={(d) => {
            dragging.current = d;
          }}
        />
        {availNote && <div class="banner bad">{availNote}</div>}
      </div>
      <aside class="arch-side">
        {selected && (
          <>
            <div class="group-caption">{selected.name}</div>
            <button onClick={() => setDialog('motion')}>Поиск движения</button>
            {canExport && <button onClick={() => setDialog('export')}>Выгрузка записи</button>}
            {canNote && <button onClick={() => setDialog(dialog === 'note' ? null : 'note')}>Поставить метку</button>}
            {dialog === 'note' && (
              <div class="arch-notefield">
                <div class="hint">{formatDateTime(new Date(clock.position))}</div>
                <input
                  placeholder="Что произошло"
                  value={noteText}
                  onInput={(e) => setNoteText((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => e.key === 'Enter' && saveNote()}
                />
                <button disabled={!noteText.trim()} onClick={saveNote}>
                  Сохранить
                </button>
              </div>
            )}
            <button onClick={saveFrame}>Сохранить кадр</button>
            {sideNote.text && <div class={sideNote.bad ? 'banner bad' : 'banner good'}>{sideNote.text}</div>}
          </>
        )}
      </aside>
      {dialog === 'motion' && selected && (
        <MotionDialog
          camera={selected}
          position={clock.position}
          windowMs={windowMs}
          onHits={(camera, list) => setHits((old) => ({ ...old, [camera]: list }))}
          onPlay={(t) => {
            seek(t);
            clock.setSpeed(1);
            clock.play();
          }}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog === 'export' && (
        <ExportDialog
          user={user}
          cameras={cameras}
          initial={picked.length ? picked : selected ? [selected.id] : []}
          position={clock.position}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}

// A jump recreates the page at the jump's moment.
export function ArchiveMode(props: PageProps) {
  return <ArchivePage key={props.jump?.seq ?? 0} {...props} />;
}
