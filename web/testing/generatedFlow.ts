import { frameAround, boxOf } from "../model/canvas";
import type { Card, Connection, Flow } from "../model/schemas";

// Flows made up from a seed, for tests and benchmarks that need many shapes: cards of every kind
// (one this model does not know), sequences (one whose id cannot name a file, and cards whose
// sequence card is missing), choices with options, connections with conditions, and members
// the model does not name on the flow, cards, connections and options.

// How many generated flows a test goes through: STORLOOM_FLOW_SEEDS, or a small default.
export function seedCount(fallback: number): number {
  const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env;
  const asked = Number(env?.["STORLOOM_FLOW_SEEDS"]);
  return Number.isInteger(asked) && asked > 0 ? asked : fallback;
}

// Numbers in [0, 1) from a seed, the same for the same seed.
export function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const KINDS = ["dialogue", "dialogue", "action", "action", "note", "choice", "jump", "bark", "mystery"];
const COLUMNS = 40;
const RUN = 8;

export function generatedFlow(id: string, cards: number, seed = 1): Flow {
  const next = random(seed);
  const pick = <T>(list: T[]): T => list[Math.floor(next() * list.length)] as T;
  const nodes: Card[] = [];
  for (let n = 0; n < cards; n++) {
    const kind = pick(KINDS);
    const card: Card = { id: `c${n}`, kind, x: (n % COLUMNS) * 320, y: Math.floor(n / COLUMNS) * 280, colour: pick(["teal", "rust"]) };
    if (kind === "dialogue" || kind === "action" || kind === "note") card.text = `Words ${n}`;
    if (kind === "dialogue" && next() < 0.5) card.speaker = "00000000-0000-4000-8000-00000000000a";
    if (kind === "choice") card.options = [{ id: `c${n}-a`, text: "Yes", hint: n }, { id: `c${n}-b`, text: "No" }];
    if (kind === "jump") card.targetGraph = "elsewhere";
    if (next() < 0.1) card.technicalName = `CARD_${n}`;
    nodes.push(card);
  }
  // Runs of cards in one row make the sequences.
  const sequences: Card[] = [];
  let made = 0;
  for (let start = 0; start + RUN <= cards; start += 3 * RUN) {
    if (Math.floor(start / COLUMNS) !== Math.floor((start + RUN - 1) / COLUMNS)) continue;
    const s = made++;
    const sequence = s === 1 ? "bad id" : s === 2 ? "ghost" : `s${s}`;
    const members = nodes.slice(start, start + RUN);
    for (const card of members) card.parentId = sequence;
    if (sequence === "ghost") continue;
    const frame = frameAround(members.map(boxOf));
    sequences.push({ id: sequence, kind: "sequence", title: `Part ${s}`, x: frame.x, y: frame.y, size: { width: frame.width, height: frame.height }, colour: "grey" });
  }
  const edges: Connection[] = [];
  for (let n = 0; n < cards; n++) {
    const source = nodes[Math.floor(next() * cards)] as Card;
    const target = nodes[Math.floor(next() * cards)] as Card;
    const edge: Connection = { id: `e${n}`, source: source.id, target: target.id, weight: n };
    if (source.kind === "choice") edge.sourceHandle = pick(source.options ?? []).id;
    if (next() < 0.2) edge.condition = "hasBoat";
    if (next() < 0.2) edge.label = "then";
    if (next() < 0.1) edge.points = [[n, n]];
    edges.push(edge);
  }
  edges.push({ id: "e-dangling", source: "gone", target: "c0" });
  return { id, kind: "graph", title: `Flow ${seed}`, mood: "grey", nodes: [...nodes, ...sequences], edges };
}
