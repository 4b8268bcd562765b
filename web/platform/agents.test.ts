import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "../testing/fakeCore";
import { OPEN_PROJECT } from "../testing/fixture";
import { AGENTS_REQUEST_EVENT, createAgentsService, type AgentsStatus } from "./agents";
import { useTransport } from "./bridge";
import { createDesktopPlatform } from "./platform";
import type { AgentsSwitch, StudioClient } from "./studio";

afterEach(() => useTransport(undefined));

const ADDRESS = "http://127.0.0.1:7343/mcp";
const STUDIO_PROJECT = { ...OPEN_PROJECT, studio: true, syncServer: true, projectId: "p-42" };

function setup(environment = OPEN_PROJECT, studio?: StudioClient) {
  const core = new FakeCore();
  useTransport(core);
  const agents = createAgentsService({ environment, ...(studio ? { studio } : {}) });
  const seen: AgentsStatus[] = [];
  agents.onStatus((status) => seen.push(status));
  return { core, agents, seen };
}

function fakeStudio(state: AgentsSwitch) {
  const calls: unknown[] = [];
  const studio: StudioClient = {
    agentsSwitch: async (projectId) => (calls.push(["agentsSwitch", projectId]), { ok: true, value: state }),
    setAgents: async (projectId, enabled) => (calls.push(["setAgents", projectId, enabled]), { ok: true, value: { ...state, enabled } }),
  };
  return { studio, calls };
}

const listens = (core: FakeCore) => core.called("storloom_agents_listen").map((a) => a["on"]);

