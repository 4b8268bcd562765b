// The MCP TypeScript SDK's client against the core's AI agents endpoint, with this script playing
// the window through storloom-harness: it reads each storloom://agents-request line and answers
// with storloom_agents_answer. Run by ctest (node testing/agentsEndpoint.e2e.mjs HARNESS), not by
// vitest. Shows: initialize, the initialized notification (202), the client's GET probe (405),
// tools/list, all with a bearer key.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const harnessPath = process.argv[2];
const patienceMs = 60000;
const failures = [];

function check(what, ok, detail) {
  if (!ok) {
    failures.push(what);
    console.error(`FAIL: ${what}`, detail === undefined ? "" : JSON.stringify(detail));
  }
}

function withPatience(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), patienceMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The window's side: what it would answer to each JSON-RPC message of the agent.
const tools = [
  {
    name: "read_page",
    description: "Reads one page of the project.",
    inputSchema: { type: "object", properties: { id: { type: "string" } }, required: ["id"] },
  },
];
function windowAnswer(body) {
  const message = JSON.parse(body);
  if (message.id === undefined) return null; // notifications only: nothing to send back
  if (message.method === "initialize") {
    return JSON.stringify({
      jsonrpc: "2.0",
      id: message.id,
      result: {
        protocolVersion: message.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: "StorLoom", version: "0.1.0" },
      },
    });
  }
  if (message.method === "tools/list") {
    return JSON.stringify({ jsonrpc: "2.0", id: message.id, result: { tools } });
  }
  return JSON.stringify({
    jsonrpc: "2.0",
    id: message.id,
    error: { code: -32601, message: "Method not found" },
  });
}

class Harness {
  constructor(work) {
    const env = {
      ...process.env,
      HOME: join(work, "home"),
      XDG_DATA_HOME: join(work, "data"),
      XDG_CONFIG_HOME: join(work, "config"),
      XDG_STATE_HOME: join(work, "state"),
      STORLOOM_HARNESS_AGENTS_PORT: "0",
    };
    delete env.STORLOOM_PROJECT;
    this.process = spawn(harnessPath, [], { stdio: ["pipe", "pipe", "inherit"], env });
    this.nextId = 1;
    this.waiting = new Map();
    this.requests = [];
    this.exited = new Promise((resolve) => this.process.on("exit", (code) => resolve(code)));
    createInterface({ input: this.process.stdout }).on("line", (line) => this.onLine(line));
  }

  onLine(line) {
    const message = JSON.parse(line);
    if (message.event === "storloom://agents-request") {
      const { id, body } = message.payload;
      this.requests.push(JSON.parse(body));
      this.send("storloom_agents_answer", { id, body: windowAnswer(body) });
      return;
    }
    const resolve = this.waiting.get(message.id);
    if (resolve) {
      this.waiting.delete(message.id);
      resolve(message);
    }
  }

  send(cmd, args) {
    const id = this.nextId++;
    this.process.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    return new Promise((resolve) => this.waiting.set(id, resolve));
  }

  async ok(cmd, args = {}) {
    const answer = await withPatience(this.send(cmd, args), cmd);
    if (!("ok" in answer)) throw new Error(`${cmd} refused: ${JSON.stringify(answer)}`);
    return answer.ok;
  }

  async end() {
    this.process.stdin.end();
    return withPatience(this.exited, "the harness to end");
  }
}

async function run(work) {
  const project = join(work, "project");
  mkdirSync(project);
  mkdirSync(join(work, "home"));
  writeFileSync(join(project, "project.storloom.json"), '{"id": "mcp-1"}');

  const harness = new Harness(work);
  await harness.ok("storloom_open_project", { path: project });
  await harness.ok("storloom_agents_set_enabled", { enabled: true });
  const { secret } = await harness.ok("storloom_agents_create_key", { name: "SDK client" });
  const listening = await harness.ok("storloom_agents_listen", { on: true });
  check("listening", listening.listening === true, listening);

  const exchanges = [];
  const transport = new StreamableHTTPClientTransport(new URL(listening.address), {
    requestInit: { headers: { Authorization: `Bearer ${secret}` } },
    fetch: async (url, init) => {
      const response = await fetch(url, init);
      exchanges.push({ method: init?.method ?? "GET", status: response.status });
      return response;
    },
  });
  const client = new Client({ name: "storloom-e2e", version: "1.0.0" });
  await withPatience(client.connect(transport), "initialize");
  check("server", client.getServerVersion()?.name === "StorLoom", client.getServerVersion());

  const listed = await withPatience(client.listTools(), "tools/list");
  check("tools", JSON.stringify(listed.tools) === JSON.stringify(tools), listed);

  // The GET probe follows the initialized notification on its own.
  const probed = () => exchanges.some((e) => e.method === "GET");
  const started = Date.now();
  while (!probed() && Date.now() - started < patienceMs) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const posts = exchanges.filter((e) => e.method === "POST").map((e) => e.status);
  check("POST statuses: initialize, initialized, tools/list", JSON.stringify(posts) === "[200,202,200]", exchanges);
  check("GET probe answered 405", exchanges.find((e) => e.method === "GET")?.status === 405, exchanges);
  check(
    "methods the window saw",
    JSON.stringify(harness.requests.map((r) => r.method)) ===
      JSON.stringify(["initialize", "notifications/initialized", "tools/list"]),
    harness.requests,
  );

  await client.close();
  check("harness status", (await harness.end()) === 0);
}

const work = realpathSync(mkdtempSync(join(tmpdir(), "storloom-mcp-")));
try {
  await run(work);
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length === 0 ? 0 : 1);
