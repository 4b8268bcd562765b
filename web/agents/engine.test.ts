import { afterEach, describe, expect, it } from "vitest";
import { useTransport } from "../platform/bridge";
import { createDesktopPlatform, type Platform } from "../platform/platform";
import { engineOver, fixtureCore, OPEN_PROJECT } from "../testing/fixture";
import { checkArguments } from "./args";
import { guardPlatform } from "./guard";
import { inputSchema } from "./tool";

afterEach(() => useTransport(undefined));

const request = (id: unknown, method: string, params?: unknown) => ({ jsonrpc: "2.0", id, method, ...(params === undefined ? {} : { params }) });
const error = (id: unknown, code: number, message: string) => ({ jsonrpc: "2.0", id, error: { code, message } });
const toolError = (id: unknown, text: string) => ({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text }], isError: true } });

describe("the protocol", () => {
  const cases: Array<{ name: string; message: unknown; expected: unknown }> = [
    { name: "text that is not JSON", message: "{", expected: error(null, -32700, "Parse error.") },
    { name: "an empty batch", message: [], expected: error(null, -32600, "Empty batch.") },
    {
      name: "a batch of two notifications",
      message: [{ jsonrpc: "2.0", method: "notifications/initialized" }, { jsonrpc: "2.0", method: "ping" }],
      expected: undefined,
    },
    {
      name: "a batch of a request and a notification",
      message: [request(7, "ping"), { jsonrpc: "2.0", method: "notifications/initialized" }],
      expected: [{ jsonrpc: "2.0", id: 7, result: {} }],
    },
    { name: "id null", message: request(null, "ping"), expected: error(null, -32600, "Invalid request id.") },
    { name: "an object id", message: request({}, "ping"), expected: error(null, -32600, "Invalid request id.") },
    { name: "id 0", message: request(0, "ping"), expected: { jsonrpc: "2.0", id: 0, result: {} } },
    { name: "an empty id", message: request("", "ping"), expected: { jsonrpc: "2.0", id: "", result: {} } },
    { name: "jsonrpc 1.0", message: { ...request(3, "ping"), jsonrpc: "1.0" }, expected: error(3, -32600, "Invalid request.") },
    { name: "a method that is not text", message: { jsonrpc: "2.0", id: "a", method: 5 }, expected: error("a", -32600, "Invalid request.") },
    { name: "a message that is not an object", message: [5], expected: [error(null, -32600, "Invalid request.")] },
    { name: "an unknown method", message: request(4, "resources/list"), expected: error(4, -32601, "Method not found: resources/list") },
    { name: "toString as method", message: request(4, "toString"), expected: error(4, -32601, "Method not found: toString") },
    { name: "constructor as method", message: request(4, "constructor"), expected: error(4, -32601, "Method not found: constructor") },
    { name: "__proto__ as method", message: request(4, "__proto__"), expected: error(4, -32601, "Method not found: __proto__") },
    { name: "ping", message: request("p", "ping", [1]), expected: { jsonrpc: "2.0", id: "p", result: {} } },
    {
      name: "tools/call without a name",
      message: request(5, "tools/call", { arguments: {} }),
      expected: error(5, -32602, "tools/call needs the name of a tool."),
    },
    { name: "an unknown tool", message: request(5, "tools/call", { name: "delete_project" }), expected: error(5, -32602, "Unknown tool: delete_project") },
    { name: "toString as tool", message: request(5, "tools/call", { name: "toString" }), expected: error(5, -32602, "Unknown tool: toString") },
    { name: "constructor as tool", message: request(5, "tools/call", { name: "constructor" }), expected: error(5, -32602, "Unknown tool: constructor") },
    { name: "__proto__ as tool", message: request(5, "tools/call", { name: "__proto__" }), expected: error(5, -32602, "Unknown tool: __proto__") },
    {
      name: "arguments that are a list",
      message: request(6, "tools/call", { name: "get_project", arguments: [] }),
      expected: error(6, -32602, "The arguments must be an object."),
    },
    {
      name: "arguments that are null",
      message: request(6, "tools/call", { name: "get_project", arguments: null }),
      expected: error(6, -32602, "The arguments must be an object."),
    },
    {
      name: "an argument that is not the tool's",
      message: request(8, "tools/call", { name: "get_project", arguments: { x: 1 } }),
      expected: toolError(8, "x is not an argument of this tool."),
    },
  ];

  it.each(cases)("answers $name", async ({ message, expected }) => {
    const { answer } = engineOver(fixtureCore());
    const text = typeof message === "string" ? message : JSON.stringify(message);
    const reply = await answer(text);
    expect(reply === undefined ? undefined : JSON.parse(reply)).toEqual(expected);
  });

  // JSON.parse makes "__proto__" an own member, which a careless lookup would read as the prototype.
  it.each(["toString", "constructor", "__proto__"])("refuses %s as an argument name", async (name) => {
    const { answer } = engineOver(fixtureCore());
    const text = `{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_versions","arguments":{"${name}":1}}}`;
    expect(JSON.parse((await answer(text)) ?? "")).toEqual(toolError(9, `${name} is not an argument of this tool.`));
  });

  it.each([
    ["a version it does not know", "2099-01-01", "2025-11-25"],
    ["2025-03-26", "2025-03-26", "2025-03-26"],
    ["no version", undefined, "2025-11-25"],
  ])("initializes asking %s", async (_name, asked, answered) => {
    const { answer } = engineOver(fixtureCore());
    const reply = JSON.parse((await answer(JSON.stringify(request(1, "initialize", { protocolVersion: asked })))) ?? "");
    expect(reply.result).toEqual({
      protocolVersion: answered,
      capabilities: { tools: { listChanged: false } },
      serverInfo: { name: "storloom", title: "StorLoom", version: "1.2.3" },
      instructions: expect.stringMatching(/^You are working in the StorLoom project "Harbour", a narrative-design project .* nor delete it\.$/),
    });
  });

  it("lists the reading tools, then the flow tools, in order, each schema an object with typed properties", async () => {
    const { answer } = engineOver(fixtureCore());
    const { result } = JSON.parse((await answer(JSON.stringify(request(1, "tools/list")))) ?? "");
    const reading = ["get_project", "list_records", "read_record", "read_script", "read_flow", "search", "find_references", "list_versions"];
    const changing = ["add_card", "update_card", "make_sequence", "connect_cards"];
    expect(result.tools.map((t: { name: string }) => t.name)).toEqual([...reading, ...changing]);
    for (const tool of result.tools) {
      expect(Object.keys(tool)).toEqual(["name", "title", "description", "inputSchema", "annotations"]);
      expect(tool.inputSchema).toMatchObject({ type: "object", additionalProperties: false });
      const readOnly = reading.includes(tool.name);
      expect(tool.annotations).toEqual({
        title: tool.title,
        readOnlyHint: readOnly,
        destructiveHint: false,
        idempotentHint: readOnly || tool.name === "update_card" || tool.name === "connect_cards",
        openWorldHint: false,
      });
      if ("required" in tool.inputSchema) expect(tool.inputSchema.required.length).toBeGreaterThan(0);
      for (const property of Object.values<{ type: string; items?: { type: string } }>(tool.inputSchema.properties)) {
        expect(property.type).toMatch(/^(string|integer|number|boolean|array|object)$/);
        if (property.type === "array") expect(property.items?.type).toBe("string");
      }
    }
    expect(result.tools[0].inputSchema).toEqual({ type: "object", properties: {}, additionalProperties: false });
  });
});

