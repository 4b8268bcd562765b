import { describe, expect, it } from "vitest";
import { assembleFlow, flowIdsInPaths, readDocFile } from "./folder";

const ID = "00000000-0000-4000-8000-000000000001";
const card = (id: string, extra: object = {}) => ({ id, kind: "action", x: 0, y: 0, ...extra });
const file = (name: string, value: unknown) => ({ relative: `graphs/${ID}/${name}`, value });

describe("assembling a scene folder", () => {
  it("takes loose.json first, then the sequence files in name order, keeping first copies", () => {
    const flow = assembleFlow(ID, [
      file("seq-b.json", { nodes: [card("b"), card("x", { parentId: "a" })], edges: [{ id: "e2", source: "x", target: "b" }], stray: 1 }),
      file("loose.json", { id: "other", kind: "story", title: "T", nodes: [card("l")], edges: [{ id: "e1", source: "l", target: "x" }] }),
      file("seq-a.json", { nodes: [card("a", { kind: "sequence" }), card("x"), card("y")] }),
      file("notes.json", { nodes: [card("n")] }),
    ]);
    expect(flow).toEqual({
      ok: true,
      value: {
        id: ID,
        kind: "graph",
        title: "T",
        nodes: [card("l"), card("a", { kind: "sequence" }), card("x", { parentId: "a" }), card("y", { parentId: "a" }), card("b")],
        edges: [{ id: "e1", source: "l", target: "x" }, { id: "e2", source: "x", target: "b" }],
      },
    });
  });

  it("reads a folder without loose.json", () => {
    expect(assembleFlow(ID, [file("seq-s.json", { nodes: [card("c")] })])).toEqual({
      ok: true,
      value: { id: ID, kind: "graph", nodes: [card("c", { parentId: "s" })], edges: [] },
    });
  });

  it.each([
    ["null", null],
    ["nodes that are not a list", { nodes: "c1" }],
    ["a card without a kind", { nodes: [{ id: "c", x: 0, y: 0 }] }],
    ["a connection without a target", { edges: [{ id: "e", source: "c" }] }],
  ])("refuses a loose.json holding %s", (_name, value) => {
    expect(assembleFlow(ID, [file("loose.json", value)])).toEqual({
      ok: false,
      failure: {
        reason: "invalid",
        message: `StorLoom could not read graphs/${ID}/loose.json. This project may have been edited outside StorLoom.`,
        issues: [],
      },
    });
  });
});

describe("reading a one-file document", () => {
  it("refuses a document of no known kind, and a script without its document", () => {
    expect(readDocFile(ID, { kind: "page" })).toMatchObject({ ok: false, failure: { message: expect.stringContaining(`graphs/${ID}.graph.json`) } });
    expect(readDocFile(ID, { id: ID, kind: "script" })).toMatchObject({ ok: false, failure: { message: expect.stringContaining(`scripts/${ID}.script.json`) } });
  });
});

describe("flow ids among the project's paths", () => {
  it("takes each usable id once", () => {
    expect(
      flowIdsInPaths([
        `graphs/${ID}.graph.json`,
        `graphs/${ID}/loose.json`,
        "graphs/00000000-0000-4000-8000-000000000002/seq-a.json",
        "graphs/Old.graph.json",
        "graphs/00000000-0000-4000-8000-000000000003.json",
        "scripts/00000000-0000-4000-8000-000000000004.script.json",
      ]),
    ).toEqual([ID, "00000000-0000-4000-8000-000000000002"]);
  });
});
