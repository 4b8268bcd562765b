import type { Platform } from "../platform/platform";
import type { ProjectDescription } from "./hostAgents";
import type { Result } from "../model/result";

// The small part of JSON Schema the tools describe their arguments with.
export type PropertySchema = {
  type: "string" | "integer" | "number" | "boolean" | "array" | "object";
  description?: string;
  enum?: string[];
  minLength?: number;
  minimum?: number;
  maximum?: number;
  items?: PropertySchema;
};

export type InputSchema = {
  type: "object";
  properties: Record<string, PropertySchema>;
  required?: string[];
  additionalProperties: false;
};

export type ToolAnswer = { text: string } | { json: unknown };

export type Tool = {
  name: string;
  title: string;
  description: string;
  inputSchema: InputSchema;
  annotations: Record<string, unknown>;
  run(args: Record<string, unknown>): Promise<ToolAnswer>;
};

// What a tool works with: the platform as agents may use it, and the project it was made for.
export type ToolContext = { platform: Platform; project: ProjectDescription };

// A refusal whose message is written for the agent.
export class ToolFailure extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ToolFailure";
  }
}

export function inputSchema(properties: Record<string, PropertySchema>, required: string[] = []): InputSchema {
  return required.length > 0
    ? { type: "object", properties, required, additionalProperties: false }
    : { type: "object", properties, additionalProperties: false };
}

// The value of a service call, or a tool failure with the service's own message.
export function valueOf<T>(result: Result<T>): T {
  if (!result.ok) throw new ToolFailure(result.failure.message);
  return result.value;
}

// A "limit" argument rounded down and held between 1 and 200.
export function limitOf(value: unknown, fallback: number): number {
  if (typeof value !== "number") return fallback;
  return Math.min(200, Math.max(1, Math.floor(value)));
}

// A text argument that counts only when something is left after trimming.
export function nonBlank(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}
