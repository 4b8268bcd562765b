import { useTransport } from "../platform/bridge";
import { createAgentEngine } from "../agents/engine";
import { createDesktopPlatform, type Platform } from "../platform/platform";
import { FakeCore } from "./fakeCore";

// A project with a flow kept as a scene folder (one sequence), a flow kept in one file, a
// script and records, served by a FakeCore installed as the command bridge.

export function uuid(n: number): string {
  return `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
}

export const IDS = {
  folderFlow: uuid(1),
  fileFlow: uuid(2),
  script: uuid(3),
  sequence: "seq1",
  ada: uuid(10),
  act: uuid(20),
  scene: uuid(21),
};

export function sampleScript(id: string, title?: string) {
  return {
    id,
    kind: "script",
    ...(title === undefined ? {} : { title }),
    doc: {
      type: "doc",
      content: [
        {
          type: "scene",
          attrs: { id: `${id}-s` },
          content: [
            { type: "text", text: "INT. HARBOUR - NIGHT" },
            { type: "action", attrs: { id: `${id}-a` }, content: [{ type: "text", text: "Rain on the boats." }] },
            { type: "character", attrs: { id: `${id}-c` }, content: [{ type: "text", text: "ADA" }] },
            { type: "dialogue", attrs: { id: `${id}-d` }, content: [{ type: "text", text: "We sail at dawn." }] },
          ],
        },
      ],
    },
  };
}

export function fixtureCore(): FakeCore {
  const core = new FakeCore();
  const { folderFlow, fileFlow, sequence, ada } = IDS;
  core.put(`graphs/${folderFlow}/loose.json`, {
    id: folderFlow,
    kind: "graph",
    title: "Harbour",
    mood: "grey",
    nodes: [{ id: "c1", kind: "dialogue", x: 0, y: 0, text: "Cast off!", speaker: ada, colour: "teal" }],
    edges: [{ id: "e1", source: "c1", target: "c2", label: "then", points: [[1, 2]] }],
  });
  core.put(`graphs/${folderFlow}/seq-${sequence}.json`, {
    nodes: [
      { id: sequence, kind: "sequence", title: "Arrival", x: -40, y: 160, size: { width: 320, height: 200 } },
      { id: "c2", kind: "action", x: 0, y: 200, text: "The ship leaves." },
    ],
    edges: [],
  });
  core.put(`graphs/${fileFlow}.graph.json`, {
    id: fileFlow,
    kind: "graph",
    title: "Market",
    nodes: [
      { id: "m1", kind: "choice", x: 0, y: 0, title: "Buy fish?", options: [{ id: "o1", text: "Yes" }] },
      { id: "m2", kind: "note", x: 300, y: 0, text: "Busy stalls.", size: { width: 400, height: 300 } },
    ],
    edges: [{ id: "f1", source: "m1", target: "m2", sourceHandle: "o1" }],
  });
  // A flow whose id no tool would take.
  core.put("graphs/Old Harbour.graph.json", { id: "Old Harbour", kind: "graph", nodes: [], edges: [] });
  core.put(`scripts/${IDS.script}.script.json`, sampleScript(IDS.script, "Pilot"));
  core.putEntity({ id: ada, template: "character", name: "Ada", technicalName: "ADA" });
  core.putEntity({ id: IDS.act, template: "act", name: "Act One" });
  core.putEntity({ id: IDS.scene, template: "scene", name: "Docks", technicalName: "SC_DOCKS" });
  core.versions = [
    { versionId: "v1", description: "First draft", publishedAt: Date.UTC(2026, 0, 2, 3, 4, 5, 6), publishedBy: { displayName: "ada", userId: "ada" } },
    { versionId: "v2", description: "Second draft", publishedAt: Date.UTC(2026, 1, 2) },
  ];
  return core;
}

export const OPEN_PROJECT = { projectPath: "/home/ada/Harbour.storloom", projectId: "p1", studio: false, syncServer: false };

// Installs the core as the bridge and makes an engine over the real desktop platform.
export function engineOver(core: FakeCore, platform?: Platform) {
  useTransport(core);
  const answer = createAgentEngine({
    platform: platform ?? createDesktopPlatform({ environment: OPEN_PROJECT }),
    project: { name: "Harbour" },
    version: "1.2.3",
  });
  let next = 1;
  const call = async (name: string, args?: unknown): Promise<{ isError: boolean; text: string }> => {
    const reply = JSON.parse(
      (await answer(JSON.stringify({ jsonrpc: "2.0", id: next++, method: "tools/call", params: { name, arguments: args } }))) ?? "null",
    );
    const text = reply.result.content[0].text as string;
    return { isError: reply.result.isError as boolean, text };
  };
  // A tool's JSON answer; a tool failure fails the test with its text.
  const json = async (name: string, args?: unknown): Promise<any> => {
    const result = await call(name, args);
    if (result.isError) throw new Error(`${name} failed: ${result.text}`);
    return JSON.parse(result.text);
  };
  return { answer, call, json };
}
