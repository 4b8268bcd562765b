import { z } from "zod";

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

// The name a project goes by: its folder's name without a final ".storloom".
export function projectName(projectPath: string): string {
  const last = projectPath.split(/[/\\]/).filter((part) => part !== "").pop() ?? "";
  const name = last.endsWith(".storloom") ? last.slice(0, -".storloom".length) : last;
  return name === "" ? "StorLoom project" : name;
}
