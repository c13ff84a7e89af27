// Digital zoom of an archive tile: wheel around the pointer, lens frame or
// hand drag, within 1 to 8.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

export interface ZoomState {
  scale: number;
  x: number; // offset in stage fractions
  y: number;
}

export const NO_ZOOM: ZoomState = { scale: 1, x: 0, y: 0 };

const clamp = (v: number, a: number, b: number) => Math.min(b, Math.max(a, v));

export function zoomAround(z: ZoomState, factor: number, fx: number, fy: number): ZoomState {
  const scale = clamp(z.scale * factor, 1, 8);
  if (scale === 1) return NO_ZOOM;
  // Keep the point under (fx, fy) in place.
  const px = (fx - z.x) / z.scale;
  const py = (fy - z.y) / z.scale;
  return bound({ scale, x: fx - px * scale, y: fy - py * scale });
}

function bound(z: ZoomState): ZoomState {
  return { scale: z.scale, x: clamp(z.x, 1 - z.scale, 0), y: clamp(z.y, 1 - z.scale, 0) };
}

export function stepZoom(z: ZoomState, delta: number): ZoomState {
  const scale = clamp(Math.round((z.scale + delta) * 2) / 2, 1, 8);
  return zoomAround(z, scale / z.scale, 0.5, 0.5);
}

// The zoom that makes a frame drawn on the stage (fractions) fill it.
export function zoomToFrame(z: ZoomState, ax: number, ay: number, bx: number, by: number, width: number, height: number): ZoomState {
  const fw = Math.abs(bx - ax) * width;
  const fh = Math.abs(by - ay) * height;
  if (fw < 12 || fh < 12) return z;
  const scale = clamp(z.scale * Math.min(width / fw, height / fh), 1, 8);
  if (scale === 1) return NO_ZOOM;
  // The frame's centre in picture fractions goes to the stage centre.
  const cx = ((ax + bx) / 2 - z.x) / z.scale;
  const cy = ((ay + by) / 2 - z.y) / z.scale;
  return bound({ scale, x: 0.5 - cx * scale, y: 0.5 - cy * scale });
}

export function ZoomStage(p: { zoom: ZoomState; setZoom: (z: ZoomState) => void; tool: 'zoom' | 'pan'; children: ComponentChildren }) {
  const el = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; y: number; z: ZoomState } | null>(null);
  const lens = useRef<{ x: number; y: number } | null>(null);
  const rel = (e: MouseEvent) => {
    const r = el.current!.getBoundingClientRect();
    return [(e.clientX - r.left) / Math.max(1, r.width), (e.clientY - r.top) / Math.max(1, r.height)];
  };
  return (
    <div
      class="arch-zoom"
      ref={el}
      style={{ cursor: p.tool === 'zoom' ? 'crosshair' : p.zoom.scale > 1 ? 'grab' : 'default' }}
      onWheel={(e) => {
        e.preventDefault();
        const [fx, fy] = rel(e);
        p.setZoom(zoomAround(p.zoom, e.deltaY < 0 ? 1.25 : 1 / 1.25, fx, fy));
      }}
      onMouseDown={(e) => {
        if (p.tool === 'pan' && p.zoom.scale > 1) drag.current = { x: e.clientX, y: e.clientY, z: p.zoom };
        if (p.tool === 'zoom') {
          const [fx, fy] = rel(e);
          lens.current = { x: fx, y: fy };
        }
      }}
      onMouseMove={(e) => {
        const d = drag.current;
        if (!d || !el.current) return;
        const r = el.current.getBoundingClientRect();
        p.setZoom(bound({ scale: d.z.scale, x: d.z.x + (e.clientX - d.x) / r.width, y: d.z.y + (e.clientY - d.y) / r.height }));
      }}
      onMouseUp={(e) => {
        drag.current = null;
        const l = lens.current;
        lens.current = null;
        if (!l || !el.current) return;
        const [fx, fy] = rel(e);
        const r = el.current.getBoundingClientRect();
        p.setZoom(zoomToFrame(p.zoom, l.x, l.y, fx, fy, r.width, r.height));
      }}
      onMouseLeave={() => {
        drag.current = null;
        lens.current = null;
      }}
    >
      <div
        class="arch-zoom-inner"
        style={{
          transform: `translate(${p.zoom.x * 100}%, ${p.zoom.y * 100}%) scale(${p.zoom.scale})`,
          transition: drag.current ? 'none' : 'transform 180ms ease',
        }}
      >
        {p.children}
      </div>
    </div>
  );
}
