import type { EventCallback, Transport } from "../platform/bridge";

// A small in-memory project that answers the core's commands the way the core does, for tests
// that run the real services, engine and tools above the command bridge. Every write changes
// the written file's revision token.

type Entity = { id: string; template: string; name: string; technicalName?: string; [member: string]: unknown };
type Version = { versionId: string; description: string; publishedAt: number; publishedBy?: { displayName: string; userId: string } };

function failure(reason: string, message: string, details: Record<string, unknown> = {}) {
  return { err: { reason, message, ...details } };
}

function notFound(description: string) {
  return failure("not-found", "That is not in this project any more.", { subject: { kind: "other", description } });
}

function conflict(expected: string, actual: string) {
  return failure(
    "conflict",
    "This changed somewhere else while you were working on it, so StorLoom kept both versions for you to compare.",
    { expected, actual },
  );
}

// The files a scene folder may hold.
const SCENE_FILE = /^(?:loose|seq-(?!\.)[A-Za-z0-9._-]{1,128})\.json$/;

function clamp(value: unknown, fallback: number, max: number): number {
  if (typeof value !== "number" || !Number.isInteger(value)) return fallback;
  return Math.min(max, Math.max(1, value));
}

function offset(cursor: unknown): number {
  const n = typeof cursor === "string" ? Number.parseInt(cursor, 10) : 0;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

const MANIFEST = "project.storloom.json";
// Where the fake project's takes are served from.
const TAKE_ADDRESS = "asset://localhost//projects/novel/";

type Row = { kind: string; title: string; body: string; location: unknown; speaker?: string };

export class FakeCore implements Transport {
  readonly files = new Map<string, { value: unknown; token: number }>();
  readonly entities = new Map<string, Entity>();
  versions: Version[] = [];
  locales: { source: string; targets: string[] } | undefined = { source: "en", targets: ["de", "fr"] };
  searchReady = true;
  agentsEnabled = false;
  listening = false;
  listenProblem: string | undefined;
  // Every command called, with its arguments, in order.
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly answers: { id: string; body: string | null }[] = [];
  // A write of a scene folder stops (and fails) after this many files when set.
  sceneWriteStopsAfter: number | undefined;
  // When set, awaited before a command is answered and again before its answer is handed back:
  // calls in flight at once then land, and their answers come, in whatever order it makes.
  pause: (() => Promise<void>) | undefined;
  // The origin and token of the takes' listener, as the page script hands them to the page.
  readonly takeServer = "http://127.0.0.1:40123/0123456789abcdef0123456789abcdef";
  // Takes on disk by project path ("audio/..."), and the asset addresses the core has allowed.
  readonly takes = new Map<string, { bytes: Uint8Array; token: number }>();
  readonly allowedAssets = new Set<string>();
  private readonly listeners = new Map<string, Set<EventCallback>>();
  private readonly before = new Map<string, (() => void)[]>();
  private readonly held = new Map<string, Promise<void>[]>();
  private tokens = 0;

  put(path: string, value: unknown): void {
    this.files.set(path, { value: structuredClone(value), token: ++this.tokens });
  }

  putEntity(entity: Entity): void {
    this.entities.set(entity.id, entity);
    this.put(`entities/${entity.template}/${entity.id.slice(0, 2)}/${entity.id}.json`, entity);
  }

  // Writes a take; every write gives it a new revision.
  putTake(path: string, bytes: Uint8Array | string): void {
    const data = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
    this.takes.set(path, { bytes: data, token: ++this.tokens });
  }

  // The fingerprint storloom_audio_stream_url answers and the takes' listener checks.
  takeRevision(path: string): string {
    const take = this.takes.get(path);
    return take ? `${take.bytes.length}:${take.token}` : "";
  }

  // The core's takes' listener: an allowed take whose revision is still the address's, as the
  // status the listener answers with (404 for anything else, whatever the reason).
  serveTake(address: string): { status: number; bytes?: Uint8Array } {
    const prefix = `${this.takeServer}/`;
    if (!address.startsWith(prefix)) return { status: 404 };
    const [encoded = "", query = ""] = address.slice(prefix.length).split("?");
    const url = `asset://localhost//${decodeURIComponent(encoded)}`;
    const path = url.startsWith(TAKE_ADDRESS) ? url.slice(TAKE_ADDRESS.length) : "";
    const take = this.takes.get(path);
    const rev = new URLSearchParams(query).get("rev");
    if (!this.allowedAssets.has(url) || !take || rev !== this.takeRevision(path)) return { status: 404 };
    return { status: 200, bytes: take.bytes.slice() };
  }

  emit(event: string, payload: unknown): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async listen(event: string, callback: EventCallback) {
    const set = this.listeners.get(event) ?? new Set<EventCallback>();
    this.listeners.set(event, set);
    set.add(callback);
    return () => void set.delete(callback);
  }

  // Runs `act` once, just before the next call of the command is answered: another writer's
  // change landing between a caller's read and its write.
  onceBefore(name: string, act: () => void): void {
    this.before.set(name, [...(this.before.get(name) ?? []), act]);
  }

  // Holds the next call of the command: it counts as sent at once but runs (and is answered)
  // only once `release` is called, as when the core's pool runs it after a command sent later.
  holdNext(name: string): () => void {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.held.set(name, [...(this.held.get(name) ?? []), gate]);
    return release;
  }

  async invoke(name: string, rawArgs: unknown): Promise<unknown> {
    // The arguments cross the bridge as JSON text too.
    const args = record(JSON.parse(JSON.stringify(rawArgs ?? {})));
    this.calls.push({ name, args });
    if (this.pause) await this.pause();
    const gate = this.held.get(name)?.shift();
    if (gate) await gate;
    this.before.get(name)?.shift()?.();
    const answer = this.answer(name, args);
    if (this.pause) await this.pause();
    // The core's answer crosses the bridge as JSON text.
    return JSON.parse(JSON.stringify(answer));
  }

  called(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  private revision(path: string): string {
    return `t${this.files.get(path)?.token ?? 0}`;
  }

  private folderPaths(id: string): string[] {
    const folder = `graphs/${id}/`;
    return [...this.files.keys()].filter((p) => p.startsWith(folder) && !p.slice(folder.length).includes("/")).sort();
  }

  private folderRevision(id: string): string {
    const folder = `graphs/${id}/`;
    return this.folderPaths(id)
      .map((p) => `${p.slice(folder.length)}=${this.revision(p)}`)
      .join(",");
  }

  private receipt(revision: string) {
    return { ok: { revision, savedAt: this.tokens, units: [] } };
  }

  private writeScene(id: string, files: Record<string, unknown>[], expected: unknown): unknown {
    const folder = `graphs/${id}/`;
    const existing = this.folderPaths(id);
    if (existing.length === 0 && this.files.has(`graphs/${id}.graph.json`)) {
      return failure("not-found", "That scene is stored as a single file in this project.", { subject: { kind: "document", id } });
    }
    const relatives = files.map((f) => String(f["relative"]));
    if (relatives.some((r) => !r.startsWith(folder) || !SCENE_FILE.test(r.slice(folder.length)))) {
      return failure("invalid", "StorLoom does not know how to store one of those files.", {
        issues: [{ path: ["files"], message: "not a file of a scene directory", code: "invalid" }],
      });
    }
    if (typeof expected === "string" && existing.length > 0 && expected !== this.folderRevision(id)) {
      return conflict(expected, this.folderRevision(id));
    }
    for (const [n, file] of files.entries()) {
      if (this.sceneWriteStopsAfter !== undefined && n >= this.sceneWriteStopsAfter) {
        return failure("internal", "StorLoom could not finish that. The details are in the diagnostics log.");
      }
      this.put(String(file["relative"]), file["value"]);
    }
    for (const path of existing) if (!relatives.includes(path)) this.files.delete(path);
    this.files.delete(`graphs/${id}.graph.json`);
    return this.receipt(this.folderRevision(id));
  }

  private saveDoc(document: Record<string, unknown>, expected: unknown): unknown {
    const id = document["id"];
    if (typeof id !== "string" || id === "") return failure("invalid", "That document has no identifier.");
    const kind = document["kind"];
    const path = kind === "script" ? `scripts/${id}.script.json` : kind === "graph" ? `graphs/${id}.graph.json` : undefined;
    if (path === undefined) return failure("invalid", "StorLoom does not know how to store that kind of document.");
    if (typeof expected === "string" && this.files.has(path) && expected !== this.revision(path)) {
      return conflict(expected, this.revision(path));
    }
    this.put(path, document);
    return this.receipt(this.revision(path));
  }

  private answer(name: string, args: Record<string, unknown>): unknown {
    switch (name) {
      case "storloom_read_scene": {
        const id = String(args["id"]);
        const paths = this.folderPaths(id).filter((p) => p.endsWith(".json"));
        if (paths.length === 0) return notFound(`graphs/${id}`);
        return {
          ok: {
            files: paths.map((relative) => ({ relative, value: this.files.get(relative)?.value })),
            revision: this.folderRevision(id),
          },
        };
      }
      case "storloom_write_scene":
        return this.writeScene(String(args["id"]), list(args["files"]).map(record), args["expectedRevision"]);
      case "storloom_save_doc":
        return this.saveDoc(record(args["document"]), args["expectedRevision"]);
      case "storloom_load_doc": {
        const id = String(args["id"]);
        for (const path of [`scripts/${id}.script.json`, `graphs/${id}.graph.json`]) {
          const file = this.files.get(path);
          if (file) return { ok: { revision: this.revision(path), value: file.value } };
        }
        return failure("not-found", "That document is not in this project any more.", { subject: { kind: "document", id } });
      }
      case "storloom_load_entity": {
        const entity = this.entities.get(String(args["id"]));
        if (!entity) return failure("not-found", "That is not in this project any more.", { subject: { kind: "entity", id: args["id"] } });
        const path = `entities/${entity.template}/${entity.id.slice(0, 2)}/${entity.id}.json`;
        return { ok: { revision: this.revision(path), value: this.files.get(path)?.value } };
      }
      case "storloom_list_entities":
        return { ok: this.listEntities(record(args["query"])) };
      case "storloom_search_query":
        if (!this.searchReady) {
          return failure("unavailable", "StorLoom is still reading this project. Search will work in a moment.", { subsystem: "search" });
        }
        return { ok: this.search(record(args["query"])) };
      case "storloom_search_backlinks":
        return { ok: this.backlinks(String(args["target"]), args["limit"], args["cursor"]) };
      case "storloom_manifest_read": {
        const file = this.files.get(MANIFEST);
        return file ? { ok: { revision: this.revision(MANIFEST), value: file.value } } : notFound(MANIFEST);
      }
      case "storloom_project_paths":
        return { ok: [...this.files.keys()].sort() };
      case "storloom_project_locales":
        return this.locales ? { ok: this.locales } : failure("internal", "StorLoom could not finish that. The details are in the diagnostics log.");
      case "storloom_vcs_history": {
        const limit = typeof args["limit"] === "number" ? args["limit"] : this.versions.length;
        const versions = [...this.versions].sort((a, b) => b.publishedAt - a.publishedAt);
        const page = versions.slice(0, limit);
        const next = page.length < versions.length ? page.at(-1)?.versionId : undefined;
        return { ok: next === undefined ? { versions: page } : { versions: page, next } };
      }
      case "storloom_audio_stream_url":
        return this.streamUrl(args);
      case "storloom_session":
        return { ok: { actor: { displayName: "ada", userId: "ada" }, now: 1 } };
      case "storloom_agents_settings":
        return { ok: { enabled: this.agentsEnabled, listening: this.listening } };
      case "storloom_agents_set_enabled":
        this.agentsEnabled = args["enabled"] === true;
        if (!this.agentsEnabled) this.listening = false;
        return { ok: { enabled: this.agentsEnabled } };
      case "storloom_agents_listen":
        if (args["on"] !== true) {
          this.listening = false;
          return { ok: { listening: false, address: "http://127.0.0.1:7343/mcp" } };
        }
        if (!this.agentsEnabled) return failure("unavailable", "AI agents are off for this project.", { subsystem: "agents.off" });
        if (this.listenProblem) return { ok: { listening: false, address: "http://127.0.0.1:7343/mcp", problem: this.listenProblem } };
        this.listening = true;
        return { ok: { listening: true, address: "http://127.0.0.1:7343/mcp" } };
      case "storloom_agents_answer":
        this.answers.push({ id: String(args["id"]), body: (args["body"] as string | null | undefined) ?? null });
        return { ok: null };
      case "storloom_agents_keys":
        return { ok: [{ id: "k1", name: "Laptop", prefix: "slk_ab12", createdAt: 5 }] };
      case "storloom_agents_create_key":
        return { ok: { key: { id: "k2", name: args["name"], prefix: "slk_cd34", createdAt: 6 }, secret: "slk_secret" } };
      case "storloom_agents_revoke_key":
        return { ok: null };
      default:
        return { err: `Command ${name} not found` };
    }
  }

  // Finds a take by its asset path or its name, as the core tries them first.
  private streamUrl(args: Record<string, unknown>): unknown {
    const locale = String(args["locale"]);
    const candidates: string[] = [];
    if (typeof args["asset"] === "string") candidates.push(`audio/${args["asset"]}`);
    if (typeof args["name"] === "string") {
      for (const ext of ["wav", "ogg", "mp3"]) candidates.push(`audio/${locale}/${args["name"]}_${locale}.${ext}`);
    }
    const path = candidates.find((p) => this.takes.has(p));
    if (path === undefined) {
      return failure("not-found", "Nobody has recorded this line yet.", { subject: { assetKey: String(args["string"]), kind: "audio" } });
    }
    const format = path.endsWith(".ogg") ? "ogg" : path.endsWith(".mp3") ? "mp3" : "wav";
    const url = `${TAKE_ADDRESS}${path}`;
    this.allowedAssets.add(url);
    return {
      ok: {
        asset: {
          assetKey: typeof args["name"] === "string" ? args["name"] : path,
          durationMs: 0,
          fingerprint: this.takeRevision(path),
          format,
          locale,
          resolution: typeof args["asset"] === "string" ? "explicit" : "convention",
        },
        mimeType: { ogg: "audio/ogg", mp3: "audio/mpeg", wav: "audio/wav" }[format],
        url,
      },
    };
  }

  private listEntities(query: Record<string, unknown>) {
    const templates = list(query["templates"]).filter((t): t is string => typeof t === "string");
    const rows = [...this.entities.values()]
      .filter((e) => templates.length === 0 || templates.includes(e.template))
      .sort((a, b) => (a.id < b.id ? -1 : 1));
    const limit = clamp(query["limit"], 100, 500);
    const start = offset(query["cursor"]);
    const items = rows.slice(start, start + limit).map((e) => ({
      id: e.id,
      template: e.template,
      displayName: e.name,
      partition: "",
      revision: "r",
      updatedAt: 0,
      ...(e.technicalName === undefined ? {} : { technicalName: e.technicalName }),
    }));
    const next = start + items.length;
    return { items, total: rows.length, ...(next < rows.length ? { cursor: String(next) } : {}) };
  }

  // The index's rows, derived afresh from the files: records, cards with words, script lines.
  private rows(): Row[] {
    const rows: Row[] = [];
    for (const e of this.entities.values()) {
      rows.push({ kind: "entity", title: e.name, body: e.name, location: { entity: e.id, kind: "entity", template: e.template } });
    }
    for (const [path, { value }] of this.files) {
      const flow = /^graphs\/([^/]+?)(?:\.graph\.json|\/(?:loose|seq-.*)\.json)$/.exec(path);
      if (flow?.[1]) {
        const graph = flow[1];
        const loose = this.files.get(`graphs/${graph}/loose.json`)?.value ?? value;
        const title = typeof record(loose)["title"] === "string" ? String(record(loose)["title"]) : graph;
        for (const card of list(record(value)["nodes"]).map(record)) {
          const body = [card["text"], card["title"]].filter((t) => typeof t === "string").join(" ");
          if (body.trim() !== "") rows.push({ kind: "graph-node", title, body, location: { graph, kind: "graph-node", node: card["id"] } });
        }
      }
      const script = /^scripts\/(.+)\.script\.json$/.exec(path);
      if (script?.[1]) {
        const doc = record(value);
        const walk = (node: Record<string, unknown>, speaker?: string) => {
          for (const child of list(node["content"]).map(record)) {
            const words = list(child["content"]).map(record).map((t) => String(t["text"] ?? "")).join("");
            if (child["type"] === "scene") walk(child);
            else if (words.trim() !== "") {
              rows.push({
                kind: "script-element",
                title: typeof doc["title"] === "string" ? doc["title"] : "",
                body: words,
                location: { element: record(child["attrs"])["id"], kind: "script-element", script: script[1] },
                ...(child["type"] === "dialogue" && speaker ? { speaker } : {}),
              });
              if (child["type"] === "character") speaker = words;
            }
          }
        };
        walk(record(doc["doc"]));
      }
    }
    return rows;
  }

  private search(query: Record<string, unknown>) {
    const words = (typeof query["text"] === "string" ? query["text"] : "").toLowerCase().split(/\s+/).filter((w) => w !== "");
    const kinds = list(query["kinds"]).filter((k): k is string => typeof k === "string");
    let rows = this.rows().filter((r) => kinds.length === 0 || kinds.includes(r.kind));
    if (words.length === 0) rows.sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
    else rows = rows.filter((r) => words.every((w) => `${r.title} ${r.body}`.toLowerCase().includes(w)));
    const limit = clamp(query["limit"], 50, 200);
    const start = offset(query["cursor"]);
    const items = rows.slice(start, start + limit).map((r) => ({
      kind: r.kind,
      title: r.title,
      location: r.location,
      partition: "",
      snippet: words.length === 0 ? "" : r.body,
      score: -0,
      ...(r.speaker === undefined ? {} : { speaker: r.speaker }),
    }));
    return { items, ...(items.length === limit ? { cursor: String(start + limit) } : {}) };
  }

  private backlinks(target: string, limitArg: unknown, cursor: unknown) {
    const refs: unknown[] = [];
    for (const [path, { value }] of [...this.files].sort(([a], [b]) => (a < b ? -1 : 1))) {
      const graph = /^graphs\/([^/]+?)(?:\.graph\.json|\/)/.exec(path)?.[1];
      if (graph === undefined) continue;
      for (const card of list(record(value)["nodes"]).map(record)) {
        if (card["kind"] !== "dialogue" || card["speaker"] !== target) continue;
        refs.push({
          reference: { target, property: "speaker", origin: { field: "speaker", graph, kind: "graph-node", node: card["id"] } },
          unit: { kind: "graph-loose", graph },
          label: graph,
          status: this.entities.has(target) ? "ok" : "broken",
        });
      }
    }
    const limit = limitArg === undefined || limitArg === null ? 100 : clamp(limitArg, 100, 500);
    const start = offset(cursor);
    const items = refs.slice(start, start + limit);
    return { items, ...(items.length === limit ? { cursor: String(start + limit) } : {}) };
  }
}
