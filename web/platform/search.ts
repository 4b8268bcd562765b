import { z } from "zod";
import { invoke, withoutUndefined } from "./bridge";
import type { Result } from "../model/result";
import type { ProjectIO } from "./projectIO";
import { flowIdsInPaths } from "../model/folder";
import { isFlow } from "../model/schemas";

export type SearchQuery = { text: string; kinds?: string[]; limit?: number; cursor?: string };
export type SearchHit = {
  kind: string;
  title: string;
  snippet?: string;
  speaker?: string;
  location: unknown;
  [member: string]: unknown;
};
export type SearchPage = { items: SearchHit[]; cursor?: string };
export type BacklinkPage = { items: unknown[]; cursor?: string };

// What a flow's overview shows without opening its editor.
export type CanvasOutline = {
  graph: string;
  nodes: number;
  sequences: { id: string; title?: string; technicalName?: string }[];
};

export interface Search {
  query(query: SearchQuery): Promise<Result<SearchPage>>;
  backlinks(id: string, options: { limit?: number; cursor?: string }): Promise<Result<BacklinkPage>>;
  canvasOutlines(): Promise<Result<CanvasOutline[]>>;
}

const searchPageSchema = z
  .object({
    items: z.array(
      z
        .object({
          kind: z.string(),
          title: z.string(),
          snippet: z.string().optional(),
          speaker: z.string().optional(),
          location: z.unknown(),
        })
        .passthrough(),
    ),
    cursor: z.string().optional(),
  })
  .passthrough();
const backlinkPageSchema = z.object({ items: z.array(z.unknown()), cursor: z.string().optional() }).passthrough();
const pathsSchema = z.array(z.string());

// Flows are loaded this many at a time for the outlines.
const OUTLINE_BATCH = 16;

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

async function outline(projectIO: ProjectIO, id: string): Promise<CanvasOutline | undefined> {
  const loaded = await projectIO.loadDoc(id);
  if (!loaded.ok || !isFlow(loaded.value.value)) return undefined;
  const cards = loaded.value.value.nodes;
  return {
    graph: id,
    nodes: cards.filter((card) => card.kind !== "sequence").length,
    sequences: cards
      .filter((card) => card.kind === "sequence")
      .map((card) => ({ id: card.id, ...withoutUndefined({ title: text(card.title), technicalName: text(card.technicalName) }) })),
  };
}

// The outlines come from the project's files rather than the index, which does not list flows
// kept in one file. A flow that does not load is left out.
async function canvasOutlines(projectIO: ProjectIO): Promise<Result<CanvasOutline[]>> {
  const paths = await invoke("storloom_project_paths", {}, pathsSchema);
  if (!paths.ok) return paths;
  const ids = flowIdsInPaths(paths.value);
  const outlines: CanvasOutline[] = [];
  for (let at = 0; at < ids.length; at += OUTLINE_BATCH) {
    const batch = await Promise.all(ids.slice(at, at + OUTLINE_BATCH).map((id) => outline(projectIO, id)));
    for (const found of batch) if (found) outlines.push(found);
  }
  return { ok: true, value: outlines };
}

export function createSearch(projectIO: ProjectIO): Search {
  return {
    query: (query) =>
      invoke("storloom_search_query", { query: withoutUndefined(query) }, searchPageSchema) as Promise<
        Result<SearchPage>
      >,
    backlinks: (id, options) =>
      invoke("storloom_search_backlinks", withoutUndefined({ target: id, ...options }), backlinkPageSchema),
    canvasOutlines: () => canvasOutlines(projectIO),
  };
}
