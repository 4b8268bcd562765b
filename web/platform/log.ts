import { invoke } from "./bridge";

// Levels of the core's log channel; the core writes info and above.
export const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type LogLevelName = keyof typeof LogLevel;

// Sends one record to the core's log. The core redacts and shortens it; a failure to log is
// dropped, since there is nowhere better to report it.
export async function log(level: LogLevelName, message: string): Promise<void> {
  await invoke("plugin:log|log", { level: LogLevel[level], message });
}

// Errors the page did not catch go to the same log.
export function forwardUncaughtErrors(target: Window): void {
  target.addEventListener("error", (event) => {
    void log("error", `${event.message} (${event.filename}:${event.lineno})`);
  });
  target.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason instanceof Error ? event.reason.message : String(event.reason);
    void log("error", `unhandled rejection: ${reason}`);
  });
}
