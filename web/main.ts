import { invoke } from "./platform/bridge";
import { isProjectOpen, readProjectName } from "./platform/environment";
import { hostAgents } from "./agents/hostAgents";
import { forwardUncaughtErrors, log } from "./platform/log";
import { createDesktopPlatform } from "./platform/platform";
import { createTakePlayer } from "./platform/takes";
import { describeEnvironment, describeSession, type Environment, type Session } from "./view";

function text(id: string, value: string): void {
  const element = document.getElementById(id);
  if (element) element.textContent = value;
}

async function start(): Promise<void> {
  forwardUncaughtErrors(window);
  const app = document.getElementById("app");
  // One player for the window: each play asks the core, so it needs no project to exist.
  const takes = createTakePlayer();
  window.__STORLOOM_TAKES__ = takes;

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

  if (environment.ok && isProjectOpen(environment.value)) {
    const version = await invoke<string>("plugin:app|version");
    const name = await readProjectName(environment.value.projectPath ?? "");
    hostAgents({
      platform: createDesktopPlatform({ environment: environment.value, takes }),
      project: () => ({ name }),
      version: version.ok && typeof version.value === "string" ? version.value : "",
    });
  }

  const session = await invoke<Session>("storloom_session");
  text("actor", session.ok ? describeSession(session.value) : "");

  app?.setAttribute("data-sl-state", "ready");
  void log("info", "window ready");
}

void start();
