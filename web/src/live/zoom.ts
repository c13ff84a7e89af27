// Digital zoom of a picture fitted into its stage: factor 1 to 8 and an
// offset of the picture's centre from the stage's centre, in CSS pixels.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
export const WHEEL_STEP = 1.25;
export const BUTTON_STEP = 0.5;
export const MIN_FRAME = 12;

export interface Zoom {
  scale: number;
  x: number;
  y: number;
}
export interface Size {
  w: number;
  h: number;
}

export const NO_ZOOM: Zoom = { scale: 1, x: 0, y: 0 };

const clampScale = (s: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, s));

// The picture's size when fitted whole into the stage; the stage itself when
// the video's size is not known yet.
export function fitted(stage: Size, video: Size | null): Size {
  if (!video || video.w <= 0 || video.h <= 0 || stage.w <= 0 || stage.h <= 0) return stage;
  const k = Math.min(stage.w / video.w, stage.h / video.h);
  return { w: video.w * k, h: video.h * k };
}

// The scaled picture keeps covering the stage on every axis where it is
// large enough to; where it is not, it stays centred.
export function clamp(z: Zoom, stage: Size, video: Size | null): Zoom {
  const scale = clampScale(z.scale);
  const f = fitted(stage, video);
  const room = (content: number, side: number) => Math.max(0, (content * scale - side) / 2);
  const rx = room(f.w, stage.w);
  const ry = room(f.h, stage.h);
  return { scale, x: Math.min(rx, Math.max(-rx, z.x)), y: Math.min(ry, Math.max(-ry, z.y)) };
}

// Zoom to `scale` keeping the stage point (px, py), relative to the stage's
// centre, over the same spot of the picture.
function around(z: Zoom, scale: number, px: number, py: number, stage: Size, video: Size | null): Zoom {
  const s = clampScale(scale);
  const k = s / z.scale;
  return clamp({ scale: s, x: px - (px - z.x) * k, y: py - (py - z.y) * k }, stage, video);
}

export function wheel(z: Zoom, up: boolean, px: number, py: number, stage: Size, video: Size | null): Zoom {
  return around(z, up ? z.scale * WHEEL_STEP : z.scale / WHEEL_STEP, px, py, stage, video);
}

// The buttons step by halves around the centre, keeping the relative offset.
export function step(z: Zoom, dir: 1 | -1, stage: Size, video: Size | null): Zoom {
  const s = clampScale(Math.round((z.scale + dir * BUTTON_STEP) * 2) / 2);
  return around(z, s, 0, 0, stage, video);
}

// A frame drawn with the lens (stage coordinates from the top left) fills
// the stage; a frame under 12 px either way does nothing.
export function frame(
  z: Zoom,
  r: { x: number; y: number; w: number; h: number },
  stage: Size,
  video: Size | null,
): Zoom | null {
  if (r.w < MIN_FRAME || r.h < MIN_FRAME) return null;
  const s = clampScale(z.scale * Math.min(stage.w / r.w, stage.h / r.h));
  const cx = r.x + r.w / 2 - stage.w / 2;
  const cy = r.y + r.h / 2 - stage.h / 2;
  const k = s / z.scale;
  return clamp({ scale: s, x: -(cx - z.x) * k, y: -(cy - z.y) * k }, stage, video);
}

export function pan(z: Zoom, dx: number, dy: number, stage: Size, video: Size | null): Zoom {
  return clamp({ scale: z.scale, x: z.x + dx, y: z.y + dy }, stage, video);
}
