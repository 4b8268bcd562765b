import { fail, type Result } from "../model/result";

// The project's AI-agents switch as a studio keeps it for a studio project.
export type AgentsSwitch = { enabled: boolean; canChange: boolean };

// What the window asks a studio about a studio project. No studio client is part of the
// desktop yet; `noStudio` stands in until one is, and keeps agents out of studio projects.
export interface StudioClient {
  agentsSwitch(projectId: string): Promise<Result<AgentsSwitch>>;
  setAgents(projectId: string, enabled: boolean): Promise<Result<AgentsSwitch>>;
}

export const noStudio: StudioClient = {
  agentsSwitch: async () => ({ ok: true, value: { enabled: false, canChange: false } }),
  setAgents: async () =>
    fail("unsupported", "StorLoom cannot reach this project’s studio from here.", { feature: "studio" }),
};
