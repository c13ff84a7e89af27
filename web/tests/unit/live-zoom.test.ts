import { describe, expect, it } from 'vitest';
import { NO_ZOOM, clamp, fitted, frame, pan, step, wheel, type Zoom } from '../../src/live/zoom';

const stage = { w: 400, h: 300 };
const wide = { w: 1600, h: 900 }; // fitted 400 × 225: letterboxed

const near = (z: Zoom | null, want: Zoom) => {
  expect(z).not.toBeNull();
  expect(z!.scale).toBeCloseTo(want.scale, 6);
  expect(z!.x).toBeCloseTo(want.x, 6);
  expect(z!.y).toBeCloseTo(want.y, 6);
};

describe('zoom maths', () => {
  it('fits by the aspect ratio', () => {
    expect(fitted(stage, wide)).toEqual({ w: 400, h: 225 });
    expect(fitted(stage, null)).toEqual(stage);
    expect(fitted(stage, { w: 0, h: 0 })).toEqual(stage);
  });

  it.each([
    { name: 'no room at 1×', z: { scale: 1, x: 50, y: -50 }, want: { scale: 1, x: 0, y: 0 } },
    // At 2×: 800 × 450 over 400 × 300 leaves ±200 and ±75.
    { name: 'inside the room', z: { scale: 2, x: 150, y: 70 }, want: { scale: 2, x: 150, y: 70 } },
    { name: 'past the room', z: { scale: 2, x: 500, y: -90 }, want: { scale: 2, x: 200, y: -75 } },
    // At 1.2× the height (270) is still short of the stage: centred.
    { name: 'short axis centred', z: { scale: 1.2, x: 10, y: 10 }, want: { scale: 1.2, x: 10, y: 0 } },
    { name: 'factor bounds', z: { scale: 20, x: 0, y: 0 }, want: { scale: 8, x: 0, y: 0 } },
  ])('clamp: $name', ({ z, want }) => near(clamp(z, stage, wide), want));

  it('the wheel zooms around the pointer and back out', () => {
    const z = wheel(NO_ZOOM, true, 100, 0, stage, wide);
    // The point 100 px right of centre stays put: x = 100 − 100 × 1.25.
    near(z, { scale: 1.25, x: -25, y: 0 });
    near(wheel(z, false, 100, 0, stage, wide), NO_ZOOM);
    let far = NO_ZOOM;
    for (let i = 0; i < 20; i++) far = wheel(far, true, 0, 0, stage, wide);
    expect(far.scale).toBe(8);
  });

  it('buttons step by halves around the centre', () => {
    near(step({ scale: 1.25, x: -25, y: 0 }, 1, stage, wide), { scale: 2, x: -40, y: 0 });
    near(step({ scale: 2, x: -40, y: 0 }, -1, stage, wide), { scale: 1.5, x: -30, y: 0 });
    near(step(NO_ZOOM, -1, stage, wide), NO_ZOOM);
    near(step({ scale: 7.8, x: 0, y: 0 }, 1, stage, wide), { scale: 8, x: 0, y: 0 });
  });

  it.each([
    { name: 'a frame fills the stage', r: { x: 200, y: 150, w: 100, h: 50 }, want: { scale: 4, x: -200, y: -100 } },
    { name: 'the smaller ratio wins', r: { x: 0, y: 75, w: 200, h: 150 }, want: { scale: 2, x: 200, y: 0 } },
    { name: 'capped at 8', r: { x: 190, y: 140, w: 20, h: 20 }, want: { scale: 8, x: 0, y: 0 } },
  ])('lens: $name', ({ r, want }) => near(frame(NO_ZOOM, r, stage, wide), want));

  it('a frame under 12 px does nothing', () => {
    expect(frame(NO_ZOOM, { x: 0, y: 0, w: 11, h: 100 }, stage, wide)).toBeNull();
    expect(frame(NO_ZOOM, { x: 0, y: 0, w: 100, h: 11 }, stage, wide)).toBeNull();
  });

  it('pan moves only while zoomed and stays in the room', () => {
    near(pan(NO_ZOOM, 30, 30, stage, wide), NO_ZOOM);
    near(pan({ scale: 2, x: 0, y: 0 }, 30, 300, stage, wide), { scale: 2, x: 30, y: 75 });
  });
});
