import { z } from "zod";
import { invoke, listen, type Unlisten } from "./bridge";
import { studioProjectId, type Environment } from "./environment";
import { fail, ok, type Result } from "../model/result";
import { noStudio, type AgentsSwitch, type StudioClient } from "./studio";

// Lets local AI agents holding a key work in the open project: the project's switch, the keys,
// and serving the agents' messages that the core passes to the window.

export type AgentsStatus = {
  offered: boolean;
  enabled: boolean;
  canChange: boolean;
  listening: boolean;
  address: string;
  problem?: string;
};

export type AgentKeySummary = z.infer<typeof keySchema>;

// Answers one agent message (JSON-RPC text); nothing when there is nothing to say back.
export type AgentAnswer = (body: string) => Promise<string | undefined>;

export interface AgentsService {
  status(): Promise<Result<AgentsStatus>>;
  onStatus(listener: (status: AgentsStatus) => void): () => void;
  setEnabled(enabled: boolean): Promise<Result<AgentsStatus>>;
  keys(): Promise<Result<AgentKeySummary[]>>;
  createKey(name: string): Promise<Result<{ key: AgentKeySummary; secret: string }>>;
  revokeKey(id: string): Promise<Result<void>>;
  serve(answer: AgentAnswer): () => void;
}

export const AGENTS_REQUEST_EVENT = "storloom://agents-request";
export const DEFAULT_AGENTS_ADDRESS = "http://127.0.0.1:7343/mcp";

const keySchema = z
  .object({ id: z.string(), name: z.string(), prefix: z.string(), createdAt: z.number(), lastUsedAt: z.number().optional() })
  .passthrough();
const settingsSchema = z.object({ enabled: z.boolean() }).passthrough();
const listenSchema = z
  .object({ listening: z.boolean(), address: z.string().optional(), problem: z.string().optional() })
  .passthrough();
const requestSchema = z.object({ id: z.string(), body: z.string() });

type ListenAnswer = z.infer<typeof listenSchema>;

export function createAgentsService(options: { environment: Environment; studio?: StudioClient }): AgentsService {
  const studio = options.studio ?? noStudio;
  const projectId = studioProjectId(options.environment);
  const listeners = new Set<(status: AgentsStatus) => void>();
  let lastListen: ListenAnswer | undefined;
  let stopServing: (() => void) | undefined;

  async function readSwitch(): Promise<Result<AgentsSwitch>> {
    if (projectId !== undefined) return studio.agentsSwitch(projectId);
    const read = await invoke("storloom_agents_settings", {}, settingsSchema);
    return read.ok ? ok({ enabled: read.value.enabled, canChange: true }) : read;
  }

  async function writeSwitch(enabled: boolean): Promise<Result<AgentsSwitch>> {
    if (projectId !== undefined) return studio.setAgents(projectId, enabled);
    const written = await invoke("storloom_agents_set_enabled", { enabled }, settingsSchema);
    return written.ok ? ok({ enabled: written.value.enabled, canChange: true }) : written;
  }

  function statusOf(state: AgentsSwitch): AgentsStatus {
    const status: AgentsStatus = {
      offered: true,
      enabled: state.enabled,
      canChange: state.canChange,
      listening: state.enabled && lastListen?.listening === true,
      address: lastListen?.address ?? DEFAULT_AGENTS_ADDRESS,
    };
    const problem = lastListen?.problem;
    if (state.enabled && problem !== undefined && problem !== "") status.problem = problem;
    return status;
  }

  function tell(status: AgentsStatus): void {
    for (const listener of [...listeners]) listener(status);
  }

  async function status(): Promise<Result<AgentsStatus>> {
    const state = await readSwitch();
    return state.ok ? ok(statusOf(state.value)) : state;
  }

  async function remember(answer: ListenAnswer): Promise<void> {
    lastListen = answer;
    const fresh = await status();
    if (fresh.ok) tell(fresh.value);
  }

  // The core runs each listen on its pool, where one sent later may run first: each is sent
  // only once the one before it has been answered, so the core ends as the last one asked.
  let listenings: Promise<void> = Promise.resolve();

  function setListening(on: boolean): Promise<void> {
    const next = listenings.then(async () => {
      const answer = await invoke("storloom_agents_listen", { on }, listenSchema);
      await remember(answer.ok ? answer.value : { listening: false, problem: answer.failure.message });
    });
    listenings = next.catch(() => undefined);
    return next;
  }

  function serve(answer: AgentAnswer): () => void {
    stopServing?.();
    let stopped = false;
    let unlisten: Unlisten | undefined;

    const onRequest = (payload: unknown) => {
      if (stopped) return;
      const request = requestSchema.safeParse(payload);
      if (!request.success) return;
      const { id, body } = request.data;
      void answer(body)
        .catch(() => undefined)
        .then((text) => invoke("storloom_agents_answer", { id, body: text ?? null }));
    };

    const stop = () => {
      if (stopped) return;
      stopped = true;
      unlisten?.();
      if (stopServing === stop) stopServing = undefined;
      void setListening(false);
    };
    stopServing = stop;

    void (async () => {
      try {
        unlisten = await listen(AGENTS_REQUEST_EVENT, onRequest);
      } catch (e) {
        // Without the window hearing requests, listening would only make agents wait in vain.
        await remember({ listening: false, problem: e instanceof Error ? e.message : String(e) });
        return;
      }
      if (stopped) {
        unlisten();
        return;
      }
      // The core will not listen for a studio project while its own switch for it is off.
      if (projectId !== undefined) await invoke("storloom_agents_set_enabled", { enabled: true });
      if (!stopped) await setListening(true);
    })();
    return stop;
  }

  return {
    status,
    onStatus(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async setEnabled(enabled) {
      const current = await readSwitch();
      if (current.ok && !current.value.canChange) {
        return fail("permission-denied", "Only somebody who may change the project’s settings can turn AI agents on or off.", {
          partition: { kind: "project" },
        });
      }
      const written = await writeSwitch(enabled);
      if (!written.ok) return written;
      const next = statusOf(written.value);
      tell(next);
      return ok(next);
    },
    keys: () => invoke("storloom_agents_keys", {}, z.array(keySchema)),
    createKey: (name) =>
      invoke("storloom_agents_create_key", { name: name.trim() }, z.object({ key: keySchema, secret: z.string() })),
    async revokeKey(id) {
      const revoked = await invoke("storloom_agents_revoke_key", { id });
      return revoked.ok ? ok(undefined) : revoked;
    },
    serve,
  };
}
