import type { Card } from "./schemas";

// Where cards sit on a flow's canvas: their boxes, and the search for a free place to put one.

export type Size = { width: number; height: number };
export type Point = { x: number; y: number };
export type Box = Point & Size;

export const GRID = 20;
// The space left between a placed card and the card it is placed beside.
export const GAP = 80;
// A sequence's frame reaches this far past its cards on every side.
export const FRAME_PADDING = 40;
// How far the free-place search looks, in grid steps along each axis.
export const SEARCH_STEPS = 100;

const BLANK_SIZES: Record<string, Size> = {
  choice: { width: 240, height: 160 },
  jump: { width: 240, height: 80 },
};
const BLANK_SIZE: Size = { width: 240, height: 120 };

export function blankSize(kind: string): Size {
  return Object.hasOwn(BLANK_SIZES, kind) ? (BLANK_SIZES[kind] as Size) : BLANK_SIZE;
}

function ownSize(card: Card): Size | undefined {
  const size = card.size as unknown;
  if (typeof size !== "object" || size === null) return undefined;
  const { width, height } = size as Record<string, unknown>;
  return typeof width === "number" && typeof height === "number" ? { width, height } : undefined;
}

export function boxOf(card: Card): Box {
  return { x: card.x, y: card.y, ...(ownSize(card) ?? blankSize(card.kind)) };
}

// Boxes that only touch along an edge do not overlap.
export function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Keeps -0 out of positions, so a card never reads as sitting at "-0".
function plain(n: number): number {
  return n === 0 ? 0 : n;
}

// The visiting order of the grid points round a wanted place depends only on where that place
// lies within its grid cell, so it is worked out once per offset and kept.
type Order = { span: number; steps: Int16Array };
const orders = new Map<string, Order>();
const KEPT_ORDERS = 16;

function orderFor(fx: number, fy: number): Order {
  const key = `${fx},${fy}`;
  const kept = orders.get(key);
  if (kept) return kept;
  const reach = SEARCH_STEPS * GRID;
  const firstI = Math.ceil((fx - reach) / GRID);
  const lastI = Math.floor((fx + reach) / GRID);
  const firstJ = Math.ceil((fy - reach) / GRID);
  const lastJ = Math.floor((fy + reach) / GRID);
  const pairs: [number, number, number][] = [];
  for (let j = firstJ; j <= lastJ; j++) {
    for (let i = firstI; i <= lastI; i++) {
      const dx = i * GRID - fx;
      const dy = j * GRID - fy;
      pairs.push([dx * dx + dy * dy, j, i]);
    }
  }
  pairs.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);
  const steps = new Int16Array(pairs.length * 2);
  pairs.forEach(([, j, i], n) => {
    steps[2 * n] = i;
    steps[2 * n + 1] = j;
  });
  const order = { span: pairs.length, steps };
  if (orders.size >= KEPT_ORDERS) orders.clear();
  orders.set(key, order);
  return order;
}

// Obstacles filed by the cells of a coarse grid, so a candidate box meets only its neighbours.
const CELL = 400;

class Obstacles {
  private readonly cells = new Map<string, Box[]>();

  constructor(boxes: Box[]) {
    for (const box of boxes) {
      for (const key of this.keys(box)) {
        const cell = this.cells.get(key);
        if (cell) cell.push(box);
        else this.cells.set(key, [box]);
      }
    }
  }

  private *keys(box: Box): Generator<string> {
    const x1 = Math.floor(box.x / CELL);
    const x2 = Math.floor((box.x + box.width) / CELL);
    const y1 = Math.floor(box.y / CELL);
    const y2 = Math.floor((box.y + box.height) / CELL);
    for (let cy = y1; cy <= y2; cy++) for (let cx = x1; cx <= x2; cx++) yield `${cx},${cy}`;
  }

  hits(box: Box): boolean {
    for (const key of this.keys(box)) {
      for (const other of this.cells.get(key) ?? []) if (overlaps(box, other)) return true;
    }
    return false;
  }
}

// The grid point nearest the wanted place (then the smaller y, then the smaller x) where a box of
// this size overlaps none of the obstacles. When every point within reach is taken, the box goes
// below everything.
export function freePlace(size: Size, wanted: Point, obstacles: Box[]): Point {
  const baseX = Math.floor(wanted.x / GRID) * GRID;
  const baseY = Math.floor(wanted.y / GRID) * GRID;
  const reach = SEARCH_STEPS * GRID;
  const area: Box = {
    x: wanted.x - reach,
    y: wanted.y - reach,
    width: 2 * reach + size.width,
    height: 2 * reach + size.height,
  };
  const near = new Obstacles(obstacles.filter((box) => overlaps(box, area)));
  const { span, steps } = orderFor(wanted.x - baseX, wanted.y - baseY);
  const box: Box = { x: 0, y: 0, ...size };
  for (let n = 0; n < span; n++) {
    box.x = baseX + (steps[2 * n] as number) * GRID;
    box.y = baseY + (steps[2 * n + 1] as number) * GRID;
    if (!near.hits(box)) return { x: plain(box.x), y: plain(box.y) };
  }
  const lowest = obstacles.reduce((low, o) => Math.max(low, o.y + o.height), -Infinity);
  return { x: plain(Math.round(wanted.x / GRID) * GRID), y: plain(Math.ceil((lowest + GAP) / GRID) * GRID) };
}

// The frame round a sequence's cards.
export function frameAround(boxes: Box[]): Box {
  let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const b of boxes) {
    left = Math.min(left, b.x);
    top = Math.min(top, b.y);
    right = Math.max(right, b.x + b.width);
    bottom = Math.max(bottom, b.y + b.height);
  }
  return {
    x: left - FRAME_PADDING,
    y: top - FRAME_PADDING,
    width: right - left + 2 * FRAME_PADDING,
    height: bottom - top + 2 * FRAME_PADDING,
  };
}
