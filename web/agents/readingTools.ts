import { checkEntityId, checkTemplateId } from "../model/ids";
import { writeFountain } from "../model/fountain";
import { isFlow, type Doc, type Flow } from "../model/schemas";
import type { Loaded } from "../platform/projectIO";
import type { SearchHit } from "../platform/search";
import { inputSchema, limitOf, nonBlank, ToolFailure, valueOf, type Tool, type ToolContext } from "./tool";

// The tools that let an agent find its way about the project without changing anything. Every
// id they answer is one the other tools take.

const SCRIPTS_IN_OVERVIEW = 64;
// The most rows the core answers in one page of a search.
const OVERVIEW_SEARCH_PAGE = 200;
const SEARCH_KINDS = ["entity", "graph-node", "script-element", "comment", "translation"];

function readOnly(title: string) {
  return { title, readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false };
}

function checked(refusal: string | undefined): void {
  if (refusal !== undefined) throw new ToolFailure(refusal);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const idArgument = (description: string) => ({ type: "string" as const, minLength: 1, description });
const limitArgument = (description: string) => ({ type: "integer" as const, minimum: 1, maximum: 200, description });

async function loadDocument({ platform }: ToolContext, id: unknown): Promise<Loaded<Doc>> {
  const given = String(id);
  checked(checkEntityId("id", given));
  return valueOf(await platform.projectIO.loadDoc(given));
}

// Reads an empty search of `kinds` page by page in the core's order (the core answers at most
// 200 rows a page), handing each hit to `take` until it answers that it has enough. Answers false
// when search does not answer at all; a later page that fails ends the reading with what came
// before it.
async function eachHit({ platform }: ToolContext, kinds: string[], take: (hit: SearchHit) => boolean): Promise<boolean> {
  let cursor: string | undefined;
  for (let first = true; ; first = false) {
    const page = await platform.search.query({ text: "", kinds, limit: OVERVIEW_SEARCH_PAGE, ...(cursor === undefined ? {} : { cursor }) });
    if (!page.ok) return !first;
    for (const hit of page.value.items) if (take(hit)) return true;
    const next = page.value.cursor;
    if (next === undefined || next === cursor || page.value.items.length === 0) return true;
    cursor = next;
  }
}

async function scriptsOf(context: ToolContext) {
  const { platform } = context;
  // Each script once, where its first line comes; one that fails the id check cannot be loaded.
  const seen = new Set<string>();
  const usable: string[] = [];
  const searched = await eachHit(context, ["script-element"], (hit) => {
    const where = record(hit.location);
    const script = text(where["script"]);
    if (where["kind"] !== "script-element" || script === undefined || seen.has(script)) return false;
    seen.add(script);
    if (checkEntityId("id", script) === undefined) usable.push(script);
    // One more than are listed tells that some are left out.
    return usable.length > SCRIPTS_IN_OVERVIEW;
  });
  if (!searched) return { scripts: [], complete: true };
  const scripts: { id: string; title?: string }[] = [];
  for (const id of usable.slice(0, SCRIPTS_IN_OVERVIEW)) {
    const loaded = await platform.projectIO.loadDoc(id);
    if (!loaded.ok || isFlow(loaded.value.value)) continue;
    const title = loaded.value.value.title;
    scripts.push(title === undefined ? { id } : { id, title });
  }
  return { scripts, complete: usable.length <= SCRIPTS_IN_OVERVIEW };
}

async function flowsOf(context: ToolContext) {
  const outlines = await context.platform.search.canvasOutlines();
  if (!outlines.ok) return [];
  // A flow's title is the one its first card in the search comes with.
  const titles = new Map<string, string>();
  const wanted = new Set(outlines.value.map((outline) => outline.graph));
  let found = 0;
  if (wanted.size > 0) {
    await eachHit(context, ["graph-node"], (hit) => {
      const graph = text(record(hit.location)["graph"]);
      if (graph === undefined || titles.has(graph)) return false;
      titles.set(graph, hit.title);
      if (wanted.has(graph)) found += 1;
      return found === wanted.size;
    });
  }
  return outlines.value.map((outline) => {
    const title = titles.get(outline.graph);
    return {
      id: outline.graph,
      ...(title === undefined ? {} : { title }),
      cards: outline.nodes,
      sequences: outline.sequences.map((s) => s.title ?? ""),
    };
  });
}

async function listingOf({ platform }: ToolContext, template: string) {
  const page = await platform.projectIO.listEntities({ templates: [template], limit: 200 });
  return page.ok ? page.value.items : [];
}

const getProject = (context: ToolContext): Tool => ({
  name: "get_project",
  title: "Read the project",
  description:
    "What the project is: its name, how its scripts are drawn, its languages, its scripts and flows by id and title, and its acts and scenes. Start here; the ids it gives are what the other tools take.",
  inputSchema: inputSchema({}),
  annotations: readOnly("Read the project"),
  async run() {
    const { project, platform } = context;
    const { scripts, complete } = await scriptsOf(context);
    const flows = await flowsOf(context);
    const acts = await listingOf(context, "act");
    const scenes = await listingOf(context, "scene");
    const locales = await platform.localisation.locales();
    return {
      json: {
        name: project.name,
        ...(project.scriptFormat === undefined ? {} : { scriptFormat: project.scriptFormat }),
        ...(project.storyType === undefined ? {} : { storyType: project.storyType }),
        ...(locales.ok ? { languages: { source: locales.value.source, translations: locales.value.targets } } : {}),
        scripts,
        ...(complete ? {} : { scriptsNote: "Only the first 64 scripts are listed; search finds the rest." }),
        flows,
        acts: acts.map((act) => ({ id: act.id, name: act.displayName })),
        scenes: scenes.map((scene) => ({
          id: scene.id,
          name: scene.displayName,
          ...(scene.technicalName ? { technicalName: scene.technicalName } : {}),
        })),
      },
    };
  },
});

const listRecords = ({ platform }: ToolContext): Tool => ({
  name: "list_records",
  title: "List records",
  description:
    "List the project's records (characters, items, scenes, acts, missions, barks, Notebook pages and the rest), optionally of one template, a page at a time. Each row has the id read_record takes.",
  inputSchema: inputSchema({
    template: { type: "string", description: "A template id, such as character, item, scene, act, mission or bark." },
    limit: limitArgument("How many rows; 50 when left out."),
    cursor: { type: "string", description: "The cursor the previous page answered, for the next page." },
  }),
  annotations: readOnly("List records"),
  async run(args) {
    const template = nonBlank(args["template"]);
    if (template !== undefined) checked(checkTemplateId("template", template));
    const page = valueOf(
      await platform.projectIO.listEntities({
        ...(template === undefined ? {} : { templates: [template] }),
        limit: limitOf(args["limit"], 50),
        ...(nonBlank(args["cursor"]) === undefined ? {} : { cursor: nonBlank(args["cursor"]) }),
      }),
    );
    return {
      json: {
        records: page.items.map((item) => ({
          id: item.id,
          template: item.template,
          name: item.displayName,
          ...(item.technicalName ? { technicalName: item.technicalName } : {}),
        })),
        ...(page.cursor === undefined ? {} : { cursor: page.cursor }),
        ...(page.total === undefined ? {} : { total: page.total }),
      },
    };
  },
});

const readRecord = ({ platform }: ToolContext): Tool => ({
  name: "read_record",
  title: "Read a record",
  description: "Read one record whole: its template and every property it has, by the id a listing or search gave.",
  inputSchema: inputSchema({ id: idArgument("The record's id.") }, ["id"]),
  annotations: readOnly("Read a record"),
  async run(args) {
    const id = String(args["id"]);
    checked(checkEntityId("id", id));
    const loaded = valueOf(await platform.projectIO.loadEntity(id));
    return { json: { ...record(loaded.value), revision: loaded.revision } };
  },
});

const readScript = (context: ToolContext): Tool => ({
  name: "read_script",
  title: "Read a script",
  description:
    "Read a script by its id. Answers Fountain, the plain-text screenplay format, unless format is json, which answers the stored document with every block's id.",
  inputSchema: inputSchema(
    {
      id: idArgument("The script's id, from get_project or search."),
      format: { type: "string", enum: ["fountain", "json"], description: "fountain (the default) or json." },
    },
    ["id"],
  ),
  annotations: readOnly("Read a script"),
  async run(args) {
    const loaded = await loadDocument(context, args["id"]);
    const doc = loaded.value;
    if (isFlow(doc)) throw new ToolFailure("That id is a flow, not a script. Use read_flow.");
    if (args["format"] === "json") return { json: { ...doc, revision: loaded.revision } };
    return { text: writeFountain(doc) };
  },
});

// A flow as an agent reads it: cards and connections, without where they sit on the canvas.
function flowForAgent(flow: Flow, revision: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [member, value] of Object.entries(flow)) {
    if (member === "nodes") {
      out["cards"] = flow.nodes.map(({ x: _x, y: _y, size: _size, ...card }) => card);
    } else if (member === "edges") {
      out["connections"] = flow.edges.map(({ points: _points, ...connection }) => connection);
    } else {
      out[member] = value;
    }
  }
  out["revision"] = revision;
  return out;
}

