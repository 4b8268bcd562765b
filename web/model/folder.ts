import type { Failure, Result } from "./result";
import { isEntityId } from "./ids";
import {
  flowPartSchema,
  scriptSchema,
  type Card,
  type Connection,
  type DirFile,
  type Doc,
  type Flow,
} from "./schemas";

// Where a flow lives: one file `graphs/<id>.graph.json`, or a scene folder `graphs/<id>/` of a
// `loose.json` and one `seq-<sequence>.json` per sequence.

const LOOSE_FILE = "loose.json";
const SEQUENCE_FILE = /^seq-(.+)\.json$/;

// A sequence gets a file of its own only when its id can be part of a file name.
const FILE_ID = /^(?!\.)[A-Za-z0-9._-]{1,128}$/;

function flowFilePath(id: string): string {
  return `graphs/${id}.graph.json`;
}

function scriptFilePath(id: string): string {
  return `scripts/${id}.script.json`;
}

export function couldNotRead(path: string): Failure {
  return {
    reason: "invalid",
    message: `StorLoom could not read ${path}. This project may have been edited outside StorLoom.`,
    issues: [],
  };
}

function fileName(relative: string): string {
  return relative.slice(relative.lastIndexOf("/") + 1);
}

function byteOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

type Part = { members: Record<string, unknown>; nodes: Card[]; edges: Connection[] };

function readPart(value: unknown, path: string): Result<Part> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return { ok: false, failure: couldNotRead(path) };
  }
  const parsed = flowPartSchema.safeParse(value);
  if (!parsed.success) return { ok: false, failure: couldNotRead(path) };
  const { nodes, edges, ...members } = parsed.data;
  return { ok: true, value: { members, nodes: (nodes ?? []) as Card[], edges: (edges ?? []) as Connection[] } };
}

function flowOf(id: string, members: Record<string, unknown>, nodes: Card[], edges: Connection[]): Flow {
  const { id: _id, kind: _kind, ...rest } = members;
  return { id, kind: "graph", ...rest, nodes, edges };
}

// Builds one flow from the files of its scene folder. Nothing is dropped or repaired: a file
// that does not read fails the whole load, since the next save would otherwise lose it.
export function assembleFlow(id: string, files: DirFile[]): Result<Flow> {
  const loose = files.find((f) => fileName(f.relative) === LOOSE_FILE);
  const sequences = files
    .map((file) => ({ file, match: SEQUENCE_FILE.exec(fileName(file.relative)) }))
    .filter((s) => s.match !== null)
    .sort((a, b) => byteOrder(fileName(a.file.relative), fileName(b.file.relative)));

  let members: Record<string, unknown> = {};
  const nodes: Card[] = [];
  const edges: Connection[] = [];
  const seenCards = new Set<string>();
  const seenConnections = new Set<string>();
  // A write that failed part-way can leave a card or connection in two files: the first wins.
  const take = (part: Part, sequenceId?: string) => {
    for (const card of part.nodes) {
      if (seenCards.has(card.id)) continue;
      seenCards.add(card.id);
      const inSequence = sequenceId !== undefined && card.id !== sequenceId && card.parentId === undefined;
      nodes.push(inSequence ? { ...card, parentId: sequenceId } : card);
    }
    for (const edge of part.edges) {
      if (seenConnections.has(edge.id)) continue;
      seenConnections.add(edge.id);
      edges.push(edge);
    }
  };

  if (loose) {
    const part = readPart(loose.value, loose.relative);
    if (!part.ok) return part;
    members = part.value.members;
    take(part.value);
  }
  for (const { file, match } of sequences) {
    const part = readPart(file.value, file.relative);
    if (!part.ok) return part;
    take(part.value, match?.[1]);
  }
  return { ok: true, value: flowOf(id, members, nodes, edges) };
}

function sequenceFile(id: string): string {
  return `seq-${id}.json`;
}

function sortedById<T extends { id: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => byteOrder(a.id, b.id));
}

// Splits a flow into the files of its scene folder, in the order they are to be written: the
// file of the sequence the edit made, the other sequence files by name, loose.json last. A write
// that stops part-way then leaves a card that moved into the new sequence in two files (the
// assembly keeps its first copy), never in none. Every file is listed, since the core removes
// the folder's files that a write leaves out.
export function splitFlow(flow: Flow, madeSequence?: string): DirFile[] {
  const { id, kind: _kind, nodes, edges, ...members } = flow;
  const fileOf = new Map<string, string>();
  for (const card of nodes) {
    const sequence = card.kind === "sequence" ? card.id : card.parentId;
    fileOf.set(card.id, typeof sequence === "string" && FILE_ID.test(sequence) ? sequenceFile(sequence) : LOOSE_FILE);
  }
  const parts = new Map<string, { nodes: Card[]; edges: Connection[] }>([[LOOSE_FILE, { nodes: [], edges: [] }]]);
  const partOf = (name: string) => {
    let part = parts.get(name);
    if (!part) parts.set(name, (part = { nodes: [], edges: [] }));
    return part;
  };
  for (const card of nodes) partOf(fileOf.get(card.id) as string).nodes.push(card);
  for (const edge of edges) partOf(fileOf.get(edge.source) ?? LOOSE_FILE).edges.push(edge);

  const first = madeSequence === undefined ? undefined : sequenceFile(madeSequence);
  const names = [...parts.keys()]
    .filter((name) => name !== LOOSE_FILE)
    .sort((a, b) => (a === first ? -1 : b === first ? 1 : byteOrder(a, b)));
  const relative = (name: string) => `graphs/${id}/${name}`;
  const loose = parts.get(LOOSE_FILE) as { nodes: Card[]; edges: Connection[] };
  return [
    ...names.map((name) => {
      const part = parts.get(name) as { nodes: Card[]; edges: Connection[] };
      return { relative: relative(name), value: { nodes: sortedById(part.nodes), edges: sortedById(part.edges) } };
    }),
    {
      relative: relative(LOOSE_FILE),
      value: { id, kind: "graph", ...members, nodes: sortedById(loose.nodes), edges: sortedById(loose.edges) },
    },
  ];
}

// Reads a document kept in one file: a flow or a script.
export function readDocFile(id: string, value: unknown): Result<Doc> {
  const kind = typeof value === "object" && value !== null ? (value as { kind?: unknown }).kind : undefined;
  if (kind === "script") {
    const parsed = scriptSchema.safeParse(value);
    return parsed.success ? { ok: true, value: parsed.data } : { ok: false, failure: couldNotRead(scriptFilePath(id)) };
  }
  if (kind !== "graph") return { ok: false, failure: couldNotRead(flowFilePath(id)) };
  const part = readPart(value, flowFilePath(id));
  if (!part.ok) return part;
  return { ok: true, value: flowOf(id, part.value.members, part.value.nodes, part.value.edges) };
}

// The ids of the flows among the project's paths, each once, in the order first met. Ids that
// fail the id check are left out: no tool could take them.
export function flowIdsInPaths(paths: string[]): string[] {
  const ids = new Set<string>();
  for (const path of paths) {
    const match = /^graphs\/([^/]+?)(?:\.graph\.json$|\/)/.exec(path);
    if (match?.[1] !== undefined && isEntityId(match[1])) ids.add(match[1]);
  }
  return [...ids];
}
