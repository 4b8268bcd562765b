import { describe, expect, it } from "vitest";
import { generatedFlow, seedCount } from "../testing/generatedFlow";
import { assembleFlow, flowIdsInPaths, readDocFile, splitFlow } from "./folder";
import type { Flow } from "./schemas";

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

describe("splitting a flow into a scene folder", () => {
  const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  const flow: Flow = {
    id: ID,
    kind: "graph",
    title: "T",
    mood: "grey",
    nodes: [
      card("z", { parentId: "s" }),
      card("s", { kind: "sequence", size: { width: 1, height: 1 } }),
      card("l"),
      card("b", { parentId: "bad id" }),
      card("bad id", { kind: "sequence" }),
      card("g", { parentId: "ghost" }),
      card("n", { parentId: "new" }),
      card("new", { kind: "sequence" }),
      card("a", { parentId: "s" }),
    ],
    edges: [
      { id: "e3", source: "a", target: "l" },
      { id: "e1", source: "z", target: "a" },
      { id: "e2", source: "l", target: "z" },
      { id: "e4", source: "nowhere", target: "l" },
    ],
  };

  it("puts each card in its sequence's file, sorted by id, the made sequence first and loose.json last", () => {
    expect(splitFlow(flow, "new")).toEqual([
      file("seq-new.json", { nodes: [card("n", { parentId: "new" }), card("new", { kind: "sequence" })], edges: [] }),
      file("seq-ghost.json", { nodes: [card("g", { parentId: "ghost" })], edges: [] }),
      file("seq-s.json", {
        nodes: [card("a", { parentId: "s" }), card("s", { kind: "sequence", size: { width: 1, height: 1 } }), card("z", { parentId: "s" })],
        edges: [{ id: "e1", source: "z", target: "a" }, { id: "e3", source: "a", target: "l" }],
      }),
      file("loose.json", {
        id: ID,
        kind: "graph",
        title: "T",
        mood: "grey",
        nodes: [card("b", { parentId: "bad id" }), card("bad id", { kind: "sequence" }), card("l")],
        edges: [{ id: "e2", source: "l", target: "z" }, { id: "e4", source: "nowhere", target: "l" }],
      }),
    ]);
    expect(splitFlow(flow).map((f) => f.relative.slice(f.relative.lastIndexOf("/") + 1))).toEqual([
      "seq-ghost.json", "seq-new.json", "seq-s.json", "loose.json",
    ]);
  });

  it("always sends loose.json, with the flow's members", () => {
    expect(splitFlow({ id: ID, kind: "graph", nodes: [], edges: [] })).toEqual([file("loose.json", { id: ID, kind: "graph", nodes: [], edges: [] })]);
  });

  const seeds = Number(seedCount(12));
  it.each(Array.from({ length: seeds }, (_, n) => n + 1))("assembles the split of generated flow %i into the same flow", (seed) => {
    const original = generatedFlow(ID, 20 + seed * 13, seed);
    const files = splitFlow(original);
    const assembled = assembleFlow(ID, files);
    if (!assembled.ok) throw new Error(assembled.failure.message);
    const { nodes, edges, ...members } = assembled.value;
    const { nodes: wantNodes, edges: wantEdges, ...wantMembers } = original;
    expect(members).toEqual(wantMembers);
    expect([...nodes].sort(byId)).toEqual([...wantNodes].sort(byId));
    expect([...edges].sort(byId)).toEqual([...wantEdges].sort(byId));
    // Splitting the assembled flow writes the same files again.
    expect(splitFlow(assembled.value)).toEqual(files);
  });
});
