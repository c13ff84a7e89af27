import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDate, formatDateTime, formatTime } from '../format';
import type { Spans } from './availability';
import { imageUrl } from './images';
import { bucketOf, clipSpans, rulerTicks, SCALES } from './pagerules';
import { holding, listSegments, type Seg } from './segments';

export interface TimelineProps {
  cameras: { id: string; name: string }[];
  position: number;
  centre: number;
  windowMs: number;
  spans: Record<string, Spans>;
  hits: Record<string, [number, number][]>;
  setScale: (ms: number) => void;
  setCentre: (c: number) => void;
  onGrab: () => void;
  onSeek: (t: number) => void;
  onDragging: (d: boolean) => void;
}

const THUMBS_MAX = 120;

// Key-frame thumbnails of hovered moments, the oldest released first.
class Thumbs {
  private urls = new Map<string, string>();
  private lists = new Map<string, { from: number; to: number; segs: Seg[] }>();
  async get(camera: string, at: number, windowMs: number, signal: AbortSignal): Promise<string | null> {
    const key = `${camera}|${at}`;
    const have = this.urls.get(key);
    if (have) return have;
    let l = this.lists.get(camera);
    if (!l || at < l.from || at > l.to) {
      const segs = await listSegments(camera, at - windowMs, at + windowMs, signal);
      l = { from: at - windowMs, to: at + windowMs, segs };
      this.lists.set(camera, l);
    }
    const seg = holding(l.segs, at);
    if (!seg) return null;
    const res = await fetch(imageUrl(camera, seg.id, Math.max(at, seg.startMs), 2), { signal });
    if (!res.ok) throw new Error(String(res.status));
    const url = URL.createObjectURL(await res.blob());
    this.urls.set(key, url);
    while (this.urls.size > THUMBS_MAX) {
      const [k, u] = this.urls.entries().next().value as [string, string];
      URL.revokeObjectURL(u);
      this.urls.delete(k);
    }
    return url;
  }
  close(): void {
    for (const u of this.urls.values()) URL.revokeObjectURL(u);
    this.urls.clear();
  }
}

