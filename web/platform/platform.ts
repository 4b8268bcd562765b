import { z } from "zod";
import { createAgentsService, type AgentsService } from "./agents";
import { invoke } from "./bridge";
import { isProjectOpen, type Environment } from "./environment";
import { createFlowEditors, type FlowEditors } from "./flowEditors";
import { projectIO, type ProjectIO } from "./projectIO";
import { fail, ok, type Result } from "../model/result";
import { createSearch, type Search } from "./search";
import type { StudioClient } from "./studio";
import { createTakePlayer, type TakePlayer } from "./takes";

// The services the window's views (and AI agents) reach the project through. Every call
// answers a Result; none throws.

export type Locales = { source: string; targets: string[] };
export interface Localisation {
  locales(): Promise<Result<Locales>>;
}

export type VersionSummary = {
  versionId: string;
  description: string;
  publishedAt: number;
  publishedBy?: { displayName?: string; [member: string]: unknown };
};
export interface Vcs {
  history(query: { limit?: number }): Promise<Result<{ versions: VersionSummary[]; next?: string }>>;
}

export type Person = { userId: string; displayName: string };
export interface Members {
  people(): Promise<Result<Person[]>>;
  setRole(userId: string, role: string): Promise<Result<void>>;
  invite(address: string, role: string): Promise<Result<void>>;
  withdraw(userId: string): Promise<Result<void>>;
}

// Features a host offers only in some situations.
export type HostFeature = "agents.serve" | "vcs.history";
export interface Capabilities {
  available(feature: HostFeature): boolean;
}

export interface Platform {
  projectIO: ProjectIO;
  search: Search;
  localisation: Localisation;
  vcs: Vcs;
  members: Members;
  capabilities: Capabilities;
  agents: AgentsService;
  flowEditors: FlowEditors;
  takes: TakePlayer;
}

const localesSchema = z.object({ source: z.string(), targets: z.array(z.string()) }).passthrough();
const historySchema = z
  .object({
    versions: z.array(
      z
        .object({
          versionId: z.string(),
          description: z.string(),
          publishedAt: z.number(),
          publishedBy: z.object({ displayName: z.string().optional() }).passthrough().optional(),
        })
        .passthrough(),
    ),
    next: z.string().optional(),
  })
  .passthrough();
const sessionSchema = z.object({ actor: z.object({ userId: z.string(), displayName: z.string() }).passthrough() }).passthrough();

// On this computer the team is the one person using it; who is on a project and what they may
// do belongs to a studio.
async function noTeamHere(): Promise<Result<void>> {
  return fail("unsupported", "A project kept on this computer has no team to change.", { feature: "members" });
}

export function createDesktopPlatform(options: {
  environment: Environment;
  studio?: StudioClient;
  takes?: TakePlayer;
}): Platform {
  const projectOpen = isProjectOpen(options.environment);
  return {
    projectIO,
    search: createSearch(projectIO),
    localisation: { locales: () => invoke("storloom_project_locales", {}, localesSchema) },
    vcs: { history: ({ limit }) => invoke("storloom_vcs_history", limit === undefined ? {} : { limit }, historySchema) },
    members: {
      async people() {
        const session = await invoke("storloom_session", {}, sessionSchema);
        if (!session.ok) return session;
        const { userId, displayName } = session.value.actor;
        return ok([{ userId, displayName }]);
      },
      setRole: noTeamHere,
      invite: noTeamHere,
      withdraw: noTeamHere,
    },
    capabilities: { available: () => projectOpen },
    agents: createAgentsService(options),
    flowEditors: createFlowEditors(),
    takes: options.takes ?? createTakePlayer(),
  };
}
