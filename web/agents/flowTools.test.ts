import { afterEach, describe, expect, it } from "vitest";
import { boxOf, overlaps } from "../model/canvas";
import { splitFlow } from "../model/folder";
import type { Card, Flow } from "../model/schemas";
import { useTransport } from "../platform/bridge";
import { createDesktopPlatform } from "../platform/platform";
import { projectIO } from "../platform/projectIO";
import type { FakeCore } from "../testing/fakeCore";
import { engineOver, fixtureCore, IDS, OPEN_PROJECT, uuid } from "../testing/fixture";
import { generatedFlow, random, seedCount } from "../testing/generatedFlow";

afterEach(() => useTransport(undefined));

const CONFLICT = "The flow changed while this was being written. Read it again with read_flow and try once more.";
const FLOW = uuid(50);
const WRITES = ["storloom_write_scene", "storloom_save_doc"];

// One small flow of every kind of card, kept either way.
function smallFlow(): Flow {
  return {
    id: FLOW,
    kind: "graph",
    title: "Quay",
    mood: "grey",
    nodes: [
      { id: "a1", kind: "action", x: 0, y: 200, text: "The ship leaves.", parentId: "s1" },
      { id: "b1", kind: "bark", x: 1200, y: 0, title: "Gulls" },
      { id: "b2", kind: "bark", x: 1200, y: 200 },
      {
        id: "ch",
        kind: "choice",
        x: 300,
        y: 0,
        title: "Board?",
        options: [{ id: "o1", text: "Yes", hint: "brave" }, { id: "o2", text: "No" }],
      },
      { id: "d1", kind: "dialogue", x: 0, y: 0, text: "Cast off!", speaker: IDS.ada, colour: "teal" },
      { id: "f1", kind: "note", x: 600, y: 400, size: { width: 400, height: 300 }, title: "Docks" },
      { id: "j1", kind: "jump", x: 0, y: 600, targetGraph: "elsewhere" },
      { id: "n1", kind: "note", x: 600, y: 0, text: "Busy." },
      { id: "s1", kind: "sequence", x: -40, y: 160, size: { width: 320, height: 200 }, title: "Arrival" },
      { id: "sl", kind: "dialogue", x: 300, y: 300, text: "Aye.", fromScript: { script: IDS.script, element: "x" } },
    ],
    edges: [
      { id: "e1", source: "d1", target: "ch", weight: 3 },
      { id: "e2", source: "ch", target: "a1", sourceHandle: "o1", condition: "hasBoat" },
      { id: "e3", source: "ch", target: "sl", sourceHandle: "o2" },
    ],
  };
}

const FORMS = [
  [
    "a scene folder",
    (core: FakeCore, flow: Flow) => {
      for (const file of splitFlow(flow)) core.put(file.relative, file.value);
    },
  ],
  ["one file", (core: FakeCore, flow: Flow) => core.put(`graphs/${flow.id}.graph.json`, flow)],
] as const;

// The flow as stored now, through the same loading the tools use.
async function stored(core: FakeCore, id = FLOW): Promise<{ flow: Flow; revision: string }> {
  useTransport(core);
  const loaded = await projectIO.loadDoc(id);
  if (!loaded.ok) throw new Error(loaded.failure.message);
  return { flow: loaded.value.value as Flow, revision: loaded.value.revision };
}

function cardIn(flow: Flow, id: string): Card {
  const card = flow.nodes.find((c) => c.id === id);
  if (!card) throw new Error(`no card ${id}`);
  return card;
}

// Over no other card, the card's own members aside.
function freeOfOthers(flow: Flow, card: Card): boolean {
  return flow.nodes.every((other) => other.id === card.id || other.parentId === card.id || !overlaps(boxOf(other), boxOf(card)));
}

// The ids of the cards the fake core holds for the flow now, in either form, read at once.
function storedCardIds(core: FakeCore, id = FLOW): string[] {
  return [...core.files.entries()]
    .filter(([path]) => path === `graphs/${id}.graph.json` || path.startsWith(`graphs/${id}/`))
    .flatMap(([, file]) => ((file.value as { nodes?: { id: string }[] }).nodes ?? []).map((c) => c.id));
}