export function Timeline(p: TimelineProps) {
  const el = useRef<HTMLDivElement>(null);
  const press = useRef<{ x: number; centre: number; dragging: boolean } | null>(null);
  const [hover, setHover] = useState<{ x: number; y: number; t: number; camera: string | null; thumb: string | null | 'wait' } | null>(null);
  const thumbs = useRef(new Thumbs());
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hoverBucket = useRef('');
  const hoverAc = useRef<AbortController | null>(null);
  useEffect(
    () => () => {
      thumbs.current.close();
      hoverAc.current?.abort();
    },
    [],
  );
  const from = p.centre - p.windowMs / 2;
  const to = p.centre + p.windowMs / 2;
  const LABEL = 120;
  const timeAt = (clientX: number) => {
    const r = el.current!.getBoundingClientRect();
    const w = Math.max(1, r.width - LABEL);
    return from + ((clientX - r.left - LABEL) / w) * p.windowMs;
  };
  const rowAt = (clientY: number): string | null => {
    if (p.cameras.length === 1) return p.cameras[0].id;
    const rows = el.current?.querySelectorAll<HTMLElement>('.tl-row');
    if (!rows) return null;
    for (const r of rows) {
      const b = r.getBoundingClientRect();
      if (clientY >= b.top && clientY < b.bottom) return r.dataset.camera ?? null;
    }
    return null;
  };
  const recorded = (camera: string | null, t: number) => !!camera && (p.spans[camera]?.spans ?? []).some(([a, b]) => a <= t && t < b);

  const onMove = (e: MouseEvent) => {
    const d = press.current;
    if (d) {
      if (!d.dragging && Math.abs(e.clientX - d.x) > 4) {
        d.dragging = true;
        p.onGrab();
        p.onDragging(true);
      }
      if (d.dragging) {
        const r = el.current!.getBoundingClientRect();
        const w = Math.max(1, r.width - LABEL);
        p.setCentre(d.centre - ((e.clientX - d.x) / w) * p.windowMs);
        return;
      }
    }
    const t = timeAt(e.clientX);
    const camera = rowAt(e.clientY);
    const r = el.current!.getBoundingClientRect();
    const x = Math.min(Math.max(0, e.clientX - r.left), r.width - 180);
    const y = e.clientY - r.top;
    const b = bucketOf(t, p.windowMs);
    const key = `${camera}|${b.start}`;
    if (!recorded(camera, t)) {
      hoverBucket.current = '';
      setHover({ x, y, t, camera, thumb: null });
      return;
    }
    setHover((h) => ({ x, y, t, camera, thumb: hoverBucket.current === key && h ? h.thumb : 'wait' }));
    if (hoverBucket.current === key) return;
    hoverBucket.current = key;
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
    hoverAc.current?.abort();
    hoverTimer.current = setTimeout(() => {
      const ac = new AbortController();
      hoverAc.current = ac;
      thumbs.current
        .get(camera!, Math.floor(b.start + b.size / 2), p.windowMs, ac.signal)
        .then((u) => {
          if (hoverBucket.current === key) setHover((h) => (h ? { ...h, thumb: u } : h));
        })
        .catch(() => {});
    }, 160);
  };

  const ticks = rulerTicks(from, to);
  const name = (id: string | null) => p.cameras.find((c) => c.id === id)?.name ?? '';
  const today = new Date().toDateString();
  return (
    <div class="timeline">
      <div class="tl-head">
        {SCALES.map((s) => (
          <button key={s.ms} class={s.ms === p.windowMs ? 'small current' : 'small'} onClick={() => p.setScale(s.ms)}>
            {s.label}
          </button>
        ))}
        <span class="tl-range mono">
          {formatDateTime(new Date(from))} — {formatTime(new Date(to))}
        </span>
      </div>
      <div
        class="tl-body"
        ref={el}
        data-from={Math.round(from)}
        data-to={Math.round(to)}
        onWheel={(e) => {
          e.preventDefault();
          const i = SCALES.findIndex((s) => s.ms === p.windowMs);
          const next = SCALES[Math.min(SCALES.length - 1, Math.max(0, i + (e.deltaY > 0 ? 1 : -1)))];
          p.setScale(next.ms);
        }}
        onMouseDown={(e) => {
          press.current = { x: e.clientX, centre: p.centre, dragging: false };
        }}
        onMouseMove={onMove}
        onMouseUp={(e) => {
          const d = press.current;
          press.current = null;
          if (!d) return;
          if (d.dragging) p.onDragging(false);
          else p.onSeek(timeAt(e.clientX));
        }}
        onMouseLeave={() => {
          if (press.current?.dragging) p.onDragging(false);
          press.current = null;
          hoverBucket.current = '';
          setHover(null);
        }}
      >
        <div class="tl-ruler">
          {ticks.map((t) => (
            <span key={t.at} class="tl-tick" style={{ left: `calc(${LABEL}px + (100% - ${LABEL}px) * ${(t.at - from) / p.windowMs})` }}>
              {t.label}
            </span>
          ))}
        </div>
        {p.cameras.map((c) => (
          <div class="tl-row" key={c.id} data-camera={c.id}>
            <span class="tl-name">{c.name}</span>
            <div class="tl-lane">
              {ticks.map((t) => (
                <span key={t.at} class="tl-grid" style={{ left: `${((t.at - from) / p.windowMs) * 100}%` }} />
              ))}
              {clipSpans(p.spans[c.id]?.spans ?? [], from, to).map((s, i) => (
                <span key={`r${i}`} class="tl-span" style={{ left: `${s.left}%`, width: `${s.width}%` }} />
              ))}
              {clipSpans(p.spans[c.id]?.audio ?? [], from, to, 0.002).map((s, i) => (
                <span key={`a${i}`} class="tl-audio" style={{ left: `${s.left}%`, width: `${s.width}%` }} />
              ))}
              {clipSpans(p.hits[c.id] ?? [], from, to, 0.002).map((s, i) => (
                <span key={`h${i}`} class="tl-hit" style={{ left: `${s.left}%`, width: `${s.width}%` }} />
              ))}
            </div>
          </div>
        ))}
        {p.position >= from && p.position <= to && (
          <div
            class={(p.position - from) / p.windowMs > 0.85 ? 'tl-cursor flip' : 'tl-cursor'}
            style={{ left: `calc(${LABEL}px + (100% - ${LABEL}px) * ${(p.position - from) / p.windowMs})` }}
          >
            <span class="mono">{formatTime(new Date(p.position))}</span>
          </div>
        )}
        {hover && (
          <div class="tl-tip" style={{ left: `${hover.x}px`, top: `${Math.max(0, hover.y - 10)}px`, width: hover.thumb === null ? '96px' : '176px' }}>
            {hover.thumb === 'wait' && <span class="spinner" />}
            {hover.thumb && hover.thumb !== 'wait' && <img src={hover.thumb} alt="" />}
            <div class="mono">{formatTime(new Date(hover.t))}</div>
            {new Date(hover.t).toDateString() !== today && <div>{formatDate(new Date(hover.t))}</div>}
            <div>{name(hover.camera)}</div>
            {!recorded(hover.camera, hover.t) && <div class="muted">Нет записи</div>}
          </div>
        )}
      </div>
    </div>
  );
}