describe("the argument check", () => {
  const schema = inputSchema(
    {
      id: { type: "string", minLength: 1 },
      format: { type: "string", enum: ["fountain", "json"] },
      limit: { type: "integer", minimum: 1, maximum: 200 },
      weight: { type: "number", minimum: 0 },
      deep: { type: "boolean" },
      kinds: { type: "array", items: { type: "string", enum: ["entity", "graph-node"] } },
      extra: { type: "object" },
    },
    ["id"],
  );
  const cases: Array<[string, Record<string, unknown>, string | undefined]> = [
    ["everything right", { id: "a", format: "json", limit: 200, weight: 0.5, deep: false, kinds: ["entity"], extra: {} }, undefined],
    ["a missing required argument", { limit: 3 }, "The argument id is required."],
    ["a required argument left undefined", { id: undefined }, "The argument id is required."],
    ["an unknown argument", { id: "a", x: 1 }, "x is not an argument of this tool."],
    ["an undefined optional argument", { id: "a", limit: undefined }, undefined],
    ["a number for a string", { id: 5 }, "id must be a string."],
    ["the empty string", { id: "" }, "id must not be empty."],
    ["a value not in the enum", { id: "a", format: "pdf" }, "format must be one of: fountain, json."],
    ["text for an integer", { id: "a", limit: "20" }, "limit must be a whole number."],
    ["limit 0", { id: "a", limit: 0 }, "limit must be at least 1."],
    ["limit 2.5", { id: "a", limit: 2.5 }, "limit must be a whole number."],
    ["limit 500", { id: "a", limit: 500 }, "limit must be at most 200."],
    ["text for a number", { id: "a", weight: "1" }, "weight must be a number."],
    ["a number below its minimum", { id: "a", weight: -1 }, "weight must be at least 0."],
    ["a string for a boolean", { id: "a", deep: "yes" }, "deep must be true or false."],
    ["text for a list", { id: "a", kinds: "entity" }, "kinds must be a list."],
    ["a bad list item", { id: "a", kinds: ["entity", "page"] }, "kinds[1] must be one of: entity, graph-node."],
    ["a list for an object", { id: "a", extra: [] }, "extra must be an object."],
    ["null for an object", { id: "a", extra: null }, "extra must be an object."],
    ["the first refusal in the order given", { id: "a", limit: 0, format: "pdf" }, "limit must be at least 1."],
  ];
  it.each(cases)("%s", (_name, args, expected) => {
    expect(checkArguments(schema, args)).toBe(expected);
  });

  it("refuses limit 500 through the engine before the tool runs", async () => {
    const core = fixtureCore();
    expect(await engineOver(core).call("list_versions", { limit: 500 })).toEqual({ isError: true, text: "limit must be at most 200." });
    expect(core.called("storloom_vcs_history")).toEqual([]);
  });
});

