// The picture cropper's geometry, in CSS pixels of the frame and pixels of
// the source picture.

export const FRAME = 220;
export const SMALLEST_SIDE = 64;
export const LARGEST_ZOOM = 4;
export const LARGEST_OUTPUT = 512;
export const KEY_STEP = 10;
export const ZOOM_STEP = 0.01;

export interface Size {
  width: number;
  height: number;
}

export interface Offset {
  x: number;
  y: number;
}

export interface Square {
  x: number;
  y: number;
  side: number;
}

export function coverScale(size: Size, frame: number): number {
  return frame / Math.min(size.width, size.height);
}

export function maxZoom(size: Size): number {
  return Math.max(1, Math.min(LARGEST_ZOOM, Math.min(size.width, size.height) / SMALLEST_SIDE));
}

export function centreOffset(size: Size, scale: number, frame: number): Offset {
  return { x: (frame - size.width * scale) / 2, y: (frame - size.height * scale) / 2 };
}

/** Keeps the scaled picture over the whole frame, with no gap at any edge. */
export function clampOffset(offset: Offset, size: Size, scale: number, frame: number): Offset {
  return {
    x: Math.min(0, Math.max(frame - size.width * scale, offset.x)),
    y: Math.min(0, Math.max(frame - size.height * scale, offset.y)),
  };
}

/** Keeps the source point under the frame's centre where it is. */
export function zoomOffset(offset: Offset, oldScale: number, newScale: number, frame: number): Offset {
  const c = frame / 2;
  return {
    x: c - ((c - offset.x) * newScale) / oldScale,
    y: c - ((c - offset.y) * newScale) / oldScale,
  };
}

export function cropSquare(offset: Offset, scale: number, frame: number): Square {
  return { x: -offset.x / scale, y: -offset.y / scale, side: frame / scale };
}

export function outputSide(side: number): number {
  return Math.min(LARGEST_OUTPUT, Math.round(side));
}
