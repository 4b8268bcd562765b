import { z } from "zod";
import { invoke } from "./bridge";

// What `storloom_environment` tells the window about the install and the open project.
export const environmentSchema = z
  .object({
    projectPath: z.string().optional(),
    projectId: z.string().nullable().optional(),
    studio: z.boolean().optional(),
    syncServer: z.boolean().optional(),
    tier: z.string().optional(),
  })
  .passthrough();
export type Environment = z.infer<typeof environmentSchema>;

export function isProjectOpen(environment: Environment): boolean {
  return (environment.projectPath ?? "") !== "";
}

// The project's id when it is kept in a studio (the studio agreement is there, a studio server
// is known and the project has an id), else undefined: the project is kept on this computer.
export function studioProjectId(environment: Environment): string | undefined {
  const id = environment.projectId;
  return environment.studio === true && environment.syncServer === true && typeof id === "string" && id !== ""
    ? id
    : undefined;
}

// The name a project's folder gives it: the folder's name without a final ".storloom".
export function projectName(projectPath: string): string {
  const last = projectPath.split(/[/\\]/).filter((part) => part !== "").pop() ?? "";
  const name = last.endsWith(".storloom") ? last.slice(0, -".storloom".length) : last;
  return name === "" ? "StorLoom project" : name;
}

// A manifest read whose "name" is a text; any other answer has no name to give.
const namedManifestSchema = z.object({ value: z.object({ name: z.string() }).passthrough() }).passthrough();

// The name the open project goes by: its manifest's "name" with white space trimmed at both ends,
// when that is a text with more than white space; else the name its folder gives it.
export async function readProjectName(projectPath: string): Promise<string> {
  const manifest = await invoke("storloom_manifest_read", {}, namedManifestSchema);
  const name = manifest.ok ? manifest.value.value.name.trim() : "";
  return name !== "" ? name : projectName(projectPath);
}