function byId<T extends { id: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

describe.each(FORMS)("on a flow kept as %s", (form, keep) => {
  function setUp(flow: Flow = smallFlow()) {
    const core = fixtureCore();
    keep(core, flow);
    return { core, ...engineOver(core) };
  }

  // Each refusal leaves the stored flow as it was and writes nothing.
  async function refuses(tool: string, args: Record<string, unknown>, text: string) {
    const { core, call } = setUp();
    const before = await stored(core);
    expect(await call(tool, args)).toEqual({ isError: true, text });
    expect(core.calls.filter((c) => WRITES.includes(c.name))).toEqual([]);
    expect(await stored(core)).toEqual(before);
  }

  describe("add_card", () => {
    it.each<[string, Record<string, unknown>, string]>([
      ["an action with a speaker", { kind: "action", speaker: IDS.ada }, "Only a dialogue line has a speaker."],
      ["a note with a speaker", { kind: "note", speaker: IDS.ada }, "Only a dialogue line has a speaker."],
      ["a malformed speaker", { kind: "dialogue", speaker: "Ada" }, "speaker must be a lowercase UUID, such as 3f0c2a9e-6b1d-4c7e-9a2b-1d4e5f6a7b8c."],
      ["a speaker that is an act", { kind: "dialogue", speaker: IDS.act }, `${IDS.act} is not a character. list_records with template character lists them by id.`],
      ["a speaker of no record", { kind: "dialogue", speaker: uuid(99) }, `${uuid(99)} is not a character. list_records with template character lists them by id.`],
      ["a malformed flow", { flow: "Quay", kind: "note" }, "flow must be a lowercase UUID, such as 3f0c2a9e-6b1d-4c7e-9a2b-1d4e5f6a7b8c."],
      ["a flow of no file", { flow: uuid(98), kind: "note" }, "That document is not in this project any more."],
      ["a script", { flow: IDS.script, kind: "note" }, "That id is a script, not a flow. get_project lists the flows."],
      ["near no card", { kind: "note", near: "zz" }, "This flow has no card or sequence zz. read_flow lists its cards by id."],
      ["a kind it cannot add", { kind: "choice" }, "kind must be one of: dialogue, action, note."],
    ])("refuses %s", (_name, args, text) => refuses("add_card", { flow: FLOW, ...args }, text));

    it("refuses a speaker of another kind before any command is invoked", async () => {
      const { core, call } = setUp();
      core.calls.length = 0;
      expect(await call("add_card", { flow: FLOW, kind: "action", speaker: IDS.ada })).toMatchObject({ isError: true });
      expect(core.calls).toEqual([]);
    });

    it("adds a trimmed dialogue line with its speaker under every card at their left edge", async () => {
      const { core, json } = setUp();
      const answer = await json("add_card", { flow: FLOW, kind: "dialogue", text: "  Hoist the sail!  ", speaker: IDS.ada });
      const { flow, revision } = await stored(core);
      expect(answer).toEqual({ card: expect.stringMatching(/^[0-9a-f-]{36}$/), flow: FLOW, revision });
      // The lowest bottom is the frame f1's (700), the leftmost edge the sequence s1's (-40).
      expect(cardIn(flow, answer.card)).toEqual({ id: answer.card, kind: "dialogue", x: -40, y: 780, text: "Hoist the sail!", speaker: IDS.ada });
      expect(byId(flow.nodes.filter((c) => c.id !== answer.card))).toEqual(smallFlow().nodes);
      expect(flow.edges).toEqual(smallFlow().edges);
      expect(flow).toMatchObject({ title: "Quay", mood: "grey" });
      // The flow stays kept as it was.
      const paths = [...core.files.keys()].filter((p) => p.startsWith(`graphs/${FLOW}`));
      if (form === "one file") expect(paths).toEqual([`graphs/${FLOW}.graph.json`]);
      else expect(paths.sort()).toEqual([`graphs/${FLOW}/loose.json`, `graphs/${FLOW}/seq-s1.json`]);
    });

    it("places the first card of an empty flow at left 0, top 80", async () => {
      const { core, json } = setUp({ id: FLOW, kind: "graph", title: "Empty", nodes: [], edges: [] });
      const { card, revision } = await json("add_card", { flow: FLOW, kind: "note", text: "Start here." });
      const { flow } = await stored(core);
      expect(flow).toEqual({ id: FLOW, kind: "graph", title: "Empty", nodes: [{ id: card, kind: "note", x: 0, y: 80, text: "Start here." }], edges: [] });
      expect(revision).toBe((await stored(core)).revision);
    });

    it("places a card 80 to the right of near at its top, or at the nearest free grid point", async () => {
      const { core, json } = setUp();
      const beside = await json("add_card", { flow: FLOW, kind: "action", near: "b1" });
      expect(cardIn((await stored(core)).flow, beside.card)).toMatchObject({ x: 1520, y: 0 });
      // Right of d1 is the choice: the nearest free point is above it, touching it.
      const taken = await json("add_card", { flow: FLOW, kind: "note", near: "d1", text: "   " });
      const { flow } = await stored(core);
      const card = cardIn(flow, taken.card);
      expect(card).toEqual({ id: taken.card, kind: "note", x: 320, y: -120 });
      expect(freeOfOthers(flow, card)).toBe(true);
    });

    it("never puts a card over another or inside a frame", async () => {
      const { core, json } = setUp();
      // Beside sl the wanted place reaches into the frame f1; beside s1 it lies over sl.
      for (const near of ["n1", "a1", "s1", "ch", "sl", "f1"]) {
        const { card } = await json("add_card", { flow: FLOW, kind: "dialogue", near });
        const { flow } = await stored(core);
        expect(freeOfOthers(flow, cardIn(flow, card))).toBe(true);
        expect(cardIn(flow, card)).not.toHaveProperty("parentId");
      }
    });
  });

  describe("update_card", () => {
    it.each<[string, Record<string, unknown>, string]>([
      ["nothing to change", {}, "Say what to change: text, speaker or title."],
      ["no such card", { card: "zz", title: "x" }, "This flow has no card zz. read_flow lists its cards by id."],
      ["words of a script line", { card: "sl", text: "No." }, "This card plays a line of the script: its words and speaker are changed in the script."],
      ["the speaker of a script line", { card: "sl", speaker: "" }, "This card plays a line of the script: its words and speaker are changed in the script."],
      ["words of a choice", { card: "ch", text: "Go?" }, "A choice card has no words of its own to change."],
      ["words of a sequence", { card: "s1", text: "Go" }, "A sequence card has no words of its own to change."],
      ["a speaker for an action", { card: "a1", speaker: "" }, "Only a dialogue line has a speaker."],
      ["a speaker who is not a character", { card: "d1", speaker: IDS.scene }, `${IDS.scene} is not a character. list_records with template character lists them by id.`],
      ["a malformed speaker", { card: "d1", speaker: "ada" }, "speaker must be a lowercase UUID, such as 3f0c2a9e-6b1d-4c7e-9a2b-1d4e5f6a7b8c."],
      ["a title for a line", { card: "d1", title: "Hi" }, "A line has no title: it is named by its speaker, and an action by its words."],
      ["a title for an action", { card: "a1", title: "Hi" }, "A line has no title: it is named by its speaker, and an action by its words."],
      ["one good change and one refused", { card: "d1", text: "Go!", title: "Hi" }, "A line has no title: it is named by its speaker, and an action by its words."],
      ["a script", { flow: IDS.script, card: "d1", title: "x" }, "That id is a script, not a flow. get_project lists the flows."],
    ])("refuses %s", (_name, args, text) => refuses("update_card", { flow: FLOW, card: "d1", ...args }, text));

    it.each<[string, Record<string, unknown>, Partial<Card>, string[]]>([
      ["sets a line's words as given", { card: "d1", text: " Hoist! " }, { text: " Hoist! " }, []],
      ["removes words with the empty text", { card: "a1", text: "" }, {}, ["text"]],
      ["sets a note's body", { card: "n1", text: "Quiet." }, { text: "Quiet." }, []],
      ["removes the speaker with an empty one", { card: "d1", speaker: "" }, {}, ["speaker"]],
      ["sets a speaker", { card: "d1", text: "Ho", speaker: IDS.ada }, { text: "Ho", speaker: IDS.ada }, []],
      ["trims a sequence's title", { card: "s1", title: "  Departure " }, { title: "Departure" }, []],
      ["removes a title with a blank one", { card: "ch", title: "  " }, {}, ["title"]],
      ["titles a card that plays a script line's neighbour", { card: "b2", title: "Terns" }, { title: "Terns" }, []],
    ])("%s", async (_name, args, set, removed) => {
      const { core, json } = setUp();
      const id = String(args["card"]);
      const answer = await json("update_card", { flow: FLOW, ...args });
      const { flow, revision } = await stored(core);
      expect(answer).toEqual({ card: id, flow: FLOW, revision });
      const was = cardIn(smallFlow(), id);
      const wanted = Object.fromEntries(Object.entries({ ...was, ...set }).filter(([m]) => !removed.includes(m)));
      expect(cardIn(flow, id)).toEqual(wanted);
      expect(byId(flow.nodes.filter((c) => c.id !== id))).toEqual(smallFlow().nodes.filter((c) => c.id !== id));
    });

    it("saves nothing for a title equal to the current one and answers the loaded revision", async () => {
      const { core, json } = setUp();
      const before = await stored(core);
      core.calls.length = 0;
      expect(await json("update_card", { flow: FLOW, card: "s1", title: " Arrival" })).toEqual({ card: "s1", flow: FLOW, revision: before.revision });
      expect(core.calls.filter((c) => WRITES.includes(c.name))).toEqual([]);
    });
  });

  describe("make_sequence", () => {
    it.each<[string, unknown[], string]>([
      ["no cards", [], "Name at least one card to gather."],
      ["a card it lacks", ["d1", "zz"], "This flow has no card zz. read_flow lists its cards by id."],
      ["a sequence among the cards", ["d1", "s1"], "A sequence holds cards, not other sequences or note frames."],
      ["a card it lacks after a sequence", ["s1", "zz"], "This flow has no card zz. read_flow lists its cards by id."],
      ["a note frame among the cards", ["f1"], "A sequence holds cards, not other sequences or note frames."],
      ["an empty id", ["d1", ""], "cards[1] must not be empty."],
    ])("refuses %s", (_name, cards, text) => refuses("make_sequence", { flow: FLOW, cards }, text));

    it("takes cards out of a sequence, removes the emptied one and sends its file no more", async () => {
      const { core, json } = setUp();
      const answer = await json("make_sequence", { flow: FLOW, cards: ["a1", "j1", "a1"], title: " Leaving " });
      const { flow, revision } = await stored(core);
      expect(answer).toEqual({ sequence: expect.stringMatching(/^[0-9a-f-]{36}$/), flow: FLOW, revision });
      expect(flow.nodes.some((c) => c.id === "s1")).toBe(false);
      // a1 and j1 span 0..240 by 200..680: the frame reaches 40 past them and is clear of the rest.
      expect(cardIn(flow, answer.sequence)).toEqual({
        id: answer.sequence,
        kind: "sequence",
        title: "Leaving",
        x: -40,
        y: 160,
        size: { width: 320, height: 560 },
      });
      expect(cardIn(flow, "a1")).toMatchObject({ x: 0, y: 200, parentId: answer.sequence });
      expect(cardIn(flow, "j1")).toMatchObject({ x: 0, y: 600, parentId: answer.sequence, targetGraph: "elsewhere" });
      const writes = core.calls.filter((c) => WRITES.includes(c.name)).at(-1);
      if (writes?.name === "storloom_write_scene") {
        expect((writes.args["files"] as { relative: string }[]).map((f) => f.relative)).toEqual([
          `graphs/${FLOW}/seq-${answer.sequence}.json`,
          `graphs/${FLOW}/loose.json`,
        ]);
        expect([...core.files.keys()].filter((p) => p.startsWith(`graphs/${FLOW}/`)).sort()).toEqual([
          `graphs/${FLOW}/loose.json`,
          `graphs/${FLOW}/seq-${answer.sequence}.json`,
        ]);
        expect(core.files.get(`graphs/${FLOW}/seq-${answer.sequence}.json`)?.value).toMatchObject({
          nodes: expect.arrayContaining([expect.objectContaining({ id: "a1" }), expect.objectContaining({ id: "j1" })]),
        });
      } else {
        expect(writes?.args["document"]).toMatchObject({ id: FLOW, mood: "grey" });
      }
    });

    it("moves a frame that would lie over another card, with its cards, to a clear place", async () => {
      const { core, json } = setUp();
      // d1 and n1 frame the choice between them.
      const { sequence } = await json("make_sequence", { flow: FLOW, cards: ["d1", "n1"] });
      const { flow } = await stored(core);
      const frame = cardIn(flow, sequence);
      expect(frame).toMatchObject({ title: "New sequence", size: { width: 920, height: 200 } });
      expect(freeOfOthers(flow, frame)).toBe(true);
      const dx = frame.x + 40;
      const dy = frame.y + 40;
      expect(dx !== 0 || dy !== 0).toBe(true);
      expect(cardIn(flow, "d1")).toMatchObject({ x: dx, y: dy, parentId: sequence });
      expect(cardIn(flow, "n1")).toMatchObject({ x: 600 + dx, y: dy, parentId: sequence });
      expect(cardIn(flow, "ch")).toMatchObject({ x: 300, y: 0 });
    });
  });

  describe("connect_cards", () => {
    it.each<[string, Record<string, unknown>, string]>([
      ["from no card", { from: "zz", to: "d1" }, "This flow has no card zz. read_flow lists its cards by id."],
      ["to no card", { from: "d1", to: "zz" }, "This flow has no card zz. read_flow lists its cards by id."],
      ["a card to itself", { from: "d1", to: "d1" }, "A card cannot lead to itself."],
      ["from a note", { from: "n1", to: "d1" }, "A note has no connection out."],
      ["from a sequence", { from: "s1", to: "d1" }, "A sequence has no connection out."],
      ["from a jump", { from: "j1", to: "d1" }, "A jump has no connection out."],
      ["to a note", { from: "d1", to: "f1" }, "Nothing leads to a note."],
      ["to a sequence", { from: "d1", to: "s1" }, "Nothing leads to a sequence."],
      ["from a choice without an option", { from: "ch", to: "d1" }, "Name the option of the choice the connection leaves from."],
      ["from an option the choice lacks", { from: "ch", to: "d1", option: "o9" }, "The choice has no option o9. read_flow lists its options by id."],
      ["an option from a line", { from: "d1", to: "a1", option: "o1" }, "Only a choice has options."],
      ["from a bark to a line", { from: "b1", to: "d1" }, "A bark leads on only to another bark."],
      ["the first check that fails, in order", { from: "n1", to: "n1" }, "A card cannot lead to itself."],
    ])("refuses %s", (_name, args, text) => refuses("connect_cards", { flow: FLOW, ...args }, text));

    it("draws a connection once: the second time saves nothing and answers the same count", async () => {
      const { core, json } = setUp();
      const first = await json("connect_cards", { flow: FLOW, from: "d1", to: "a1" });
      const { flow, revision } = await stored(core);
      expect(first).toEqual({ flow: FLOW, connections: 4, revision });
      expect(flow.edges.find((e) => !["e1", "e2", "e3"].includes(e.id))).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), source: "d1", target: "a1" });
      const writes = core.calls.filter((c) => WRITES.includes(c.name)).length;
      expect(await json("connect_cards", { flow: FLOW, from: "d1", to: "a1" })).toEqual(first);
      expect(core.calls.filter((c) => WRITES.includes(c.name))).toHaveLength(writes);
    });

    it("replaces an option's connection, but keeps one that carries a condition", async () => {
      const { core, json } = setUp();
      expect(await json("connect_cards", { flow: FLOW, from: "ch", to: "b2", option: "o2" })).toMatchObject({ connections: 3 });
      expect(await json("connect_cards", { flow: FLOW, from: "ch", to: "d1", option: "o1" })).toMatchObject({ connections: 4 });
      expect(await json("connect_cards", { flow: FLOW, from: "b1", to: "b2" })).toMatchObject({ connections: 5 });
      const { flow } = await stored(core);
      const ends = flow.edges.map((e) => [e.source, e.sourceHandle, e.target]);
      expect(ends).toEqual(expect.arrayContaining([["ch", "o2", "b2"], ["ch", "o1", "a1"], ["ch", "o1", "d1"], ["b1", undefined, "b2"]]));
      expect(ends).not.toContainEqual(["ch", "o2", "sl"]);
      expect(flow.edges.find((e) => e.id === "e2")).toEqual(smallFlow().edges[1]);
      expect(flow.edges.find((e) => e.id === "e1")).toEqual({ id: "e1", source: "d1", target: "ch", weight: 3 });
      expect(cardIn(flow, "ch").options).toEqual(smallFlow().nodes.find((c) => c.id === "ch")?.options);
    });
  });

  describe("saving against the revision read", () => {
    const changes: [string, Record<string, unknown>][] = [
      ["add_card", { kind: "action", text: "Rain." }],
      ["update_card", { card: "d1", text: "Wait!" }],
      ["make_sequence", { cards: ["d1"] }],
      ["connect_cards", { from: "d1", to: "a1" }],
    ];

    it.each(changes)("%s meets a person's write made after its load with the conflict message", async (tool, args) => {
      const { core, call } = setUp();
      const person = { ...smallFlow(), title: "Quay at dusk" };
      // The person's save lands just before the tool's write reaches the core.
      const write = form === "one file" ? "storloom_save_doc" : "storloom_write_scene";
      core.onceBefore(write, () => keep(core, person));
      expect(await call(tool, { flow: FLOW, ...args })).toEqual({ isError: true, text: CONFLICT });
      const now = (await stored(core)).flow;
      expect({ ...now, nodes: byId(now.nodes) }).toEqual(person);
    });

    it.each(changes)("%s waits for open editors to save before it loads, and tells them to reload after", async (tool, args) => {
      const core = fixtureCore();
      keep(core, smallFlow());
      const platform = createDesktopPlatform({ environment: OPEN_PROJECT });
      const seen: string[] = [];
      const loadsSoFar = () => core.calls.filter((c) => c.name === "storloom_read_scene").length;
      platform.flowEditors.register(FLOW, {
        savePending: async () => {
          await new Promise((resolve) => setTimeout(resolve, 5));
          seen.push(`save after ${loadsSoFar()} loads`);
        },
        reload: () => seen.push(`reload after ${core.calls.filter((c) => WRITES.includes(c.name)).length} writes`),
      });
      platform.flowEditors.register(FLOW, {
        savePending: () => Promise.reject(new Error("disk full")),
        reload: () => seen.push("second reload"),
      });
      platform.flowEditors.register(uuid(77), { savePending: async () => void seen.push("other flow"), reload: () => seen.push("other flow") });
      const closed = platform.flowEditors.register(FLOW, { savePending: async () => void seen.push("closed"), reload: () => seen.push("closed") });
      closed();
      const { json } = engineOver(core, platform);
      await json(tool, { flow: FLOW, ...args });
      expect(seen).toEqual(["save after 0 loads", expect.stringMatching(/^reload after [12] writes$/), "second reload"]);
    });

    it("tells no editor to reload after a failed or skipped save", async () => {
      const core = fixtureCore();
      keep(core, smallFlow());
      const platform = createDesktopPlatform({ environment: OPEN_PROJECT });
      let reloads = 0;
      platform.flowEditors.register(FLOW, { savePending: async () => {}, reload: () => void reloads++ });
      const { call } = engineOver(core, platform);
      core.onceBefore(form === "one file" ? "storloom_save_doc" : "storloom_write_scene", () => keep(core, smallFlow()));
      expect(await call("update_card", { flow: FLOW, card: "d1", text: "Wait!" })).toEqual({ isError: true, text: CONFLICT });
      expect(await call("update_card", { flow: FLOW, card: "d1", text: "Cast off!" })).toMatchObject({ isError: false });
      expect(reloads).toBe(0);
    });

    it("of six cards added at once, keeps every one answered as added and refuses the rest", async () => {
      const { core, call } = setUp();
      const answers = await Promise.all(Array.from({ length: 6 }, (_, n) => call("add_card", { flow: FLOW, kind: "action", text: `Wave ${n}` })));
      const added = answers.filter((a) => !a.isError).map((a) => JSON.parse(a.text).card as string);
      const refused = answers.filter((a) => a.isError);
      // All six read the same revision, so one save lands and the others meet it.
      expect(added.length).toBeGreaterThan(0);
      expect(refused.length).toBeGreaterThan(0);
      for (const answer of refused) expect(answer.text).toBe(CONFLICT);
      const { flow } = await stored(core);
      expect(flow.nodes.map((c) => c.id)).toEqual(expect.arrayContaining(added));
      expect(flow.nodes).toHaveLength(smallFlow().nodes.length + added.length);
    });

    // The case agents_e2e drives, on a flow whose first cards were just gathered into a sequence:
    // each seed lands the six calls' commands, and hands back their answers, in an order of its own.
    it.each(Array.from({ length: seedCount(8) }, (_, n) => n + 1))(
      "of six cards added at once in any order of landing and answering, each answered as added is stored when answered and no refused one ever is (seed %i)",
      async (seed) => {
        const { core, call, json } = setUp();
        await json("make_sequence", { flow: FLOW, cards: ["d1", "n1"] });
        const next = random(seed);
        core.pause = async () => {
          for (let n = Math.floor(next() * 16); n > 0; n--) await Promise.resolve();
        };
        const storedWhenAnswered = new Map<string, boolean>();
        const answers = await Promise.all(
          Array.from({ length: 6 }, async (_, n) => {
            const answer = await call("add_card", { flow: FLOW, kind: "note", text: `Wave ${n}` });
            if (!answer.isError) {
              const card = JSON.parse(answer.text).card as string;
              storedWhenAnswered.set(card, storedCardIds(core).includes(card));
            }
            return answer;
          }),
        );
        core.pause = undefined;
        const added = [...storedWhenAnswered.keys()];
        expect(added.length).toBeGreaterThan(0);
        expect([...storedWhenAnswered.values()].every(Boolean)).toBe(true);
        for (const answer of answers.filter((a) => a.isError)) expect(answer.text).toBe(CONFLICT);
        const { flow } = await stored(core);
        const waves = flow.nodes.filter((c) => c.text?.startsWith("Wave")).map((c) => c.id);
        expect(waves.sort()).toEqual(added.sort());
      },
    );
  });
});

