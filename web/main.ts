import { invoke } from "./platform/bridge";
import { forwardUncaughtErrors, log } from "./platform/log";
import { describeEnvironment, describeSession, type Environment, type Session } from "./view";

function text(id: string, value: string): void {
  const element = document.getElementById(id);
  if (element) element.textContent = value;
}

async function start(): Promise<void> {
  forwardUncaughtErrors(window);
  const app = document.getElementById("app");

  const environment = await invoke<Environment>("storloom_environment");
  if (environment.ok) {
    text("project", describeEnvironment(environment.value));
  } else {
    text("project", "No project open");
    const problem = document.getElementById("problem");
    if (problem) {
      problem.hidden = false;
      problem.textContent = environment.failure.message;
    }
    const cause = environment.failure["cause"];
    void log("warn", `the environment could not be read: ${typeof cause === "string" ? cause : environment.failure.message}`);
  }

  const session = await invoke<Session>("storloom_session");
  text("actor", session.ok ? describeSession(session.value) : "");

  app?.setAttribute("data-sl-state", "ready");
  void log("info", "window ready");
}

void start();