const readFlow = (context: ToolContext): Tool => ({
  name: "read_flow",
  title: "Read a flow",
  description:
    "Read a flow (a scene's cards and the connections between them) by its id: each card's kind, words and rules, and each connection with its label.",
  inputSchema: inputSchema({ id: idArgument("The flow's id, from get_project or search.") }, ["id"]),
  annotations: readOnly("Read a flow"),
  async run(args) {
    const loaded = await loadDocument(context, args["id"]);
    const doc = loaded.value;
    if (!isFlow(doc)) throw new ToolFailure("That id is a script, not a flow. Use read_script.");
    return { json: flowForAgent(doc, loaded.revision) };
  },
});

const search = ({ platform }: ToolContext): Tool => ({
  name: "search",
  title: "Search the project",
  description:
    "Search the project's words: lines of the scripts, cards of the flows, records, comments and translations. Each hit says where it is, with the ids the read tools take.",
  inputSchema: inputSchema(
    {
      text: { type: "string", minLength: 1, description: "The words to find." },
      kinds: {
        type: "array",
        items: { type: "string", enum: SEARCH_KINDS },
        description: "Only these kinds of hit: entity, graph-node, script-element, comment, translation.",
      },
      limit: limitArgument("How many hits; 20 when left out."),
    },
    ["text"],
  ),
  annotations: readOnly("Search the project"),
  async run(args) {
    const kinds = args["kinds"] as string[] | undefined;
    const page = valueOf(
      await platform.search.query({
        text: String(args["text"]),
        ...(kinds === undefined ? {} : { kinds }),
        limit: limitOf(args["limit"], 20),
      }),
    );
    return {
      json: {
        hits: page.items.map((hit) => ({
          kind: hit.kind,
          title: hit.title,
          ...(hit.snippet ? { snippet: hit.snippet } : {}),
          ...(hit.speaker ? { speaker: hit.speaker } : {}),
          where: hit.location,
        })),
      },
    };
  },
});

