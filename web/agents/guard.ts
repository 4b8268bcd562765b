import type { Members, Platform } from "../platform/platform";
import { fail, type Result } from "../model/result";

// The platform as an agent may use it: everything a person holding the key may do, except
// changing who is on the project or what they may do.

async function refuse(): Promise<Result<void>> {
  return fail("permission-denied", "An AI agent cannot change who is on the project or what they may do.", {
    partition: { kind: "project" },
    capability: "members.manage",
  });
}

export function guardPlatform(platform: Platform): Platform {
  const members: Members = {
    people: () => platform.members.people(),
    setRole: refuse,
    invite: refuse,
    withdraw: refuse,
  };
  return new Proxy(platform, {
    get(target, property) {
      if (property === "members") return members;
      const value: unknown = Reflect.get(target, property, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}
