import { describe, expect, it } from "vitest";
import { describeEnvironment, describeSession } from "./view";

describe("the first window's texts", () => {
  it.each([
    [{ projectPath: "" }, "No project open"],
    [{}, "No project open"],
    [{ projectPath: "/home/ada/Stories/Harbour" }, "Project: Harbour (/home/ada/Stories/Harbour)"],
    [{ projectPath: "/home/ada/Stories/Harbour/" }, "Project: Harbour (/home/ada/Stories/Harbour/)"],
  ])("environment %j reads %s", (environment, expected) => {
    expect(describeEnvironment(environment)).toBe(expected);
  });

  it.each([
    [{ actor: { displayName: "ada", userId: "ada" }, now: 1 }, "Working as ada"],
    [{ now: 1 }, ""],
  ])("session %j reads %s", (session, expected) => {
    expect(describeSession(session)).toBe(expected);
  });
});
