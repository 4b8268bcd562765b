// What the first window shows of the core's answers.
import type { Environment } from "./platform/environment";

export type { Environment };

export type Session = {
  actor?: { displayName?: string; userId?: string };
  now?: number;
};

export function describeEnvironment(environment: Environment): string {
  const path = environment.projectPath ?? "";
  if (path === "") return "No project open";
  const name = path.split("/").filter((part) => part !== "").pop() ?? path;
  return `Project: ${name} (${path})`;
}

export function describeSession(session: Session): string {
  const name = session.actor?.displayName;
  return name ? `Working as ${name}` : "";
}
