// A playing camera: the player's video with its state, the on-picture label
// and the cell's tools.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { CameraView } from '../api';
import { formatDateTime, stateWord } from '../format';
import { readPref, writePref } from '../storage';
import type { Quality } from '../livesocket';
import { LivePlayer, TEXT_CONNECTING, type PlayerState, type VideoLike } from './player';
import { FullscreenButton, SoundControl, ZoomStage, ZoomTools, leaveFullscreen, useFullscreen, useZoom, type ZoomControl } from './tools';
import { ArchiveIcon, DownloadIcon } from '../ui/icons';
import type { ComponentChildren } from 'preact';

export const DRAG_TYPE = 'korvanta/camera';

// A cell a camera from the tree can be dropped on; `over` marks it while a
// camera is dragged above it.
export function useCameraDrop(onDrop: (camera: string) => void) {
  const [over, setOver] = useState(false);
  return {
    over,
    handlers: {
      onDragOver: (e: DragEvent) => {
        if (!e.dataTransfer?.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        setOver(true);
      },
      onDragLeave: () => setOver(false),
      onDrop: (e: DragEvent) => {
        setOver(false);
        const id = e.dataTransfer?.getData(DRAG_TYPE);
        if (!id) return;
        e.preventDefault();
        onDrop(id);
      },
    },
  };
}
const WIDTH_KEY = 'korvanta.mainWidth';

// The page's clock: one tick a second re-renders only the labels.
export const clock = signal(new Date());

function mainWidths(): Record<string, number> {
  try {
    const v = JSON.parse(readPref(WIDTH_KEY) ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function rememberWidth(camera: string, width: number) {
  const all = mainWidths();
  if (all[camera] === width) return;
  all[camera] = width;
  writePref(WIDTH_KEY, JSON.stringify(all));
}

// The video element with its player; the player lives as long as camera,
// quality and the retry count stay the same.
export function LiveVideo(props: { camera: string; quality: Quality; onVideo?: (v: HTMLVideoElement | null) => void }) {
  const ref = useRef<HTMLVideoElement>(null);
  const [state, setState] = useState<PlayerState>({ kind: 'connecting', text: TEXT_CONNECTING });
  const [attempt, setAttempt] = useState(0);
  const { camera, quality, onVideo } = props;
  useEffect(() => {
    onVideo?.(ref.current);
    return () => onVideo?.(null);
  }, [onVideo]);
  useEffect(() => {
    const p = new LivePlayer(camera, quality, ref.current as unknown as VideoLike);
    p.onState = setState;
    p.start();
    return () => p.stop();
  }, [camera, quality, attempt]);
  return (
    <>
      <video ref={ref} class="live-video" autoplay muted playsInline draggable={false} data-camera={camera} data-quality={quality} />
      {state.kind === 'failed' ? (
        <div class="live-state failed">
          <span>{state.text}</span>
          <button onClick={() => setAttempt((n) => n + 1)}>Повторить</button>
        </div>
      ) : state.kind === 'playing' ? (
        state.stalled && <div class="live-state">Буфер</div>
      ) : (
        <div class="live-state">{state.text}</div>
      )}
    </>
  );
}

function PictureSize({ video }: { video: HTMLVideoElement | null }) {
  void clock.value;
  if (!video || !video.videoWidth) return null;
  return (
    <>
      {video.videoWidth}×{video.videoHeight}
    </>
  );
}

// The tools at the top right and the label in its corner. A top label
// shares one column with the tools, below them while they are shown, so
// the tools never cover the camera's name and time.
export function CellOverlay(props: { corner: string; label: ComponentChildren; tools: ComponentChildren }) {
  const top = !['bl', 'br'].includes(props.corner);
  return (
    <>
      <div class="cell-top">
        {props.tools}
        {top && props.label}
      </div>
      {!top && props.label}
    </>
  );
}

export function Label(props: { name: string; corner: string; quality: Quality; video: HTMLVideoElement | null }) {
  const corner = ['tl', 'tr', 'bl', 'br'].includes(props.corner) ? props.corner : 'tl';
  const now = clock.value;
  const v = props.video;
  return (
    <div class={`live-label ${corner}`}>
      <b>{props.name}</b> {formatDateTime(now)}
      {v && v.videoWidth > 0 && (
        <div>
          {props.quality === 'sub' ? 'Второй' : 'Основной'} поток · <PictureSize video={v} />
        </div>
      )}
    </div>
  );
}

const snapshotURL = (id: string) => `/api/v1/cameras/${encodeURIComponent(id)}/snapshot.jpg?t=${Date.now()}`;

export function CellTools(props: {
  camera: CameraView;
  zoom: ZoomControl;
  target: { current: HTMLElement | null };
  canArchive: boolean;
  openArchive: () => void;
  openSettings: () => void;
}) {
  const [error, setError] = useState('');
  const leaveThen = (fn: () => void) => async () => {
    setError('');
    if (!(await leaveFullscreen())) {
      setError('Не удалось выйти из полноэкранного режима. Нажмите Esc и повторите.');
      return;
    }
    fn();
  };
  const c = props.camera;
  return (
    <div class="cell-tools" onDblClick={(e) => e.stopPropagation()}>
      <ZoomTools zoom={props.zoom} />
      <span class="tool-sep" />
      <FullscreenButton target={props.target as never} compact />
      <a
        class="tool"
        title="Сохранить кадр"
        href={snapshotURL(c.id)}
        download={`${c.name}.jpg`}
        onClick={(e) => {
          (e.currentTarget as HTMLAnchorElement).href = snapshotURL(c.id);
        }}
      >
        <DownloadIcon />
      </a>
      {props.canArchive && (
        <button class="tool" title="Архив этой камеры" onClick={leaveThen(props.openArchive)}>
          <ArchiveIcon />
        </button>
      )}
      <button class="tool" title="Настройки камеры" onClick={leaveThen(props.openSettings)}>
        ⚙
      </button>
      {error && <div class="bad-text tool-error">{error}</div>}
    </div>
  );
}

export function LiveCell(props: {
  camera: CameraView;
  index: number;
  told: Quality;
  corner: string;
  canArchive: boolean;
  onOpen: () => void;
  onPicker: (e: MouseEvent) => void;
  onDrop: (camera: string) => void;
  openArchive: () => void;
  openSettings: () => void;
}) {
  const c = props.camera;
  const root = useRef<HTMLDivElement>(null);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const [selfSub, setSelfSub] = useState(false);
  const drop = useCameraDrop((id) => props.onDrop(id));
  const fs = useFullscreen();
  const zoom = useZoom(() => video);
  const inFullscreen = !!root.current && fs === root.current;
  const quality: Quality = inFullscreen ? 'main' : props.told === 'sub' || (selfSub && c.has_sub) ? 'sub' : 'main';

  // The switch holds until the camera or the told quality changes.
  useEffect(() => setSelfSub(false), [c.id, props.told]);

  // A main picture more than twice as wide as the cell can show switches
  // the cell to the sub stream by itself.
  useEffect(() => {
    if (!c.has_sub || props.told !== 'main' || selfSub || quality !== 'main') return;
    const deviceWidth = () => (root.current?.clientWidth ?? 0) * (window.devicePixelRatio || 1);
    const remembered = mainWidths()[c.id];
    if (typeof remembered === 'number' && deviceWidth() > 0 && remembered > 2 * deviceWidth()) {
      setSelfSub(true);
      return;
    }
    const look = () => {
      if (!video || !video.videoWidth) return;
      rememberWidth(c.id, video.videoWidth);
      if (video.videoWidth > 2 * deviceWidth()) setSelfSub(true);
    };
    const first = setTimeout(look, 150);
    const every = setInterval(look, 3000);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, [c.id, c.has_sub, props.told, selfSub, quality, video]);

  const streaming = c.running && c.state === 'streaming';
  return (
    <div
      ref={root}
      class={drop.over ? 'cell live drop' : 'cell live'}
      {...drop.handlers}
    >
      <ZoomStage zoom={zoom} onDblClick={props.onOpen} onContextMenu={props.onPicker}>
        <LiveVideo camera={c.id} quality={quality} onVideo={setVideo} />
      </ZoomStage>
      <CellOverlay
        corner={props.corner}
        label={<Label name={c.name} corner={props.corner} quality={quality} video={video} />}
        tools={
          <CellTools
            camera={c}
            zoom={zoom}
            target={root}
            canArchive={props.canArchive}
            openArchive={props.openArchive}
            openSettings={props.openSettings}
          />
        }
      />
      <div class="cell-bar">
        <span
          class="grip"
          title="Перетащите в другую ячейку"
          draggable
          onDragStart={(e) => e.dataTransfer?.setData(DRAG_TYPE, c.id)}
        >
          ⠿
        </span>
        <span class={streaming ? 'chip good' : 'chip warn'}>{streaming ? `${Math.round(c.fps)} к/с` : stateWord(c.state)}</span>
        {zoom.z.scale > 1 && <span class="chip">{zoom.z.scale.toFixed(1)}×</span>}
        <SoundControl video={video} />
      </div>
    </div>
  );
}
