import { describe, expect, it } from 'vitest';
import {
  centreOffset,
  clampOffset,
  coverScale,
  cropSquare,
  FRAME,
  maxZoom,
  outputSide,
  zoomOffset,
  ZOOM_STEP,
} from '../../src/lib/crop';

describe('cropper geometry', () => {
  it('a 64 × 64 picture: zoom limit 1, offset (0, 0), a 64-pixel PNG of the whole picture', () => {
    const size = { width: 64, height: 64 };
    const s = coverScale(size, FRAME);
    expect(maxZoom(size)).toBe(1);
    const offset = centreOffset(size, s, FRAME);
    expect(offset).toEqual({ x: 0, y: 0 });
    expect(cropSquare(offset, s, FRAME)).toEqual({ x: -0, y: -0, side: 64 });
    expect(outputSide(64)).toBe(64);
  });

  it('a 1000 × 600 picture, at zoom 1 and zoomed to 4 about the centre', () => {
    const size = { width: 1000, height: 600 };
    const b = coverScale(size, FRAME);
    expect(b).toBeCloseTo(220 / 600, 12);
    expect(maxZoom(size)).toBe(4);
    const start = centreOffset(size, b, FRAME);
    expect(start.x).toBeCloseTo(-73.333, 3);
    expect(start.y).toBeCloseTo(0, 12);
    expect(Math.round(start.x)).toBe(-73);
    const atOne = cropSquare(start, b, FRAME);
    expect(atOne.x).toBeCloseTo(200, 9);
    expect(atOne.y).toBeCloseTo(0, 9);
    expect(atOne.side).toBeCloseTo(600, 9);
    expect(outputSide(atOne.side)).toBe(512);

    const zoomed = clampOffset(zoomOffset(start, b, b * 4, FRAME), size, b * 4, FRAME);
    expect(zoomed.x).toBeCloseTo(-623.333, 3);
    expect(zoomed.y).toBeCloseTo(-330, 9);
    const atFour = cropSquare(zoomed, b * 4, FRAME);
    expect(atFour.x).toBeCloseTo(425, 9);
    expect(atFour.y).toBeCloseTo(225, 9);
    expect(atFour.side).toBeCloseTo(150, 9);
    expect(outputSide(atFour.side)).toBe(150);
  });

  it('a 200 × 300 picture stops at the last slider step below 3.125, giving a 64-pixel PNG', () => {
    const size = { width: 200, height: 300 };
    expect(maxZoom(size)).toBe(3.125);
    const lastStep = 1 + Math.floor((maxZoom(size) - 1) / ZOOM_STEP + 1e-9) * ZOOM_STEP;
    expect(lastStep).toBeCloseTo(3.12, 9);
    const side = cropSquare({ x: 0, y: 0 }, coverScale(size, FRAME) * lastStep, FRAME).side;
    expect(side).toBeCloseTo(64.1, 1);
    expect(outputSide(side)).toBe(64);
  });

  it('a 4000 × 3000 picture at zoom 4 crops 750 pixels into a 512-pixel PNG', () => {
    const size = { width: 4000, height: 3000 };
    const side = cropSquare({ x: 0, y: 0 }, coverScale(size, FRAME) * maxZoom(size), FRAME).side;
    expect(side).toBeCloseTo(750, 9);
    expect(outputSide(side)).toBe(512);
  });

  it.each([
    [{ x: 50, y: 50 }, { x: 0, y: 0 }],
    [{ x: -5000, y: -5000 }, { x: 220 - 1000 * (220 / 600), y: 0 }],
    [{ x: -10, y: 3 }, { x: -10, y: 0 }],
  ])('clampOffset keeps the frame covered: %o → %o', (offset, clamped) => {
    const size = { width: 1000, height: 600 };
    const got = clampOffset(offset, size, coverScale(size, FRAME), FRAME);
    expect(got.x).toBeCloseTo(clamped.x, 9);
    expect(got.y).toBeCloseTo(clamped.y, 9);
  });

  it.each([
    [63.5, 64],
    [64.49, 64],
    [150.5, 151],
    [513, 512],
  ])('outputSide(%d) = %d', (side, out) => {
    expect(outputSide(side)).toBe(out);
  });
});
