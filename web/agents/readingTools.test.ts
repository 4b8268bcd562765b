import { afterEach, describe, expect, it } from "vitest";
import { useTransport } from "../platform/bridge";
import { createDesktopPlatform } from "../platform/platform";
import { engineOver, fixtureCore, IDS, OPEN_PROJECT, sampleScript, uuid } from "../testing/fixture";

afterEach(() => useTransport(undefined));

// A script whose scene holds `lines` more lines of action than the sample's.
function longScript(id: string, title: string, lines: number) {
  const script = sampleScript(id, title);
  const scene = script.doc.content[0]!;
  for (let n = 0; n < lines; n++) {
    scene.content.push({ type: "action", attrs: { id: `${id}-l${n}` }, content: [{ type: "text", text: `Line ${n}.` }] });
  }
  return script;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
}

const MALFORMED_ID = "id must be a lowercase UUID, such as 3f0c2a9e-6b1d-4c7e-9a2b-1d4e5f6a7b8c.";

describe("get_project", () => {
  it("gives the scripts, flows, acts, scenes and languages by the ids the other tools take", async () => {
    const { json } = engineOver(fixtureCore());
    expect(await json("get_project")).toEqual({
      name: "Harbour",
      languages: { source: "en", translations: ["de", "fr"] },
      scripts: [{ id: IDS.script, title: "Pilot" }],
      flows: [
        { id: IDS.folderFlow, title: "Harbour", cards: 2, sequences: ["Arrival"] },
        { id: IDS.fileFlow, title: "Market", cards: 2, sequences: [] },
      ],
      acts: [{ id: IDS.act, name: "Act One" }],
      scenes: [{ id: IDS.scene, name: "Docks", technicalName: "SC_DOCKS" }],
    });
  });

  it("lists the first 64 of 70 scripts with a note", async () => {
    const core = fixtureCore();
    for (let n = 0; n < 69; n++) core.put(`scripts/${uuid(100 + n)}.script.json`, sampleScript(uuid(100 + n), `S${n}`));
    const project = await engineOver(core).json("get_project");
    expect(project.scripts).toHaveLength(64);
    expect(project.scriptsNote).toBe("Only the first 64 scripts are listed; search finds the rest.");
    expect(core.called("storloom_load_doc").filter((a) => a["id"] !== IDS.fileFlow)).toHaveLength(64);
  });

  it("lists every script when the first holds more lines than a page of search", async () => {
    const core = fixtureCore();
    core.put(`scripts/${uuid(200)}.script.json`, longScript(uuid(200), "A long night", 250));
    core.put(`scripts/${uuid(201)}.script.json`, sampleScript(uuid(201), "Coda"));
    // Listed by search, but no tool would take its id.
    core.put("scripts/Old Pilot.script.json", sampleScript("Old Pilot", "B side"));
    const project = await engineOver(core).json("get_project");
    expect(project.scripts).toEqual([
      { id: uuid(200), title: "A long night" },
      { id: uuid(201), title: "Coda" },
      { id: IDS.script, title: "Pilot" },
    ]);
    expect(project).not.toHaveProperty("scriptsNote");
    const pages = core.called("storloom_search_query").filter((a) => JSON.stringify(a).includes("script-element"));
    expect(pages.map((a) => record(a["query"])["cursor"])).toEqual([undefined, "200"]);
  });

  it("lists the first 64 scripts with the note whatever the scripts' length", async () => {
    const core = fixtureCore();
    core.put(`scripts/${uuid(200)}.script.json`, longScript(uuid(200), "A long night", 250));
    for (let n = 0; n < 64; n++) core.put(`scripts/${uuid(300 + n)}.script.json`, sampleScript(uuid(300 + n), `S${n}`));
    const project = await engineOver(core).json("get_project");
    expect(project.scripts).toHaveLength(64);
    expect(project.scripts[0]).toEqual({ id: uuid(200), title: "A long night" });
    expect(project.scriptsNote).toBe("Only the first 64 scripts are listed; search finds the rest.");
  });

  it("gives every flow its title when the first holds more cards than a page of search", async () => {
    const core = fixtureCore();
    const nodes = Array.from({ length: 250 }, (_, n) => ({ id: `a${n}`, kind: "action", x: 0, y: n, text: `Step ${n}.` }));
    core.put(`graphs/${uuid(400)}.graph.json`, { id: uuid(400), kind: "graph", title: "Atlas", nodes, edges: [] });
    const project = await engineOver(core).json("get_project");
    const titles = Object.fromEntries(project.flows.map((f: { id: string; title?: string }) => [f.id, f.title]));
    expect(titles).toEqual({ [uuid(400)]: "Atlas", [IDS.folderFlow]: "Harbour", [IDS.fileFlow]: "Market" });
  });

  it("leaves the languages out when the locales do not read", async () => {
    const core = fixtureCore();
    core.locales = undefined;
    const project = await engineOver(core).json("get_project");
    expect(project).not.toHaveProperty("languages");
    expect(project.scripts).toHaveLength(1);
  });

  it("still lists the flows while search is unavailable, without scripts or flow titles", async () => {
    const core = fixtureCore();
    core.searchReady = false;
    const project = await engineOver(core).json("get_project");
    expect(project.scripts).toEqual([]);
    expect(project).not.toHaveProperty("scriptsNote");
    expect(project.flows.map((f: { id: string }) => f.id)).toEqual([IDS.folderFlow, IDS.fileFlow]);
    expect(project.flows[0]).not.toHaveProperty("title");
  });
});

