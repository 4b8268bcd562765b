import { z } from "zod";

// The window's model of flows and scripts. Every object keeps the members this model does not
// name, so an edit never loses what another version of StorLoom (or a person) put there. These
// schemas are the flow format on disk: change them only together with a migration.

export const optionSchema = z.object({ id: z.string() }).passthrough();
export type Option = z.infer<typeof optionSchema> & { text?: string };

// Only what every reader relies on is required; the remaining members are read where they are
// used, so a card with an unusual member still loads.
export const cardSchema = z
  .object({
    id: z.string(),
    kind: z.string(),
    x: z.number(),
    y: z.number(),
    options: z.array(optionSchema).optional(),
  })
  .passthrough();
export type Card = z.infer<typeof cardSchema> & {
  size?: { width: number; height: number };
  text?: string;
  speaker?: string;
  title?: string;
  parentId?: string;
  fromScript?: unknown;
  technicalName?: string;
};

export const connectionSchema = z
  .object({ id: z.string(), source: z.string(), target: z.string() })
  .passthrough();
export type Connection = z.infer<typeof connectionSchema> & {
  sourceHandle?: string;
  condition?: unknown;
  label?: unknown;
  points?: unknown;
};

// What one file of a flow holds: the whole flow, a scene folder's loose.json or one of its
// sequence files. Absent lists count as empty.
export const flowPartSchema = z
  .object({
    nodes: z.array(cardSchema).optional(),
    edges: z.array(connectionSchema).optional(),
  })
  .passthrough();

export type Flow = {
  id: string;
  kind: "graph";
  title?: unknown;
  nodes: Card[];
  edges: Connection[];
  [member: string]: unknown;
};

export type ScriptNode = {
  type: string;
  attrs?: Record<string, unknown>;
  content?: ScriptNode[];
  text?: string;
  [member: string]: unknown;
};

export const scriptNodeSchema: z.ZodType<ScriptNode> = z.lazy(() =>
  z
    .object({
      type: z.string(),
      attrs: z.record(z.unknown()).optional(),
      content: z.array(scriptNodeSchema).optional(),
      text: z.string().optional(),
    })
    .passthrough(),
);

export const scriptSchema = z
  .object({
    id: z.string(),
    kind: z.literal("script"),
    title: z.string().optional(),
    doc: scriptNodeSchema,
  })
  .passthrough();
export type Script = z.infer<typeof scriptSchema>;

// A document as the project keeps it: a flow or a script.
export type Doc = Flow | Script;

export function isFlow(doc: Doc): doc is Flow {
  return doc.kind === "graph";
}

// One file of a scene folder as the core reads and writes it.
export type DirFile = { relative: string; value: unknown };
export const dirFileSchema = z.object({ relative: z.string(), value: z.unknown() }) as z.ZodType<DirFile>;