describe("a scene folder written part-way", () => {
  it("leaves every card of a make_sequence in some file", async () => {
    const core = fixtureCore();
    for (const file of splitFlow(smallFlow())) core.put(file.relative, file.value);
    core.sceneWriteStopsAfter = 1;
    const { call } = engineOver(core);
    expect(await call("make_sequence", { flow: FLOW, cards: ["a1", "d1", "sl"] })).toMatchObject({ isError: true });
    const { flow } = await stored(core);
    expect(flow.nodes.map((c) => c.id).sort()).toEqual(expect.arrayContaining(smallFlow().nodes.map((c) => c.id).filter((id) => id !== "s1")));
    expect(flow.edges.map((e) => e.id).sort()).toEqual(["e1", "e2", "e3"]);
  });
});

describe("generated flows", () => {
  const seeds = Number(seedCount(4));
  it.each(Array.from({ length: seeds }, (_, n) => n + 1))("keep every member this model does not name through every tool (seed %i)", async (seed) => {
    const original = generatedFlow(FLOW, 60 + 20 * seed, seed);
    const core = fixtureCore();
    for (const file of splitFlow(original)) core.put(file.relative, file.value);
    const { json } = engineOver(core);
    const loose = original.nodes.filter((c) => c.parentId === undefined && c.kind !== "sequence" && c.size === undefined);
    const line = original.nodes.find((c) => c.kind === "dialogue") as Card;
    const choice = original.nodes.find((c) => c.kind === "choice") as Card;
    await json("add_card", { flow: FLOW, kind: "note", text: "New", near: line.id });
    await json("update_card", { flow: FLOW, card: line.id, text: "Changed" });
    await json("make_sequence", { flow: FLOW, cards: [loose[0]?.id, loose[1]?.id, "c0"] });
    await json("connect_cards", { flow: FLOW, from: choice.id, to: line.id, option: choice.options?.[1]?.id });
    const { flow } = await stored(core);
    expect(flow).toMatchObject({ title: original.title, mood: "grey" });
    for (const card of original.nodes.filter((c) => c.kind !== "sequence")) {
      expect(cardIn(flow, card.id)).toMatchObject({ colour: card.colour, ...(card.options ? { options: card.options } : {}) });
    }
    const edges = new Map(flow.edges.map((e) => [e.id, e]));
    for (const edge of original.edges) {
      const now = edges.get(edge.id);
      if (now) expect(now).toEqual(edge);
    }
    // Only unconditional connections from the option just drawn may go.
    const gone = original.edges.filter((e) => !edges.has(e.id));
    for (const edge of gone) expect(edge).toMatchObject({ source: choice.id, sourceHandle: choice.options?.[1]?.id });
    expect(gone.every((e) => e.condition === undefined)).toBe(true);
  });
});
