// The live view: a grid of playing cameras, the picker, views and the
// single-camera view with PTZ.
import { useEffect, useRef, useState } from 'preact/hooks';
import { onAccountChange } from '../account';
import { ApiClient, type CameraView } from '../api';
import { formatTime, stateWord } from '../format';
import { canOnCamera, hasPermission } from '../perm';
import type { PageProps } from '../pages';
import { CellOverlay, CellTools, Label, useCameraDrop, LiveCell, LiveVideo, clock } from './cell';
import { LayoutStore, readGrid, sideEntry, type Grid } from './layout';
import { PtzPanel } from './ptz';
import { FullscreenButton, SoundControl, ZoomBar, ZoomStage, fullscreenElement, useFullscreen, useZoom } from './tools';
import { ViewsPopup, defaultView, useViews, type View } from './views';
import './live.css';

const PRESETS: Grid[] = [
  { cols: 1, rows: 1 },
  { cols: 2, rows: 2 },
  { cols: 3, rows: 2 },
  { cols: 3, rows: 3 },
  { cols: 4, rows: 4 },
  { cols: 5, rows: 5 },
];

function unlisted(id: string): CameraView {
  return {
    id,
    name: '',
    host: '',
    enabled: true,
    state: 'connecting',
    running: false,
    frames: 0,
    keyframes: 0,
    fps: 0,
    kbps: 0,
    reconnects: 0,
    pts_jumps: 0,
    subscribers: 0,
    segments: 0,
    ptz: false,
    pool_id: '',
    has_sub: false,
  };
}

function dot(c: CameraView): string {
  if (c.running && c.state === 'streaming') return 'dot good';
  if (c.running) return 'dot warn';
  return 'dot idle';
}