describe("list_records", () => {
  it("pages by cursor", async () => {
    const core = fixtureCore();
    for (let n = 0; n < 59; n++) core.putEntity({ id: uuid(1000 + n), template: "character", name: `Extra ${n}` });
    const { json } = engineOver(core);
    const first = await json("list_records", { template: "character" });
    expect(first.records).toHaveLength(50);
    expect(first.records[0]).toEqual({ id: IDS.ada, template: "character", name: "Ada", technicalName: "ADA" });
    expect(first).toMatchObject({ cursor: "50", total: 60 });
    const second = await json("list_records", { template: " character ", cursor: first.cursor, limit: 20 });
    expect(second.records).toHaveLength(10);
    expect(second).not.toHaveProperty("cursor");
    expect(new Set([...first.records, ...second.records].map((r: { id: string }) => r.id)).size).toBe(60);
  });

  it("lists every template when none or a blank one is given", async () => {
    const { json } = engineOver(fixtureCore());
    expect((await json("list_records", { template: "  " })).total).toBe(3);
  });

  it("refuses a template that is not a template id", async () => {
    const core = fixtureCore();
    const result = await engineOver(core).call("list_records", { template: "Character" });
    expect(result).toEqual({
      isError: true,
      text: "template must be a template id: 1 to 64 lowercase letters, digits and hyphens, such as character.",
    });
    expect(core.called("storloom_list_entities")).toEqual([]);
  });
});

describe("read_record", () => {
  it("answers the stored record with its revision", async () => {
    const record = await engineOver(fixtureCore()).json("read_record", { id: IDS.ada });
    expect(record).toMatchObject({ id: IDS.ada, template: "character", name: "Ada" });
    expect(record.revision).toMatch(/^t\d+$/);
  });

  it("answers the core's message for a record that is not there", async () => {
    expect(await engineOver(fixtureCore()).call("read_record", { id: uuid(999) })).toEqual({
      isError: true,
      text: "That is not in this project any more.",
    });
  });
});

describe("read_script", () => {
  it("answers Fountain by default", async () => {
    expect(await engineOver(fixtureCore()).call("read_script", { id: IDS.script })).toEqual({
      isError: false,
      text: "Title: Pilot\n\nINT. HARBOUR - NIGHT\n\nRain on the boats.\n\nADA\nWe sail at dawn.\n",
    });
  });

  it("answers the stored document with its block ids as json", async () => {
    const script = await engineOver(fixtureCore()).json("read_script", { id: IDS.script, format: "json" });
    expect(script).toEqual({ ...sampleScript(IDS.script, "Pilot"), revision: expect.stringMatching(/^t\d+$/) });
  });

  it("sends a flow to read_flow", async () => {
    expect(await engineOver(fixtureCore()).call("read_script", { id: IDS.fileFlow })).toEqual({
      isError: true,
      text: "That id is a flow, not a script. Use read_flow.",
    });
  });
});

