import { useEffect, useRef, useState } from 'preact/hooks';
import type { ArchiveClock, SourceState } from './clock';
import { ArchivePlayback } from './playback';
import type { QualitySource } from './proxy';
import { chooseProxyQuality, type ProxyQuality } from './rules';
import { formatDateTime } from '../format';
import { ZoomStage, type ZoomState } from './zoom';
import { SoundControl } from './sound';

export type Readiness = 'pending' | 'ready' | 'empty' | 'error';

export interface TileProps {
  camera: { id: string; name: string };
  clock: ArchiveClock;
  selected: boolean;
  alone: boolean;
  readiness: Readiness;
  readyNote: string;
  speed: number;
  qualityChoice: 'auto' | 'source';
  setQualityChoice: (q: 'auto' | 'source') => void;
  zoom: ZoomState;
  setZoom: (z: ZoomState) => void;
  tool: 'zoom' | 'pan';
  fullscreen: boolean;
  onSelect: () => void;
}

const WAY_TIPS = {
  proxy: 'Ускоренное видео: часть кадров пропущена, разрешение сохранено. На паузе показывается точный кадр.',
  images: 'Облегчённый обзор: прореженные кадры обратного просмотра. Пауза открывает кадр в полном разрешении.',
  preview: 'Обзор по опорным кадрам снижает нагрузку на сеть. Пауза открывает точный кадр.',
};

const QUALITY_TIP =
  'Авто: качество следует размеру кадра, для одной камеры не ниже 1080p, при увеличении — исходное. Исходное: до 3840 × 2160 без увеличения маленьких записей.';