describe("failures inside tools", () => {
  it("answers a thrown error without a message as StorLoom could not do that", async () => {
    const core = fixtureCore();
    useTransport(core);
    const platform = createDesktopPlatform({ environment: OPEN_PROJECT });
    platform.localisation.locales = () => Promise.reject(new Error(""));
    const { call } = engineOver(core, platform);
    expect(await call("get_project")).toEqual({ isError: true, text: "StorLoom could not do that." });
  });
});

describe("the membership guard", () => {
  const refusal = {
    ok: false,
    failure: {
      reason: "permission-denied",
      message: "An AI agent cannot change who is on the project or what they may do.",
      partition: { kind: "project" },
      capability: "members.manage",
    },
  };

  it("refuses changes to the team without calling anything, and lets people through", async () => {
    const core = fixtureCore();
    useTransport(core);
    const guarded = guardPlatform(createDesktopPlatform({ environment: OPEN_PROJECT }));
    expect(await guarded.members.setRole("ada", "owner")).toEqual(refusal);
    expect(await guarded.members.invite("bo@example.com", "writer")).toEqual(refusal);
    expect(await guarded.members.withdraw("ada")).toEqual(refusal);
    expect(core.calls).toEqual([]);
    expect(await guarded.members.people()).toEqual({ ok: true, value: [{ userId: "ada", displayName: "ada" }] });
  });

  it("passes every other service through with its own receiver", async () => {
    const platform = createDesktopPlatform({ environment: OPEN_PROJECT }) as Platform & { describe(): string };
    const seen: unknown[] = [];
    const vcs = {
      label: "versions",
      history(this: { label: string }) {
        seen.push(this.label);
        return Promise.resolve({ ok: true as const, value: { versions: [] } });
      },
    };
    platform.vcs = vcs;
    platform.describe = function (this: Platform) {
      return this.vcs === vcs ? "the platform" : "another receiver";
    };
    const guarded = guardPlatform(platform) as typeof platform;
    const history = guarded.vcs.history;
    expect(guarded.vcs).toBe(vcs);
    await guarded.vcs.history({});
    expect(seen).toEqual(["versions"]);
    expect(history).toBe(vcs.history);
    expect(guarded.describe()).toBe("the platform");
    expect(guarded.search).toBe(platform.search);
  });
});