function Picker(props: {
  at: { x: number; y: number };
  cameras: CameraView[];
  current: string | null;
  onPick: (id: string | null) => void;
  onClose: () => void;
}) {
  const [q, setQ] = useState('');
  const f = q.toLowerCase();
  const shown = props.cameras.filter((c) => !f || c.name.toLowerCase().includes(f) || c.host.toLowerCase().includes(f));
  const w = 260;
  const h = Math.min(360, 90 + 28 * shown.length);
  const left = Math.max(8, Math.min(props.at.x, window.innerWidth - w - 8));
  const top = Math.max(8, Math.min(props.at.y, window.innerHeight - h - 8));
  const { onClose } = props;
  useEffect(() => {
    const outside = () => onClose();
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('mousedown', outside);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', outside);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  return (
    <div class="popup picker" style={{ left, top, width: w, height: h }} onMouseDown={(e) => e.stopPropagation()}>
      <input autoFocus placeholder="Камера…" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      <ul>
        {shown.map((c) => (
          <li key={c.id} class={c.id === props.current ? 'picker-item current' : 'picker-item'} onClick={() => props.onPick(c.id)}>
            <span class={dot(c)} />
            <span class="tree-name">{c.name}</span>
            <span class="mono muted">{c.fps ? `${Math.round(c.fps)} к/с` : '—'}</span>
          </li>
        ))}
      </ul>
      {shown.length === 0 && <div class="muted pad">Ничего не найдено</div>}
      {props.current && <button onClick={() => props.onPick(null)}>Очистить ячейку</button>}
    </div>
  );
}

function SingleView(props: PageProps & { camera: CameraView; onClose: () => void }) {
  const c = props.camera;
  const root = useRef<HTMLDivElement>(null);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const zoom = useZoom(() => video);
  const mayPtz = c.ptz && canOnCamera(props.user, 'camera.ptz', c.id);
  const [ptzOn, setPtzOn] = useState(true);
  const canArchive = canOnCamera(props.user, 'archive.view', c.id);
  const streaming = c.running && c.state === 'streaming';
  const openArchive = () => props.openArchiveAt(c.id, new Date());
  return (
    <div class="single" ref={root}>
      <div class="single-stage cell live">
        <ZoomStage zoom={zoom}>
          <LiveVideo camera={c.id} quality="main" onVideo={setVideo} />
        </ZoomStage>
        <CellOverlay
          corner={props.clientSettings.osdCorner}
          label={<Label name={c.name} corner={props.clientSettings.osdCorner} quality="main" video={video} />}
          tools={<CellTools camera={c} zoom={zoom} target={root} canArchive={canArchive} openArchive={openArchive} openSettings={() => props.openCamera(c.id)} />}
        />
        {mayPtz && ptzOn && <PtzPanel camera={c.id} />}
      </div>
      <div class="toolbar live-bar">
        <FullscreenButton target={root} />
        <button onClick={props.onClose}>← к сетке</button>
        <b>{c.name}</b>
        <SoundControl video={video} />
        <ZoomBar zoom={zoom} />
        {mayPtz && (
          <button class={ptzOn ? 'on' : ''} onClick={() => setPtzOn(!ptzOn)}>
            Поворот
          </button>
        )}
        {canArchive && <button onClick={openArchive}>В архив</button>}
        <button onClick={() => props.openCamera(c.id)}>Настройки камеры</button>
        <span class="spacer" />
        <span class="mono muted">
          {streaming ? `${c.fps.toFixed(1)} к/с · ${Math.round(c.kbps)} кбит/с · ` : `${stateWord(c.state)} · `}
          <Now />
        </span>
      </div>
    </div>
  );
}

function Now() {
  return <>{formatTime(clock.value)}</>;
}

// The layouts outlive a switch to another mode: the revision counts the
// changes since sign-in, and the server copy and the default view are looked
// at once per sign-in.
let kept: { userId: string; store: LayoutStore; known: { current: Set<string> }; started: boolean } | null = null;
onAccountChange(() => {
  kept?.store.close();
  kept = null;
});

function keptStore(userId: string, canSave: boolean) {
  if (kept?.userId !== userId) {
    kept?.store.close();
    const known = { current: new Set<string>() };
    const store = new LayoutStore({ grid: readGrid(), setGrid: () => {}, canSave, userId, known: () => known.current, api: ApiClient });
    kept = { userId, store, known, started: false };
  }
  return kept;
}

export function LivePage(props: PageProps) {
  const { user, cameras } = props;
  const [, setTick] = useState(0);
  const [picker, setPicker] = useState<{ index: number; x: number; y: number } | null>(null);
  const [single, setSingle] = useState<string | null>(null);
  const [viewsOpen, setViewsOpen] = useState(false);
  const [customOpen, setCustomOpen] = useState(false);
  const stage = useRef<HTMLDivElement>(null);
  const canSave = hasPermission(user, 'live.layout');
  const { views, reload } = useViews();
  const fs = useFullscreen();
  const k = keptStore(user.id, canSave);
  const store = k.store;
  const known = k.known;
  known.current = new Set(cameras.map((c) => c.id));
  const grid = store.grid;
  store.onChange = () => setTick((n) => n + 1);

  useEffect(() => {
    const t = setInterval(() => {
      clock.value = new Date();
    }, 1000);
    const storage = (e: StorageEvent) => store.onStorage(e.key);
    window.addEventListener('storage', storage);
    return () => {
      clearInterval(t);
      window.removeEventListener('storage', storage);
      store.onChange = () => {};
    };
  }, [store]);

  // The camera list arrives with the frame's first poll: the server copy and
  // the default view are checked against it, and an empty list before then
  // would empty every stored layout. Until it is in (or 3 s have passed),
  // stored cells play unlisted.
  const [listed, setListed] = useState(cameras.length > 0);
  useEffect(() => {
    const t = setTimeout(() => setListed(true), 3000);
    if (k.started) void reload().catch(() => {});
    return () => clearTimeout(t);
  }, []);
  useEffect(() => {
    if (cameras.length === 0) return;
    setListed(true);
    store.prune(known.current);
    if (k.started) return;
    k.started = true;
    void store.loadServer();
    reload()
      .then((list) => {
        const d = defaultView(list);
        if (d) store.apply(d.cols, d.rows, d.cells ?? [], true);
      })
      .catch(() => {});
  }, [cameras, store]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || fullscreenElement()) return;
      setSingle(null);
      setPicker(null);
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  const cells = store.current();
  const byId = new Map(cameras.map((c) => [c.id, c]));
  const n = grid.cols * grid.rows;
  const quality = n >= props.clientSettings.substreamThresholdCells ? 'sub' : 'main';
  const occupied = cells.filter((c) => c !== null && byId.has(c)).length;

  const { setTree } = props;
  useEffect(() => {
    setTree({
      cellOf: (id) => {
        const i = store.current().indexOf(id);
        return i >= 0 ? i + 1 : null;
      },
      clickTitle: (id) => {
        const i = store.current().indexOf(id);
        return i >= 0 ? `В ячейке ${i + 1}. Перетащите в другую` : 'Поставить в ячейку или перетащить';
      },
      onClick: (id) => {
        const now = store.current();
        const i = now.indexOf(id);
        if (i >= 0) store.place(i, null);
        else {
          const free = now.findIndex((c) => c === null || !known.current.has(c));
          if (free >= 0) store.place(free, id);
        }
      },
    });
  }, [setTree, store, cells.join(',')]);
  useEffect(() => () => setTree(null), [setTree]);

  const singleCamera = single ? byId.get(single) : undefined;
  useEffect(() => {
    if (single && !byId.has(single) && cameras.length > 0) setSingle(null);
  }, [single, cameras]);

  const isPreset = PRESETS.some((p) => p.cols === grid.cols && p.rows === grid.rows);
  const openPicker = (index: number) => (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setPicker({ index, x: e.clientX, y: e.clientY });
  };

  return (
    <div class="live-page">
      <div
        ref={stage}
        class={fs === stage.current && stage.current ? 'live-grid fullscreen' : 'live-grid'}
        style={{ gridTemplateColumns: `repeat(${grid.cols}, 1fr)`, gridTemplateRows: `repeat(${grid.rows}, 1fr)` }}
      >
        {cells.map((id, i) => {
          const cam = id !== null ? (byId.get(id) ?? (listed ? undefined : unlisted(id))) : undefined;
          if (!cam) {
            return (
              <EmptyCell key={`e${i}`} index={i} onPicker={openPicker(i)} onDrop={(c) => store.move(c, i)} />
            );
          }
          return (
            <LiveCell
              key={`c${i}`}
              camera={cam}
              index={i}
              told={quality}
              corner={props.clientSettings.osdCorner}
              canArchive={canOnCamera(user, 'archive.view', cam.id)}
              onOpen={() => setSingle(cam.id)}
              onPicker={openPicker(i)}
              onDrop={(c) => store.move(c, i)}
              openArchive={() => props.openArchiveAt(cam.id, new Date())}
              openSettings={() => props.openCamera(cam.id)}
            />
          );
        })}
      </div>
      <div class="toolbar live-bar">
        <FullscreenButton target={stage} />
        {PRESETS.map((p) => (
          <button
            key={`${p.cols}x${p.rows}`}
            class={p.cols === grid.cols && p.rows === grid.rows ? 'on' : ''}
            onClick={() => store.resize(p)}
          >
            {p.cols === 1 ? '1' : `${p.cols}×${p.rows}`}
          </button>
        ))}
        <button class={customOpen || !isPreset ? 'on' : ''} title="Задать свою сетку" onClick={() => setCustomOpen(!customOpen)}>
          Своя
        </button>
        {customOpen && (
          <span class="row">
            <input
              class="side-entry"
              type="number"
              min={1}
              max={10}
              value={grid.cols}
              onChange={(e) => store.resize({ cols: sideEntry((e.target as HTMLInputElement).value, grid.cols), rows: grid.rows })}
            />
            ×
            <input
              class="side-entry"
              type="number"
              min={1}
              max={10}
              value={grid.rows}
              onChange={(e) => store.resize({ cols: grid.cols, rows: sideEntry((e.target as HTMLInputElement).value, grid.rows) })}
            />
          </span>
        )}
        <button title="Разложить первые камеры по свободным ячейкам" onClick={() => store.fill(cameras.slice(0, n).map((c) => c.id))}>
          Заполнить
        </button>
        <button onClick={() => store.clear()}>Очистить</button>
        <span class="views-anchor">
          <button class={viewsOpen ? 'on' : ''} onClick={() => setViewsOpen(!viewsOpen)}>
            Виды {views.length}
          </button>
          {viewsOpen && (
            <ViewsPopup
              user={user}
              views={views}
              reload={reload}
              grid={grid}
              cells={cells}
              onApply={(v: View) => {
                store.apply(v.cols, v.rows, v.cells ?? [], false);
                setViewsOpen(false);
              }}
              onClose={() => setViewsOpen(false)}
            />
          )}
        </span>
        <span class="spacer" />
        <span class="muted">
          занято {occupied} из {n}
        </span>
      </div>
      {picker && (
        <Picker
          at={picker}
          cameras={cameras}
          current={cells[picker.index] ?? null}
          onPick={(id) => {
            store.place(picker.index, id);
            setPicker(null);
          }}
          onClose={() => setPicker(null)}
        />
      )}
      {singleCamera && <SingleView {...props} camera={singleCamera} onClose={() => setSingle(null)} />}
    </div>
  );
}

function EmptyCell(props: { index: number; onPicker: (e: MouseEvent) => void; onDrop: (camera: string) => void }) {
  const drop = useCameraDrop(props.onDrop);
  return (
    <div
      class={drop.over ? 'cell empty drop' : 'cell empty'}
      onContextMenu={props.onPicker}
      {...drop.handlers}
    >
      <span class="muted">ячейка {props.index + 1}</span>
      <button onClick={props.onPicker}>Выбрать камеру</button>
    </div>
  );
}
