import type { ZodType, ZodTypeDef } from "zod";
import { fromEnvelope, internalFailure, type Result } from "../model/result";

export type { Failure, Result, Reason } from "../model/result";

export type Unlisten = () => void;
export type EventCallback = (payload: unknown) => void;

// What the core's page script puts on `window.__STORLOOM__` for the app's own pages.
export interface Transport {
  // Resolves with the reply envelope; rejects only when the message could not travel at all.
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, callback: EventCallback): Promise<Unlisten>;
}

declare global {
  interface Window {
    __STORLOOM__?: Transport;
  }
}

function defaultTransport(): Transport | undefined {
  return typeof window === "undefined" ? undefined : window.__STORLOOM__;
}

let override: Transport | undefined;

// Tests hand in their own transport; the window uses the core's.
export function useTransport(transport: Transport | undefined): void {
  override = transport;
}

function transport(): Transport | undefined {
  return override ?? defaultTransport();
}

// Calls one command of the core. Never throws: every outcome is a Result. Given a schema, an
// answer of another shape is a failure too, so callers can rely on what they read.
export async function invoke<T = unknown>(
  name: string,
  args: object = {},
  schema?: ZodType<T, ZodTypeDef, unknown>,
): Promise<Result<T>> {
  const t = transport();
  if (!t) return { ok: false, failure: internalFailure("The command bridge is not available.") };
  let result: Result<T>;
  try {
    result = fromEnvelope<T>(await t.invoke(name, args));
  } catch (e) {
    return { ok: false, failure: internalFailure(e instanceof Error ? e.message : String(e)) };
  }
  if (!result.ok || !schema) return result;
  const parsed = schema.safeParse(result.value);
  if (parsed.success) return { ok: true, value: parsed.data };
  return { ok: false, failure: internalFailure(`${name} answered in a shape the window does not know: ${parsed.error.message}`) };
}

// Subscribes to one of the core's events; the answer undoes the subscription.
export async function listen(event: string, callback: EventCallback): Promise<Unlisten> {
  const t = transport();
  if (!t) throw new Error("The command bridge is not available.");
  return t.listen(event, callback);
}

// Arguments without the members left undefined, as the core expects absent ones.
export function withoutUndefined<T extends object>(value: T): Partial<T> {
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as Partial<T>;
}
