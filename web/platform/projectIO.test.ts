import { afterEach, describe, expect, it } from "vitest";
import { useTransport } from "./bridge";
import { projectIO } from "./projectIO";
import { fixtureCore, IDS, sampleScript, uuid } from "../testing/fixture";
import type { Flow } from "../model/schemas";

afterEach(() => useTransport(undefined));

describe("saving a document", () => {
  it("saves a script in its file, against the revision it was read at", async () => {
    const core = fixtureCore();
    useTransport(core);
    const loaded = await projectIO.loadDoc(IDS.script);
    if (!loaded.ok) throw new Error(loaded.failure.message);
    const script = sampleScript(IDS.script, "Pilot, revised");
    const saved = await projectIO.saveDoc(script as never, { expectedRevision: loaded.value.revision });
    expect(core.calls.filter((c) => c.name.includes("save") || c.name.includes("write")).map((c) => c.name)).toEqual(["storloom_save_doc"]);
    const again = await projectIO.loadDoc(IDS.script);
    expect(saved).toEqual({ ok: true, value: again.ok ? again.value.revision : "" });
    expect(again.ok && again.value.value.title).toBe("Pilot, revised");
    // The first revision is gone: a second save from it meets the first.
    expect(await projectIO.saveDoc(script as never, { expectedRevision: loaded.value.revision })).toMatchObject({
      ok: false,
      failure: { reason: "conflict" },
    });
  });

  it("keeps a new flow as a scene folder and answers the revision a load then gives", async () => {
    const core = fixtureCore();
    useTransport(core);
    const flow: Flow = { id: uuid(60), kind: "graph", nodes: [{ id: "a", kind: "note", x: 0, y: 0, parentId: "s" }], edges: [] };
    const saved = await projectIO.saveDoc(flow, { expectedRevision: "" });
    const loaded = await projectIO.loadDoc(flow.id);
    expect(saved).toEqual({ ok: true, value: loaded.ok ? loaded.value.revision : "" });
    expect([...core.files.keys()].filter((p) => p.includes(flow.id)).sort()).toEqual([
      `graphs/${flow.id}/loose.json`,
      `graphs/${flow.id}/seq-s.json`,
    ]);
    expect(core.called("storloom_write_scene")[0]).toMatchObject({ id: flow.id, expectedRevision: "" });
  });
});
