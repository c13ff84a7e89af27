// In-picture tools shared by live cells and archive tiles: digital zoom,
// full screen and the one audible camera of the page.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { NO_ZOOM, clamp, frame, pan, step, wheel, type Size, type Zoom } from './zoom';
import { PLAY_REFUSED, VolumeSlider, soundTip, takeAudioFocus, useAudioTrack } from '../media-tools/sound';
import { FitIcon, HandIcon, LensIcon } from '../ui/icons';

export type ZoomTool = 'zoom' | 'pan';

export interface ZoomControl {
  z: Zoom;
  set: (z: Zoom) => void;
  tool: ZoomTool;
  setTool: (t: ZoomTool) => void;
  // True for 500 ms after a drag, so the click that ends it does nothing else.
  justDragged: () => boolean;
  markDragged: () => void;
  stage: RefObject<HTMLDivElement>;
  videoSize: () => Size | null;
}

export function useZoom(video: () => HTMLVideoElement | null): ZoomControl {
  const [z, set] = useState<Zoom>(NO_ZOOM);
  const [tool, setTool] = useState<ZoomTool>('pan');
  const dragged = useRef(0);
  const stage = useRef<HTMLDivElement>(null);
  return {
    z,
    set,
    tool,
    setTool,
    justDragged: () => performance.now() - dragged.current < 500,
    markDragged: () => {
      dragged.current = performance.now();
    },
    stage,
    videoSize: () => {
      const v = video();
      return v && v.videoWidth > 0 ? { w: v.videoWidth, h: v.videoHeight } : null;
    },
  };
}

function stageSize(c: ZoomControl): Size {
  const r = c.stage.current?.getBoundingClientRect();
  return r ? { w: r.width, h: r.height } : { w: 0, h: 0 };
}

export function ZoomStage(props: {
  zoom: ZoomControl;
  children: ComponentChildren;
  onDblClick?: () => void;
  onContextMenu?: (e: MouseEvent) => void;
}) {
  const c = props.zoom;
  const drag = useRef<{ x: number; y: number; z: Zoom; moved: boolean } | null>(null);
  const [box, setBox] = useState<{ x: number; y: number; w: number; h: number } | null>(null);
  const [dragging, setDragging] = useState(false);

  const local = (e: MouseEvent) => {
    const r = c.stage.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top, w: r.width, h: r.height };
  };

  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const p = local(e);
    c.set(wheel(c.z, e.deltaY < 0, p.x - p.w / 2, p.y - p.h / 2, stageSize(c), c.videoSize()));
  };
  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    const p = local(e);
    drag.current = { x: p.x, y: p.y, z: c.z, moved: false };
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = local(e);
    const dx = p.x - d.x;
    const dy = p.y - d.y;
    if (c.tool === 'zoom') {
      const r = { x: Math.min(d.x, p.x), y: Math.min(d.y, p.y), w: Math.abs(dx), h: Math.abs(dy) };
      if (r.w > 3 || r.h > 3) d.moved = true;
      setBox(r);
    } else {
      if (Math.hypot(dx, dy) > 4) d.moved = true;
      if (c.z.scale > 1) {
        setDragging(true);
        c.set(pan(d.z, dx, dy, stageSize(c), c.videoSize()));
      }
    }
  };
  const onUp = () => {
    const d = drag.current;
    drag.current = null;
    setDragging(false);
    if (d?.moved) c.markDragged();
    if (box) {
      const next = frame(c.z, box, stageSize(c), c.videoSize());
      if (next) c.set(next);
      setBox(null);
    }
  };

  const z = clamp(c.z, stageSize(c), c.videoSize());
  const cursor = c.tool === 'zoom' ? 'crosshair' : z.scale > 1 ? 'grab' : 'default';
  return (
    <div
      class="zoom-stage"
      ref={c.stage}
      style={{ cursor }}
      onWheel={onWheel}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
      onDblClick={() => {
        if (!c.justDragged()) props.onDblClick?.();
      }}
      onContextMenu={(e) => {
        if (!props.onContextMenu) return;
        e.preventDefault();
        props.onContextMenu(e);
      }}
    >
      <div
        class="zoom-content"
        style={{
          transform: `translate(${z.x}px, ${z.y}px) scale(${z.scale})`,
          transition: dragging ? 'none' : 'transform 180ms ease',
        }}
      >
        {props.children}
      </div>
      {box && <div class="zoom-box" style={{ left: box.x, top: box.y, width: box.w, height: box.h }} />}
    </div>
  );
}

// The compact cell tools for zoom.
export function ZoomTools({ zoom: c }: { zoom: ZoomControl }) {
  const s = () => stageSize(c);
  return (
    <>
      <button class={c.tool === 'zoom' ? 'tool on' : 'tool'} title="Лупа: выделите рамкой участок кадра" onClick={() => c.setTool('zoom')}>
        <LensIcon />
      </button>
      <button class={c.tool === 'pan' ? 'tool on' : 'tool'} title="Рука: перетаскивание увеличенного кадра" onClick={() => c.setTool('pan')}>
        <HandIcon />
      </button>
      <button class="tool" title="Приблизить" disabled={c.z.scale >= 8} onClick={() => c.set(step(c.z, 1, s(), c.videoSize()))}>
        +
      </button>
      <button class="tool" title="Отдалить" disabled={c.z.scale <= 1} onClick={() => c.set(step(c.z, -1, s(), c.videoSize()))}>
        −
      </button>
      <button class="tool" title="Кадр целиком" disabled={c.z.scale <= 1} onClick={() => c.set(NO_ZOOM)}>
        <FitIcon />
      </button>
    </>
  );
}