describe("read_flow", () => {
  it("reads a scene folder without positions, sizes or points, with the sequence as parent", async () => {
    const flow = await engineOver(fixtureCore()).json("read_flow", { id: IDS.folderFlow });
    expect(flow).toEqual({
      id: IDS.folderFlow,
      kind: "graph",
      title: "Harbour",
      mood: "grey",
      cards: [
        { id: "c1", kind: "dialogue", text: "Cast off!", speaker: IDS.ada, colour: "teal" },
        { id: "seq1", kind: "sequence", title: "Arrival" },
        { id: "c2", kind: "action", text: "The ship leaves.", parentId: "seq1" },
      ],
      connections: [{ id: "e1", source: "c1", target: "c2", label: "then" }],
      revision: expect.stringMatching(/^loose\.json=t\d+,seq-seq1\.json=t\d+$/),
    });
  });

  it("reads a flow kept in one file", async () => {
    const flow = await engineOver(fixtureCore()).json("read_flow", { id: IDS.fileFlow });
    expect(flow.cards).toEqual([
      { id: "m1", kind: "choice", title: "Buy fish?", options: [{ id: "o1", text: "Yes" }] },
      { id: "m2", kind: "note", text: "Busy stalls." },
    ]);
    expect(flow.connections).toEqual([{ id: "f1", source: "m1", target: "m2", sourceHandle: "o1" }]);
  });

  it("sends a script to read_script", async () => {
    expect(await engineOver(fixtureCore()).call("read_flow", { id: IDS.script })).toEqual({
      isError: true,
      text: "That id is a script, not a flow. Use read_script.",
    });
  });

  const broken: Array<[string, string, unknown]> = [
    ["a sequence file that is not an object", `seq-${IDS.sequence}.json`, [1, 2]],
    ["a card without x", `seq-${IDS.sequence}.json`, { nodes: [{ id: "c9", kind: "action", y: 0 }] }],
    ["edges that are not a list", "loose.json", { nodes: [], edges: {} }],
    ["an option without an id", "loose.json", { nodes: [{ id: "c9", kind: "choice", x: 0, y: 0, options: [{ text: "?" }] }] }],
  ];
  it.each(broken)("fails on %s with the file's path", async (_name, file, value) => {
    const core = fixtureCore();
    core.put(`graphs/${IDS.folderFlow}/${file}`, value);
    expect(await engineOver(core).call("read_flow", { id: IDS.folderFlow })).toEqual({
      isError: true,
      text: `StorLoom could not read graphs/${IDS.folderFlow}/${file}. This project may have been edited outside StorLoom.`,
    });
  });
});

describe("malformed ids", () => {
  it.each([
    ["read_record", { id: "ADA" }],
    ["read_script", { id: "not-a-uuid" }],
    ["read_flow", { id: IDS.ada.toUpperCase() }],
    ["find_references", { id: "../graphs" }],
  ])("%s answers the id check's text without asking the core", async (tool, args) => {
    const core = fixtureCore();
    expect(await engineOver(core).call(tool, args)).toEqual({ isError: true, text: MALFORMED_ID });
    expect(core.calls).toEqual([]);
  });
});

describe("search and find_references", () => {
  it("answers hits with where they are", async () => {
    const { json } = engineOver(fixtureCore());
    expect(await json("search", { text: "dawn" })).toEqual({
      hits: [
        {
          kind: "script-element",
          title: "Pilot",
          snippet: "We sail at dawn.",
          speaker: "ADA",
          where: { element: `${IDS.script}-d`, kind: "script-element", script: IDS.script },
        },
      ],
    });
    const cards = await json("search", { text: "ship", kinds: ["graph-node", "comment"], limit: 5 });
    expect(cards.hits.map((h: { where: unknown }) => h.where)).toEqual([{ graph: IDS.folderFlow, kind: "graph-node", node: "c2" }]);
  });

  it("passes comment and translation through, which find nothing", async () => {
    const core = fixtureCore();
    expect(await engineOver(core).json("search", { text: "ship", kinds: ["comment", "translation"] })).toEqual({ hits: [] });
    expect(core.called("storloom_search_query")).toEqual([{ query: { text: "ship", kinds: ["comment", "translation"], limit: 20 } }]);
  });

  it("answers search's own refusal while the index is being read", async () => {
    const core = fixtureCore();
    core.searchReady = false;
    expect(await engineOver(core).call("search", { text: "ship" })).toEqual({
      isError: true,
      text: "StorLoom is still reading this project. Search will work in a moment.",
    });
  });

  it("lists what points at a record", async () => {
    const references = await engineOver(fixtureCore()).json("find_references", { id: IDS.ada, limit: 1 });
    expect(references).toEqual({
      references: [
        {
          reference: { target: IDS.ada, property: "speaker", origin: { field: "speaker", graph: IDS.folderFlow, kind: "graph-node", node: "c1" } },
          unit: { kind: "graph-loose", graph: IDS.folderFlow },
          label: IDS.folderFlow,
          status: "ok",
        },
      ],
      cursor: "1",
    });
  });
});

describe("list_versions", () => {
  it("lists published versions newest first with ISO times", async () => {
    const core = fixtureCore();
    expect(await engineOver(core).json("list_versions", { limit: 5 })).toEqual({
      versions: [
        { id: "v2", description: "Second draft", publishedAt: "2026-02-02T00:00:00.000Z" },
        { id: "v1", description: "First draft", publishedAt: "2026-01-02T03:04:05.006Z", publishedBy: "ada" },
      ],
    });
    expect(core.called("storloom_vcs_history")).toEqual([{ limit: 5 }]);
  });

  it("refuses when the host keeps no versions", async () => {
    const core = fixtureCore();
    const platform = createDesktopPlatform({ environment: { ...OPEN_PROJECT, projectPath: "" } });
    expect(await engineOver(core, platform).call("list_versions")).toEqual({
      isError: true,
      text: "This project keeps no published versions here.",
    });
    expect(core.called("storloom_vcs_history")).toEqual([]);
  });
});