export function ArchiveTile(p: TileProps) {
  const video = useRef<HTMLVideoElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<{ s: SourceState; m: string }>({ s: 'loading', m: '' });
  const [frame, setFrame] = useState<number | null>(null);
  const [way, setWay] = useState({ preview: false, images: false, proxy: false });
  const [shown, setShown] = useState<{ q: ProxyQuality | null; w: number; h: number }>({ q: null, w: 0, h: 0 });
  const [position, setPosition] = useState(p.clock.position);
  const geometry = useRef({ previous: null as ProxyQuality | null, ratio: window.devicePixelRatio });
  const live = useRef(p);
  live.current = p;
  const mse = typeof MediaSource !== 'undefined';

  const pick = (): ProxyQuality => {
    const el = box.current;
    const v = video.current;
    const r = el?.getBoundingClientRect();
    const q = chooseProxyQuality(
      live.current.qualityChoice,
      {
        width: r?.width ?? 0,
        height: r?.height ?? 0,
        videoWidth: v?.videoWidth ?? 0,
        videoHeight: v?.videoHeight ?? 0,
        pixelRatio: window.devicePixelRatio,
        zoom: live.current.zoom.scale,
        alone: live.current.alone,
        fullscreen: live.current.fullscreen,
      },
      geometry.current.previous,
    );
    geometry.current = { previous: q, ratio: window.devicePixelRatio };
    return q;
  };
  const chosen = useRef<ProxyQuality>('1080');

  useEffect(() => {
    if (!mse || p.readiness !== 'ready' || !video.current) return;
    const quality: QualitySource = {
      quality: () => {
        if (window.devicePixelRatio !== geometry.current.ratio) chosen.current = pick();
        return chosen.current;
      },
      shown: (q, w, h) => setShown({ q, w, h }),
    };
    chosen.current = pick();
    const pb = new ArchivePlayback(
      video.current,
      p.camera.id,
      p.clock,
      (s, m) => setState({ s, m }),
      (t) => setFrame(t),
      (preview, images, proxy) => setWay({ preview, images, proxy }),
      quality,
    );
    const off = p.clock.listen(() => setPosition(p.clock.position));
    return () => {
      off();
      pb.close();
    };
  }, [p.camera.id, p.clock, p.readiness, mse]);

  useEffect(() => {
    const again = () => {
      chosen.current = pick();
    };
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(again) : null;
    if (box.current) ro?.observe(box.current);
    window.addEventListener('resize', again);
    document.addEventListener('fullscreenchange', again);
    document.addEventListener('korvanta-fullscreen-change', again);
    video.current?.addEventListener('resize', again);
    again();
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', again);
      document.removeEventListener('fullscreenchange', again);
      document.removeEventListener('korvanta-fullscreen-change', again);
    };
  }, [p.qualityChoice, p.zoom.scale, p.alone, p.fullscreen]);

  const wayName = way.proxy ? 'Ускоренное видео' : way.images ? 'Облегчённый обзор' : way.preview ? 'Обзор по кадрам' : '';
  const wayTip = way.proxy ? WAY_TIPS.proxy : way.images ? WAY_TIPS.images : WAY_TIPS.preview;
  let overlay: preact.JSX.Element | null = null;
  if (!mse) overlay = <div class="arch-overlay">Браузер не поддерживает просмотр архива</div>;
  else if (p.readiness === 'pending')
    overlay = (
      <div class="arch-overlay">
        <b>{p.camera.name}</b>
        <span>
          <span class="spinner" /> Поиск последней записи…
        </span>
      </div>
    );
  else if (p.readiness === 'empty')
    overlay = (
      <div class="arch-overlay">
        <b>{p.camera.name}</b>
        <span>Записи нет</span>
      </div>
    );
  else if (p.readiness === 'error')
    overlay = (
      <div class="arch-overlay bad-text">
        <b>{p.camera.name}</b>
        <span>{p.readyNote}</span>
      </div>
    );
  else if (state.s === 'loading')
    overlay = (
      <div class="arch-overlay soft">
        <span class="spinner" /> Загрузка…
      </div>
    );
  else if (state.s === 'gap') overlay = <div class="arch-overlay">Записи нет</div>;
  else if (state.s === 'error') overlay = <div class="arch-overlay bad-text">{state.m}</div>;

  const timeText =
    frame !== null
      ? `${way.proxy ? '≈ ' : ''}${formatDateTime(new Date(Math.floor(frame / 1000) * 1000))}`
      : `Запрошено: ${formatDateTime(new Date(position))}`;
  const zoomed = p.zoom.scale > 1.001;
  const backward = p.speed < 0;
  return (
    <div
      class={p.selected ? 'arch-tile selected' : 'arch-tile'}
      data-camera={p.camera.id}
      data-frame={frame ?? undefined}
      data-state={p.readiness === 'ready' ? state.s : p.readiness}
      onClick={() => p.onSelect()}
    >
      <div class="arch-picture" ref={box}>
        <ZoomStage zoom={p.zoom} setZoom={p.selected ? p.setZoom : () => {}} tool={p.tool}>
          <video ref={video} muted playsInline draggable={false} class="arch-video" />
        </ZoomStage>
        {overlay}
      </div>
      <div class="arch-bar">
        <b class="arch-name">{p.camera.name}</b>
        <SoundControl video={video} enabled={p.selected && p.speed === 1 && p.clock.running !== undefined} speedOne={p.speed === 1} selected={p.selected} />
        {wayName && (
          <span class="chip warn arch-way" title={wayTip}>
            {wayName}
          </span>
        )}
        {zoomed && <span class="chip">{p.zoom.scale.toFixed(1)}×</span>}
        {zoomed && (
          <button
            class="small"
            title="Показать кадр целиком"
            onClick={(e) => {
              e.stopPropagation();
              p.setZoom({ scale: 1, x: 0, y: 0 });
            }}
          >
            Сброс
          </button>
        )}
        {way.proxy && (
          <span class="arch-size mono" title="Размер кадра, который сейчас показан; новое качество вступает после уже подготовленных кадров, без остановки">
            {shown.q ? `${shown.w} × ${shown.h}` : 'Подготовка видео'}
            {shown.q && shown.q !== chosen.current ? ' · смена качества…' : ''}
          </span>
        )}
        <span class="spacer" />
        {p.selected && (
          <label class="arch-quality" title={QUALITY_TIP}>
            Качество
            <select
              title={backward ? 'Выбор качества доступен для ускоренного просмотра вперёд' : 'Качество ускоренного архива'}
              aria-label="Качество ускоренного архива"
              disabled={backward}
              value={p.qualityChoice}
              onClick={(e) => e.stopPropagation()}
              onChange={(e) => p.setQualityChoice((e.target as HTMLSelectElement).value as 'auto' | 'source')}
            >
              <option value="auto">Авто</option>
              <option value="source">Исходное</option>
            </select>
          </label>
        )}
        <span class="arch-time mono">{timeText}</span>
      </div>
    </div>
  );
}
