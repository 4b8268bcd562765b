import { afterEach, describe, expect, it } from "vitest";
import { z } from "zod";
import { invoke, listen, useTransport, type Transport } from "./bridge";
import { INTERNAL_MESSAGE } from "../model/result";

function replying(reply: (name: string, args: unknown) => Promise<unknown>): Transport {
  return {
    invoke: reply,
    listen: async () => () => {},
  };
}

afterEach(() => useTransport(undefined));

describe("invoke", () => {
  const notFound = { message: "StorLoom could not find that page.", reason: "not-found", subject: { kind: "other", description: "x" } };

  const cases: Array<{ name: string; envelope: unknown; expected: unknown }> = [
    { name: "a value", envelope: { ok: { a: 1 } }, expected: { ok: true, value: { a: 1 } } },
    { name: "null as a value", envelope: { ok: null }, expected: { ok: true, value: null } },
    { name: "a failure with a known reason keeps its details", envelope: { err: notFound }, expected: { ok: false, failure: notFound } },
    {
      name: "a plain-text refusal",
      envelope: { err: "Command storloom_lock_acquire not allowed by ACL" },
      expected: { ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: "Command storloom_lock_acquire not allowed by ACL" } },
    },
    {
      name: "an unknown reason",
      envelope: { err: { reason: "exploded", message: "Boom." } },
      expected: { ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: '{"reason":"exploded","message":"Boom."}' } },
    },
    {
      name: "a failure without a message",
      envelope: { err: { reason: "conflict" } },
      expected: { ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: '{"reason":"conflict"}' } },
    },
    {
      name: "an envelope with both members",
      envelope: { ok: 1, err: "x" },
      expected: { ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: '{"ok":1,"err":"x"}' } },
    },
    {
      name: "no envelope at all",
      envelope: "garbage",
      expected: { ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: "garbage" } },
    },
  ];

  it.each(cases)("reads $name", async ({ envelope, expected }) => {
    useTransport(replying(async () => envelope));
    await expect(invoke("storloom_session")).resolves.toEqual(expected);
  });

  it("passes the name and the arguments through unchanged", async () => {
    const seen: unknown[] = [];
    useTransport(replying(async (name, args) => (seen.push([name, args]), { ok: null })));
    await invoke("storloom_confirm", { title: "T", message: "M" });
    expect(seen).toEqual([["storloom_confirm", { title: "T", message: "M" }]]);
  });

  it("turns a transport that throws into an internal failure instead of throwing", async () => {
    useTransport(replying(async () => { throw new Error("the view went away"); }));
    const result = await invoke("storloom_session");
    expect(result).toEqual({ ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE, cause: "the view went away" } });
  });

  it("checks the answer's shape when given a schema", async () => {
    const schema = z.object({ enabled: z.boolean() });
    useTransport(replying(async () => ({ ok: { enabled: true, listening: false } })));
    expect(await invoke("storloom_agents_settings", {}, schema)).toEqual({ ok: true, value: { enabled: true } });
    useTransport(replying(async () => ({ ok: { enabled: "yes" } })));
    const wrong = await invoke("storloom_agents_settings", {}, schema);
    expect(wrong).toMatchObject({ ok: false, failure: { reason: "internal", message: INTERNAL_MESSAGE } });
    expect(wrong.ok || String(wrong.failure["cause"])).toContain("storloom_agents_settings answered in a shape");
  });

  it("answers a failure when there is no bridge", async () => {
    const result = await invoke("storloom_session");
    expect(result.ok).toBe(false);
  });
});

describe("listen", () => {
  it("hands back the transport's unlisten", async () => {
    const calls: string[] = [];
    useTransport({
      invoke: async () => ({ ok: null }),
      listen: async (event, callback) => {
        calls.push(`listen ${event}`);
        callback({ at: 1 });
        return () => calls.push(`unlisten ${event}`);
      },
    });
    const payloads: unknown[] = [];
    const unlisten = await listen("storloom://index-updated", (p) => payloads.push(p));
    unlisten();
    expect(payloads).toEqual([{ at: 1 }]);
    expect(calls).toEqual(["listen storloom://index-updated", "unlisten storloom://index-updated"]);
  });
});