// "−", "1:1" or the factor, "+" for the single-camera bar.
export function ZoomBar({ zoom: c }: { zoom: ZoomControl }) {
  const s = () => stageSize(c);
  return (
    <span class="row">
      <button title="Отдалить" disabled={c.z.scale <= 1} onClick={() => c.set(step(c.z, -1, s(), c.videoSize()))}>
        −
      </button>
      <button title="Кадр целиком" onClick={() => c.set(NO_ZOOM)}>
        {c.z.scale <= 1 ? '1:1' : `${c.z.scale.toFixed(1)}×`}
      </button>
      <button title="Приблизить" disabled={c.z.scale >= 8} onClick={() => c.set(step(c.z, 1, s(), c.videoSize()))}>
        +
      </button>
    </span>
  );
}

interface HostVideo {
  setFullscreen(on: boolean): void;
  onExitFullscreen?: (fn: () => void) => void;
}

function host(): HostVideo | null {
  return ((window as unknown as { korvantaVideo?: HostVideo }).korvantaVideo as HostVideo) ?? null;
}

let hostExitRegistered = false;
let hostElement: HTMLElement | null = null;

function hostSet(el: HTMLElement | null) {
  const h = host()!;
  if (!hostExitRegistered && h.onExitFullscreen) {
    hostExitRegistered = true;
    h.onExitFullscreen(() => {
      hostElement?.classList.remove('video-fullscreen');
      hostElement = null;
      document.dispatchEvent(new Event('korvanta-fullscreen-change'));
    });
  }
  hostElement?.classList.remove('video-fullscreen');
  hostElement = el;
  el?.classList.add('video-fullscreen');
  h.setFullscreen(el !== null);
  document.dispatchEvent(new Event('korvanta-fullscreen-change'));
}

export function fullscreenElement(): Element | null {
  return host() ? hostElement : document.fullscreenElement;
}

// Leaves full screen; false when that failed.
export async function leaveFullscreen(): Promise<boolean> {
  try {
    if (host()) {
      if (hostElement) hostSet(null);
    } else if (document.fullscreenElement) await document.exitFullscreen();
    return true;
  } catch {
    return false;
  }
}

// Re-renders on every change of full screen; returns the element in it.
export function useFullscreen(): Element | null {
  const [el, setEl] = useState<Element | null>(() => fullscreenElement());
  useEffect(() => {
    const on = () => setEl(fullscreenElement());
    document.addEventListener('fullscreenchange', on);
    document.addEventListener('korvanta-fullscreen-change', on);
    return () => {
      document.removeEventListener('fullscreenchange', on);
      document.removeEventListener('korvanta-fullscreen-change', on);
    };
  }, []);
  return el;
}

export function FullscreenButton(props: { target: RefObject<HTMLElement>; compact?: boolean }) {
  const current = useFullscreen();
  const [error, setError] = useState('');
  const on = !!props.target.current && current === props.target.current;
  const { target } = props;
  useEffect(
    () => () => {
      if (target.current && fullscreenElement() === target.current) void leaveFullscreen();
    },
    [target],
  );
  const toggle = async () => {
    setError('');
    const el = target.current;
    if (!el) return;
    try {
      if (host()) hostSet(on ? null : el);
      else if (on) await document.exitFullscreen();
      else await el.requestFullscreen();
    } catch {
      setError('Не удалось открыть полный экран. Попробуйте ещё раз.');
    }
  };
  const title = on ? 'Выйти из полноэкранного режима' : 'На весь экран';
  return (
    <>
      <button class={props.compact ? 'tool' : ''} title={`${title} (Esc)`} onClick={toggle}>
        {props.compact ? '▣' : on ? '▣ Свернуть' : '▣'}
      </button>
      {error && <span class="bad-text tool-error">{error}</span>}
    </>
  );
}

// One audible camera per page; the element stays muted unless this control
// is on, the rate is 1 and the tile is selected.
export function SoundControl(props: { video: HTMLVideoElement | null; rate?: number; selected?: boolean }) {
  const { video } = props;
  const rate = props.rate ?? 1;
  const selected = props.selected ?? true;
  const [on, setOn] = useState(false);
  const [volume, setVolume] = useState(0.7);
  const [error, setError] = useState('');
  const audio = useAudioTrack(() => video, video, () => setOn(false));

  const audible = on && audio && rate === 1 && selected;
  useEffect(() => {
    if (!video) return;
    video.muted = !audible;
    video.volume = volume;
    if (audible) {
      const p = video.play();
      p?.catch?.(() => {
        setOn(false);
        setError(PLAY_REFUSED);
      });
    }
  }, [video, audible, volume]);

  const enabled = audio && rate === 1 && selected;
  const tip = soundTip(audio, rate === 1);
  return (
    <span class="sound row">
      <button
        class="sound-button"
        disabled={!enabled}
        title={tip}
        aria-label="Звук камеры"
        onClick={() => {
          setError('');
          const next = !on;
          setOn(next);
          if (next) takeAudioFocus(video);
        }}
      >
        {on && enabled ? 'Звук вкл.' : 'Звук выкл.'}
      </button>
      {on && enabled && <VolumeSlider volume={volume} setVolume={setVolume} />}
      {error && <span class="bad-text">{error}</span>}
    </span>
  );
}
