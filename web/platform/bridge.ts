import { fromEnvelope, internalFailure, type Result } from "./result";

export type { Failure, Result, Reason } from "./result";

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

// Calls one command of the core. Never throws: every outcome is a Result.
export async function invoke<T = unknown>(name: string, args: object = {}): Promise<Result<T>> {
  const t = transport();
  if (!t) return { ok: false, failure: internalFailure("The command bridge is not available.") };
  try {
    return fromEnvelope<T>(await t.invoke(name, args));
  } catch (e) {
    return { ok: false, failure: internalFailure(e instanceof Error ? e.message : String(e)) };
  }
}

// Subscribes to one of the core's events; the answer undoes the subscription.
export async function listen(event: string, callback: EventCallback): Promise<Unlisten> {
  const t = transport();
  if (!t) throw new Error("The command bridge is not available.");
  return t.listen(event, callback);
}
