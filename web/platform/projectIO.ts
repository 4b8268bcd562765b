import { z } from "zod";
import { invoke, withoutUndefined } from "./bridge";
import type { Result } from "../model/result";
import { assembleFlow, readDocFile, splitFlow } from "../model/folder";
import { dirFileSchema, isFlow, type Doc } from "../model/schemas";

// A stored thing together with the revision token a save sends back to guard against changes
// made in between.
export type Loaded<T> = { value: T; revision: string };

export type EntityQuery = { templates?: string[]; limit?: number; cursor?: string };
export type EntityListing = {
  id: string;
  template: string;
  displayName: string;
  technicalName?: string;
  [member: string]: unknown;
};
export type EntityPage = { items: EntityListing[]; cursor?: string; total?: number };

// A save always names the revision it was read at, so a change made in between is never
// overwritten: the save then fails with reason "conflict". A save that makes a sequence names
// it, so that its file is written first.
export type SaveOptions = { expectedRevision: string; madeSequence?: string };

export interface ProjectIO {
  loadDoc(id: string): Promise<Result<Loaded<Doc>>>;
  // Answers the revision the document is at once saved.
  saveDoc(doc: Doc, options: SaveOptions): Promise<Result<string>>;
  loadEntity(id: string): Promise<Result<Loaded<unknown>>>;
  listEntities(query: EntityQuery): Promise<Result<EntityPage>>;
}

const loadedSchema = z.object({ value: z.unknown(), revision: z.string() }) as z.ZodType<Loaded<unknown>>;
const sceneSchema = z.object({ files: z.array(dirFileSchema), revision: z.string() });
const receiptSchema = z.object({ revision: z.string() }).passthrough();
const entityPageSchema = z
  .object({
    items: z.array(
      z
        .object({ id: z.string(), template: z.string(), displayName: z.string(), technicalName: z.string().optional() })
        .passthrough(),
    ),
    cursor: z.string().optional(),
    total: z.number().optional(),
  })
  .passthrough();

// Loads a document: a flow kept as a scene folder first, then anything kept in one file.
async function loadDoc(id: string): Promise<Result<Loaded<Doc>>> {
  const scene = await invoke("storloom_read_scene", { id }, sceneSchema);
  if (scene.ok) {
    const flow = assembleFlow(id, scene.value.files);
    return flow.ok ? { ok: true, value: { value: flow.value, revision: scene.value.revision } } : flow;
  }
  if (scene.failure.reason !== "not-found") return scene;
  const file = await invoke("storloom_load_doc", { id }, loadedSchema);
  if (!file.ok) return file;
  const doc = readDocFile(id, file.value.value);
  return doc.ok ? { ok: true, value: { value: doc.value, revision: file.value.revision } } : doc;
}

// Saves a document: a flow as a scene folder unless it is kept in one file; a script in its file.
async function saveDoc(doc: Doc, { expectedRevision, madeSequence }: SaveOptions): Promise<Result<string>> {
  if (isFlow(doc)) {
    const files = splitFlow(doc, madeSequence);
    const scene = await invoke("storloom_write_scene", { id: doc.id, files, expectedRevision }, receiptSchema);
    if (scene.ok) return { ok: true, value: scene.value.revision };
    if (scene.failure.reason !== "not-found") return scene;
  }
  const file = await invoke("storloom_save_doc", { document: doc, expectedRevision }, receiptSchema);
  return file.ok ? { ok: true, value: file.value.revision } : file;
}

export const projectIO: ProjectIO = {
  loadDoc,
  saveDoc,
  loadEntity: (id) => invoke("storloom_load_entity", { id }, loadedSchema),
  listEntities: (query) =>
    invoke("storloom_list_entities", { query: withoutUndefined(query) }, entityPageSchema) as Promise<
      Result<EntityPage>
    >,
};