const findReferences = ({ platform }: ToolContext): Tool => ({
  name: "find_references",
  title: "Find what points at a record",
  description: "List everything that refers to a record: script lines, cards and other records, with any broken ones.",
  inputSchema: inputSchema(
    { id: idArgument("The record's id."), limit: limitArgument("How many; 50 when left out.") },
    ["id"],
  ),
  annotations: readOnly("Find what points at a record"),
  async run(args) {
    const id = String(args["id"]);
    checked(checkEntityId("id", id));
    const page = valueOf(await platform.search.backlinks(id, { limit: limitOf(args["limit"], 50) }));
    return { json: { references: page.items, ...(page.cursor === undefined ? {} : { cursor: page.cursor }) } };
  },
});

const listVersions = ({ platform }: ToolContext): Tool => ({
  name: "list_versions",
  title: "List published versions",
  description: "The project's published versions, newest first: each one's id, description, who published it and when.",
  inputSchema: inputSchema({ limit: limitArgument("How many; 20 when left out.") }),
  annotations: readOnly("List published versions"),
  async run(args) {
    if (!platform.capabilities.available("vcs.history")) {
      throw new ToolFailure("This project keeps no published versions here.");
    }
    const history = valueOf(await platform.vcs.history({ limit: limitOf(args["limit"], 20) }));
    return {
      json: {
        versions: history.versions.map((version) => ({
          id: version.versionId,
          description: version.description,
          publishedAt: new Date(version.publishedAt).toISOString(),
          ...(version.publishedBy?.displayName === undefined ? {} : { publishedBy: version.publishedBy.displayName }),
        })),
      },
    };
  },
});

// In the order tools/list gives them.
export function readingTools(context: ToolContext): Tool[] {
  return [getProject, listRecords, readRecord, readScript, readFlow, search, findReferences, listVersions].map(
    (make) => make(context),
  );
}
