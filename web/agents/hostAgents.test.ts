import { afterEach, describe, expect, it, vi } from "vitest";
import { AGENTS_REQUEST_EVENT } from "../platform/agents";
import { useTransport } from "../platform/bridge";
import { createDesktopPlatform } from "../platform/platform";
import { FakeCore } from "../testing/fakeCore";
import { OPEN_PROJECT } from "../testing/fixture";
import { hostAgents, type EngineFactory } from "./hostAgents";

afterEach(() => useTransport(undefined));

const listens = (core: FakeCore) => core.called("storloom_agents_listen").map((a) => a["on"]);

describe("hostAgents", () => {
  function host(environment = OPEN_PROJECT) {
    const core = new FakeCore();
    useTransport(core);
    const platform = createDesktopPlatform({ environment });
    const engines: string[] = [];
    const factory: EngineFactory = ({ project, version }) => {
      const name = `engine ${engines.length + 1} for ${project.name} ${version}`;
      engines.push(name);
      return async () => name;
    };
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    let gated = false;
    const load = async () => {
      if (gated) await gate;
      return factory;
    };
    const dispose = hostAgents({ platform, project: () => ({ name: "Harbour" }), version: "1.2.3", load });
    return { core, platform, engines, dispose, holdLoading: () => (gated = true), release: () => release() };
  }

  it("makes one engine while the switch is on, and a new one after it was off", async () => {
    const { core, platform, engines, dispose } = host();
    await vi.waitFor(() => expect(core.called("storloom_agents_settings").length).toBeGreaterThan(0));
    expect(engines).toEqual([]);

    await platform.agents.setEnabled(true);
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    expect(engines).toEqual(["engine 1 for Harbour 1.2.3"]);
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-0", body: "{}" });
    await vi.waitFor(() => expect(core.answers).toEqual([{ id: "1-0", body: "engine 1 for Harbour 1.2.3" }]));

    await platform.agents.setEnabled(false);
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false]));
    expect(core.listenerCount(AGENTS_REQUEST_EVENT)).toBe(0);

    await platform.agents.setEnabled(true);
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false, true]));
    expect(engines).toHaveLength(2);
    dispose();
    await vi.waitFor(() => expect(listens(core)).toEqual([true, false, true, false]));
    expect(core.listenerCount(AGENTS_REQUEST_EVENT)).toBe(0);
  });

  it("serves at once when the switch is already on", async () => {
    const core = new FakeCore();
    core.agentsEnabled = true;
    useTransport(core);
    const platform = createDesktopPlatform({ environment: OPEN_PROJECT });
    let made = 0;
    hostAgents({ platform, project: () => ({ name: "Harbour" }), version: "1", load: async () => () => (made++, async () => undefined) });
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    expect(made).toBe(1);
  });

  it("leaves no engine when disposed while the engine loads", async () => {
    const { core, platform, engines, dispose, holdLoading, release } = host();
    holdLoading();
    core.agentsEnabled = true;
    await platform.agents.setEnabled(true);
    dispose();
    release();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(engines).toEqual([]);
    expect(listens(core)).toEqual([]);
    expect(core.listenerCount(AGENTS_REQUEST_EVENT)).toBe(0);
  });

  it("makes no engine when the switch went off while the engine loaded", async () => {
    const { core, platform, engines, holdLoading, release } = host();
    holdLoading();
    await platform.agents.setEnabled(true);
    await platform.agents.setEnabled(false);
    release();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(engines).toEqual([]);
    expect(listens(core)).toEqual([]);
  });

  it("loads the real engine, which answers the agents' messages", async () => {
    const core = new FakeCore();
    core.agentsEnabled = true;
    useTransport(core);
    hostAgents({ platform: createDesktopPlatform({ environment: OPEN_PROJECT }), project: () => ({ name: "Harbour" }), version: "1.2.3" });
    await vi.waitFor(() => expect(listens(core)).toEqual([true]));
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-0", body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} }) });
    core.emit(AGENTS_REQUEST_EVENT, { id: "1-1", body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) });
    await vi.waitFor(() => expect(core.answers).toHaveLength(2));
    const byId = new Map(core.answers.map((a) => [a.id, a.body]));
    expect(JSON.parse(byId.get("1-0") ?? "")).toMatchObject({ id: 1, result: { serverInfo: { name: "storloom", version: "1.2.3" } } });
    expect(byId.get("1-1")).toBeNull();
  });

  it("does nothing where the host does not serve agents", async () => {
    const { core } = host({ ...OPEN_PROJECT, projectPath: "" });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(core.calls).toEqual([]);
  });
});
