import type { AgentAnswer, AgentsStatus } from "../platform/agents";
import { log } from "../platform/log";
import type { Platform } from "../platform/platform";

// What the engine is told about the project it works in.
export type ProjectDescription = { name: string; storyType?: string; scriptFormat?: string };

export type EngineFactory = (options: { platform: Platform; project: ProjectDescription; version: string }) => AgentAnswer;

// The engine's code is only loaded once a project turns agents on.
const loadEngine = async (): Promise<EngineFactory> => (await import("./engine")).createAgentEngine;

// Serves AI agents while the project's switch is on: one engine while it is on, none while it
// is off. Answers the function that stops all of it.
export function hostAgents(options: {
  platform: Platform;
  project: () => ProjectDescription;
  version: string;
  load?: () => Promise<EngineFactory>;
}): () => void {
  const { platform, project, version } = options;
  const load = options.load ?? loadEngine;
  if (!platform.capabilities.available("agents.serve")) return () => {};

  let disposed = false;
  let loading = false;
  // Whether the latest status asks for an engine: a switch turned off while the code loads
  // must not be followed by an engine.
  let wanted = false;
  let stop: (() => void) | undefined;

  const react = (status: AgentsStatus) => {
    if (disposed) return;
    wanted = status.offered && status.enabled;
    if (!wanted) {
      stop?.();
      stop = undefined;
      return;
    }
    if (stop || loading) return;
    loading = true;
    load().then(
      (createAgentEngine) => {
        loading = false;
        if (disposed || stop || !wanted) return;
        stop = platform.agents.serve(createAgentEngine({ platform, project: project(), version }));
      },
      (e: unknown) => {
        loading = false;
        void log("error", `the AI agents engine could not be loaded: ${e instanceof Error ? e.message : String(e)}`);
      },
    );
  };

  const unsubscribe = platform.agents.onStatus(react);
  void platform.agents.status().then((status) => {
    if (status.ok) react(status.value);
  });

  return () => {
    disposed = true;
    unsubscribe();
    stop?.();
    stop = undefined;
  };
}
