import type { EngineFactory } from "./hostAgents";
import { checkArguments, isObject } from "./args";
import { flowTools } from "./flowTools";
import { guardPlatform } from "./guard";
import { readingTools } from "./readingTools";
import type { Tool, ToolContext } from "./tool";

// Answers AI agents' JSON-RPC messages (the Model Context Protocol for tools) against the open
// project. Each message reads the project afresh; the engine keeps nothing between messages.

export const PROTOCOL_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"] as const;

type Id = string | number | null;
type Reply = { jsonrpc: "2.0"; id: Id; result: unknown } | { jsonrpc: "2.0"; id: Id; error: { code: number; message: string } };

class ProtocolError extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message);
  }
}

function own(object: Record<string, unknown>, name: string): unknown {
  return Object.hasOwn(object, name) ? object[name] : undefined;
}

function errorReply(id: Id, code: number, message: string): Reply {
  return { jsonrpc: "2.0", id, error: { code, message } };
}

function instructions(name: string): string {
  return (
    `You are working in the StorLoom project "${name}", a narrative-design project for a game: screenplays (scripts), ` +
    "the flows that branch each scene into cards and choices, and the records the story names (characters, items, " +
    "scenes, acts, missions, barks, Notebook pages). Call get_project first: it lists the scripts, flows, acts and " +
    "scenes by id, and the other tools take those ids. On a flow you can add cards, change them, gather them into " +
    "sequences and connect them; read the flow first, and use the ids it gives. You act as the person whose key you " +
    "hold, with what they may read and change; you cannot change who is on the project or what they may do, nor delete it."
  );
}

function toolResult(text: string, isError: boolean) {
  return { content: [{ type: "text", text }], isError };
}

async function callTool(tools: Map<string, Tool>, params: Record<string, unknown>) {
  const name = own(params, "name");
  if (typeof name !== "string") throw new ProtocolError(-32602, "tools/call needs the name of a tool.");
  const tool = tools.get(name);
  if (!tool) throw new ProtocolError(-32602, `Unknown tool: ${name}`);
  const given = own(params, "arguments");
  if (given !== undefined && !isObject(given)) throw new ProtocolError(-32602, "The arguments must be an object.");
  const args = given ?? {};
  const refusal = checkArguments(tool.inputSchema, args);
  if (refusal !== undefined) return toolResult(refusal, true);
  try {
    const answer = await tool.run(args);
    return toolResult("text" in answer ? answer.text : JSON.stringify(answer.json, null, 2), false);
  } catch (e) {
    const message = e instanceof Error && e.message !== "" ? e.message : "StorLoom could not do that.";
    return toolResult(message, true);
  }
}

export const createAgentEngine: EngineFactory = ({ platform, project, version }) => {
  const context: ToolContext = { platform: guardPlatform(platform), project };
  const tools = new Map<string, Tool>([...readingTools(context), ...flowTools(context)].map((tool) => [tool.name, tool]));

  const methods = new Map<string, (params: Record<string, unknown>) => Promise<unknown>>([
    [
      "initialize",
      async (params) => {
        const asked = own(params, "protocolVersion");
        const supported = PROTOCOL_VERSIONS.find((v) => v === asked);
        return {
          protocolVersion: supported ?? PROTOCOL_VERSIONS[0],
          capabilities: { tools: { listChanged: false } },
          serverInfo: { name: "storloom", title: "StorLoom", version },
          instructions: instructions(project.name),
        };
      },
    ],
    ["ping", async () => ({})],
    [
      "tools/list",
      async () => ({
        tools: [...tools.values()].map(({ name, title, description, inputSchema, annotations }) => ({
          name,
          title,
          description,
          inputSchema,
          annotations,
        })),
      }),
    ],
    ["tools/call", (params) => callTool(tools, params)],
  ]);

  async function handleOne(message: unknown): Promise<Reply | undefined> {
    if (!isObject(message)) return errorReply(null, -32600, "Invalid request.");
    const id = own(message, "id");
    const method = own(message, "method");
    if (own(message, "jsonrpc") !== "2.0" || typeof method !== "string") {
      return errorReply(typeof id === "string" || typeof id === "number" ? id : null, -32600, "Invalid request.");
    }
    if (id === undefined) return undefined;
    if (typeof id !== "string" && typeof id !== "number") return errorReply(null, -32600, "Invalid request id.");
    const given = own(message, "params");
    const params = isObject(given) ? given : {};
    const handler = methods.get(method);
    if (!handler) return errorReply(id, -32601, `Method not found: ${method}`);
    try {
      return { jsonrpc: "2.0", id, result: await handler(params) };
    } catch (e) {
      if (e instanceof ProtocolError) return errorReply(id, e.code, e.message);
      throw e;
    }
  }

  return async (text) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return JSON.stringify(errorReply(null, -32700, "Parse error."));
    }
    if (!Array.isArray(parsed)) {
      const reply = await handleOne(parsed);
      return reply === undefined ? undefined : JSON.stringify(reply);
    }
    if (parsed.length === 0) return JSON.stringify(errorReply(null, -32600, "Empty batch."));
    const replies: Reply[] = [];
    for (const message of parsed) {
      const reply = await handleOne(message);
      if (reply) replies.push(reply);
    }
    return replies.length === 0 ? undefined : JSON.stringify(replies);
  };
};
