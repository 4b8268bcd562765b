import { describe, expect, it } from "vitest";
import { blankSize, boxOf, freePlace, overlaps, type Box } from "./canvas";

const box = (x: number, y: number, width = 240, height = 120): Box => ({ x, y, width, height });
const SIZE = { width: 240, height: 120 };

describe("boxes", () => {
  it("use a card's own size, else the blank size of its kind", () => {
    expect(boxOf({ id: "a", kind: "choice", x: 1, y: 2 })).toEqual(box(1, 2, 240, 160));
    expect(boxOf({ id: "a", kind: "jump", x: 0, y: 0 })).toEqual(box(0, 0, 240, 80));
    expect(boxOf({ id: "a", kind: "poster", x: 0, y: 0 })).toEqual(box(0, 0, 240, 120));
    expect(boxOf({ id: "a", kind: "note", x: 0, y: 0, size: { width: 400, height: 300 } })).toEqual(box(0, 0, 400, 300));
    expect(boxOf({ id: "a", kind: "note", x: 0, y: 0, size: { width: "wide" } } as never)).toEqual(box(0, 0, 240, 120));
    expect(blankSize("toString")).toEqual(SIZE);
  });

  it("overlap only when their insides meet", () => {
    expect(overlaps(box(0, 0), box(240, 0))).toBe(false);
    expect(overlaps(box(0, 0), box(0, 120))).toBe(false);
    expect(overlaps(box(0, 0), box(239, 119))).toBe(true);
    expect(overlaps(box(0, 0, 1000, 1000), box(100, 100, 10, 10))).toBe(true);
  });
});

describe("the free-place search", () => {
  it.each<[string, { x: number; y: number }, Box[], { x: number; y: number }]>([
    ["takes the wanted place when it is free", { x: 40, y: 80 }, [box(0, 0)], { x: 40, y: 120 }],
    ["snaps a free place to the nearest grid point", { x: 29, y: 11 }, [], { x: 20, y: 20 }],
    ["lets boxes touch", { x: 240, y: 0 }, [box(0, 0)], { x: 240, y: 0 }],
    // Taken at (0,0): the nearest free points are 120 away upwards and downwards; up wins on y.
    ["prefers the smaller y, then the smaller x, at equal distance", { x: 0, y: 0 }, [box(-200, 0, 640, 120)], { x: 0, y: -120 }],
    ["prefers the smaller x when y ties", { x: 0, y: 0 }, [box(-100, -500, 440, 1000)], { x: -340, y: 0 }],
    ["never lands inside a frame", { x: 100, y: 100 }, [box(0, 0, 600, 400)], { x: 100, y: -120 }],
  ])("%s", (_name, wanted, obstacles, expected) => {
    const found = freePlace(SIZE, wanted, obstacles);
    expect(found).toEqual(expected);
    for (const obstacle of obstacles) expect(overlaps({ ...found, ...SIZE }, obstacle)).toBe(false);
  });

  it("goes 80 below everything when nothing within reach is free", () => {
    const wall = box(-3000, -3000, 6000, 6000);
    expect(freePlace(SIZE, { x: 11, y: 0 }, [wall, box(5000, 4000, 10, 10)])).toEqual({ x: 20, y: 4100 });
  });

  it("finds the nearest gap among many cards", () => {
    // A full block of cards with one gap; the gap is the only free place near the wanted one.
    const cards: Box[] = [];
    for (let row = -10; row <= 10; row++) {
      for (let col = -10; col <= 10; col++) if (!(row === 3 && col === -2)) cards.push(box(col * 240, row * 120));
    }
    expect(freePlace(SIZE, { x: 0, y: 0 }, cards)).toEqual({ x: -480, y: 360 });
  });
});