describe("the agents service", () => {
  it("reads the status from the switch and the last listen answer", async () => {
    const { core, agents, seen } = setup();
    expect(await agents.status()).toEqual({
      ok: true,
      value: { offered: true, enabled: false, canChange: true, listening: false, address: ADDRESS },
    });
    core.agentsEnabled = true;
    core.listenProblem = "Another program is using port 7343.";
    const stop = agents.serve(async () => undefined);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    const refused = { offered: true, enabled: true, canChange: true, listening: false, address: ADDRESS, problem: "Another program is using port 7343." };
    expect(seen[0]).toEqual(refused);
    expect(await agents.status()).toEqual({ ok: true, value: refused });
    stop();
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    core.listenProblem = undefined;
    agents.serve(async () => undefined);
    await vi.waitFor(() => expect(seen).toHaveLength(3));
    expect(seen[2]).toEqual({ offered: true, enabled: true, canChange: true, listening: true, address: ADDRESS });
  });

  it("keeps a failed listen as a problem", async () => {
    const { core, agents, seen } = setup();
    agents.serve(async () => undefined);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    // The core refuses to listen while the switch is off, and the status shows no problem then.
    expect(seen[0]).toEqual({ offered: true, enabled: false, canChange: true, listening: false, address: ADDRESS });
    core.agentsEnabled = true;
    expect(await agents.status()).toMatchObject({ value: { enabled: true, listening: false, problem: "AI agents are off for this project." } });
  });

  it("switches, telling every listener", async () => {
    const { core, agents, seen } = setup();
    const on = { offered: true, enabled: true, canChange: true, listening: false, address: ADDRESS };
    expect(await agents.setEnabled(true)).toEqual({ ok: true, value: on });
    expect(core.agentsEnabled).toBe(true);
    expect(seen).toEqual([on]);
  });

  it("keeps agents out of a studio project until a studio client says otherwise", async () => {
    const { core, agents } = setup(STUDIO_PROJECT);
    expect(await agents.status()).toMatchObject({ ok: true, value: { enabled: false, canChange: false } });
    expect(await agents.setEnabled(true)).toEqual({
      ok: false,
      failure: {
        reason: "permission-denied",
        message: "Only somebody who may change the project’s settings can turn AI agents on or off.",
        partition: { kind: "project" },
      },
    });
    expect(core.calls).toEqual([]);
  });

  it("reads and writes a studio project's switch through the studio", async () => {
    const { studio, calls } = fakeStudio({ enabled: false, canChange: true });
    const { core, agents } = setup(STUDIO_PROJECT, studio);
    expect(await agents.setEnabled(true)).toMatchObject({ ok: true, value: { enabled: true, canChange: true } });
    expect(calls).toEqual([["agentsSwitch", "p-42"], ["setAgents", "p-42", true]]);
    expect(core.calls).toEqual([]);
  });

  it("refuses a switch the studio says this person may not change", async () => {
    const { studio, calls } = fakeStudio({ enabled: true, canChange: false });
    const { agents } = setup(STUDIO_PROJECT, studio);
    expect(await agents.setEnabled(false)).toMatchObject({ ok: false, failure: { reason: "permission-denied" } });
    expect(calls).toEqual([["agentsSwitch", "p-42"]]);
  });

  it("turns the core's own switch on before listening for a studio project", async () => {
    const { studio } = fakeStudio({ enabled: true, canChange: true });
    const { core, agents, seen } = setup(STUDIO_PROJECT, studio);
    agents.serve(async () => undefined);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(core.calls.map((c) => c.name)).toEqual(["storloom_agents_set_enabled", "storloom_agents_listen"]);
    expect(seen[0]).toMatchObject({ enabled: true, listening: true });
  });

  it("answers each request through storloom_agents_answer and stops once", async () => {
    const { core, agents } = setup();
    core.agentsEnabled = true;
    const bodies: string[] = [];
    const stop = agents.serve(async (body) => (bodies.push(body), body === "quiet" ? undefined : `re:${body}`));
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-0", body: "hello" });
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-1", body: "quiet" });
    core.emit(AGENTS_REQUEST_EVENT, { id: 5 });
    await vi.waitFor(() => expect(core.answers).toHaveLength(2));
    expect(core.answers).toEqual([{ id: "1-0", body: "re:hello" }, { id: "1-1", body: null }]);
    stop();
    stop();
    expect(core.listenerCount(AGENTS_REQUEST_EVENT)).toBe(0);
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false]));
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-2", body: "late" });
    expect(bodies).toEqual(["hello", "quiet"]);
  });

  it("does not listen when the window cannot hear requests", async () => {
    const { core, agents, seen } = setup();
    core.agentsEnabled = true;
    core.listen = async () => {
      throw new Error("The command bridge is not available.");
    };
    agents.serve(async () => "never");
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toMatchObject({ enabled: true, listening: false, problem: "The command bridge is not available." });
    expect(listens(core)).toEqual([]);
  });

  it("stops the engine served before when serving anew", async () => {
    const { core, agents } = setup();
    core.agentsEnabled = true;
    agents.serve(async () => "first");
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    agents.serve(async () => "second");
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false, true]));
    core.emit(AGENTS_REQUEST_EVENT, { id: "2-0", body: "x" });
    await vi.waitFor(() => expect(core.answers).toEqual([{ id: "2-0", body: "second" }]));
    expect(core.listenerCount(AGENTS_REQUEST_EVENT)).toBe(1);
  });

  it("sends a new listen only once the stop's has been answered", async () => {
    const { core, agents, seen } = setup();
    core.agentsEnabled = true;
    const stop = agents.serve(async () => "first");
    await vi.waitFor(() => expect(core.listening).toBe(true));
    // The core's pool runs the stop late.
    const release = core.holdNext("storloom_agents_listen");
    stop();
    agents.serve(async () => "second");
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(listens(core)).toEqual([true, false]);
    release();
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false, true]));
    await vi.waitFor(() => expect(seen.at(-1)).toMatchObject({ listening: true }));
    expect(core.listening).toBe(true);
  });

  it("sends a stop's listen only once the listen before it has been answered", async () => {
    const { core, agents, seen } = setup();
    core.agentsEnabled = true;
    // The core's pool runs the listen late.
    const release = core.holdNext("storloom_agents_listen");
    const stop = agents.serve(async () => "first");
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    stop();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(listens(core)).toEqual([true]);
    release();
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false]));
    await vi.waitFor(() => expect(seen.at(-1)).toMatchObject({ listening: false }));
    expect(core.listening).toBe(false);
  });

  it("passes the keys commands through", async () => {
    const { core, agents } = setup();
    expect(await agents.keys()).toMatchObject({ ok: true, value: [{ id: "k1", name: "Laptop" }] });
    expect(await agents.createKey("  Desk  ")).toMatchObject({ ok: true, value: { key: { name: "Desk" }, secret: "slk_secret" } });
    expect(await agents.revokeKey("k1")).toEqual({ ok: true, value: undefined });
    expect(core.calls.slice(1)).toEqual([
      { name: "storloom_agents_create_key", args: { name: "Desk" } },
      { name: "storloom_agents_revoke_key", args: { id: "k1" } },
    ]);
  });
});
