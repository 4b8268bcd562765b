import { z } from "zod";

// The reasons the window understands. Any other reason from the core is read as "internal".
export const KNOWN_REASONS = [
  "internal",
  "invalid",
  "not-found",
  "unavailable",
  "unsupported",
  "conflict",
  "offline",
  "permission-denied",
  "locked",
  "timeout",
  "cancelled",
  "rate-limited",
] as const;

export type Reason = (typeof KNOWN_REASONS)[number];

export const INTERNAL_MESSAGE =
  "StorLoom could not finish that. The details are in the diagnostics log.";

// A failure as the core sends it: "reason", "message" and each detail as a further member.
export type Failure = {
  reason: Reason;
  message: string;
  [detail: string]: unknown;
};

export type Result<T> = { ok: true; value: T } | { ok: false; failure: Failure };

const failureSchema = z
  .object({
    reason: z.enum(KNOWN_REASONS),
    message: z.string(),
  })
  .passthrough();

// The core answers every call with exactly one of the members "ok" and "err".
const envelopeSchema = z
  .record(z.unknown())
  .refine((o) => Object.keys(o).length === 1 && ("ok" in o || "err" in o));

export function internalFailure(cause: string): Failure {
  return { reason: "internal", message: INTERNAL_MESSAGE, cause };
}

function causeText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// Reads what the core rejected a call with: a failure record with a known reason stays as it is;
// a plain-text refusal ("Command … not allowed by ACL") or an unknown reason becomes "internal",
// keeping the original text as the cause.
export function toFailure(rejection: unknown): Failure {
  const parsed = failureSchema.safeParse(rejection);
  if (parsed.success) return parsed.data as Failure;
  return internalFailure(causeText(rejection));
}

// Reads the core's reply envelope ({"ok": value} or {"err": failure-or-text}) into a Result.
export function fromEnvelope<T>(envelope: unknown): Result<T> {
  const parsed = envelopeSchema.safeParse(envelope);
  if (!parsed.success) return { ok: false, failure: internalFailure(causeText(envelope)) };
  if ("ok" in parsed.data) return { ok: true, value: parsed.data["ok"] as T };
  return { ok: false, failure: toFailure(parsed.data["err"]) };
}

export function ok<T>(value: T): Result<T> {
  return { ok: true, value };
}

export function fail<T = never>(reason: Reason, message: string, details: Record<string, unknown> = {}): Result<T> {
  return { ok: false, failure: { ...details, reason, message } };
}
