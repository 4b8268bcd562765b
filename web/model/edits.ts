import { blankSize, boxOf, frameAround, freePlace, GAP, overlaps, type Point } from "./canvas";
import type { Card, Connection, Flow } from "./schemas";

// The edits a flow can take. Each answers a new flow, or the very same object when nothing
// changes, so a caller can tell a change that changes nothing and skip the save. Members a flow,
// card or connection holds beyond this model are carried through untouched.

const NEW_SEQUENCE_TITLE = "New sequence";

export function newId(): string {
  return crypto.randomUUID();
}

export function findCard(flow: Flow, id: string): Card | undefined {
  return flow.nodes.find((card) => card.id === id);
}

// Present and neither null nor false: the card plays a line of a script.
export function playsScriptLine(card: Card): boolean {
  return card.fromScript !== undefined && card.fromScript !== null && card.fromScript !== false;
}

// Carries a condition of its own, which keeps it when another connection from its option is drawn.
function carriesCondition(connection: Connection): boolean {
  return typeof connection.condition === "string" && connection.condition.trim() !== "";
}

function byId(a: { id: string }, b: { id: string }): number {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

function sorted<T extends { id: string }>(list: T[]): T[] {
  return list.every((item, n) => n === 0 || byId(list[n - 1] as T, item) <= 0) ? list : [...list].sort(byId);
}

// Cards and connections in the order of their ids.
export function canonical(flow: Flow): Flow {
  const nodes = sorted(flow.nodes);
  const edges = sorted(flow.edges);
  return nodes === flow.nodes && edges === flow.edges ? flow : { ...flow, nodes, edges };
}

// Answers the flow with one card replaced; the same flow when the change answers the same card.
function changeCard(flow: Flow, id: string, change: (card: Card) => Card): Flow {
  const at = flow.nodes.findIndex((card) => card.id === id);
  if (at < 0) return flow;
  const card = flow.nodes[at] as Card;
  const changed = change(card);
  if (changed === card) return flow;
  const nodes = [...flow.nodes];
  nodes[at] = changed;
  return { ...flow, nodes };
}

// A text member set, or removed by the empty text.
function withMember(card: Card, member: "text" | "speaker" | "title", value: string): Card {
  if (value === "") {
    if (!Object.hasOwn(card, member)) return card;
    const { [member]: _gone, ...rest } = card;
    return rest as Card;
  }
  return card[member] === value ? card : { ...card, [member]: value };
}

export function addBlankCard(flow: Flow, kind: string, id: string, at: Point): Flow {
  return { ...flow, nodes: [...flow.nodes, { id, kind, x: at.x, y: at.y }] };
}

// A note's body, or a line's or an action's words.
export function setText(flow: Flow, id: string, text: string): Flow {
  return changeCard(flow, id, (card) => withMember(card, "text", text));
}

// A dialogue line's speaker; none (or the empty id) removes it.
export function setSpeaker(flow: Flow, id: string, speaker: string | undefined): Flow {
  return changeCard(flow, id, (card) => withMember(card, "speaker", speaker ?? ""));
}

// Titles are kept trimmed; the empty title removes it.
export function setTitle(flow: Flow, id: string, title: string): Flow {
  return changeCard(flow, id, (card) => withMember(card, "title", title.trim()));
}

function membersOf(flow: Flow, sequence: string): Card[] {
  return flow.nodes.filter((card) => card.parentId === sequence && card.id !== sequence);
}

// Moves cards by the same amount; a sequence's cards move with it.
export function moveCards(flow: Flow, ids: string[], dx: number, dy: number): Flow {
  if (dx === 0 && dy === 0) return flow;
  const moving = new Set(ids);
  for (const card of flow.nodes) {
    if (moving.has(card.id) && card.kind === "sequence") for (const member of membersOf(flow, card.id)) moving.add(member.id);
  }
  if (!flow.nodes.some((card) => moving.has(card.id))) return flow;
  return {
    ...flow,
    nodes: flow.nodes.map((card) => (moving.has(card.id) ? { ...card, x: card.x + dx, y: card.y + dy } : card)),
  };
}

// Fits the frames of these sequences to their cards, and removes a sequence left with none
// (with the connections that touch it). Frames of other sequences stay as a person left them.
export function refitFrames(flow: Flow, sequences: Iterable<string>): Flow {
  let next = flow;
  for (const id of new Set(sequences)) {
    const sequence = findCard(next, id);
    if (!sequence || sequence.kind !== "sequence") continue;
    const members = membersOf(next, id);
    if (members.length === 0) {
      next = {
        ...next,
        nodes: next.nodes.filter((card) => card.id !== id),
        edges: next.edges.filter((edge) => edge.source !== id && edge.target !== id),
      };
      continue;
    }
    const frame = frameAround(members.map(boxOf));
    const size = sequence.size;
    if (sequence.x === frame.x && sequence.y === frame.y && size?.width === frame.width && size?.height === frame.height) continue;
    next = changeCard(next, id, (card) => ({ ...card, x: frame.x, y: frame.y, size: { width: frame.width, height: frame.height } }));
  }
  return next;
}

// The sequences whose cards this change added, removed, moved or took in: the ones whose frames
// follow the change.
export function touchedSequences(before: Flow, after: Flow): Set<string> {
  const touched = new Set<string>();
  const note = (parent: unknown) => {
    if (typeof parent === "string") touched.add(parent);
  };
  const earlier = new Map(before.nodes.map((card) => [card.id, card]));
  const later = new Set<string>();
  for (const card of after.nodes) {
    later.add(card.id);
    const was = earlier.get(card.id);
    if (was === card) continue;
    if (!was || was.parentId !== card.parentId || was.x !== card.x || was.y !== card.y) {
      note(card.parentId);
      note(was?.parentId);
    }
  }
  for (const card of before.nodes) if (!later.has(card.id)) note(card.parentId);
  return touched;
}

// Draws a new sequence round these cards. They leave their old sequences, whose frames follow
// (an emptied one goes) before the new frame is placed, so only a frame that remains can push it
// away; when the new frame would lie over any other card or frame it moves, with its cards, to
// the nearest free place.
export function gatherIntoSequence(flow: Flow, cardIds: string[], id: string): Flow {
  const taken = new Set(cardIds.filter((cardId) => findCard(flow, cardId) !== undefined));
  if (taken.size === 0) return flow;
  const left = new Set<string>();
  const nodes = flow.nodes.map((card) => {
    if (!taken.has(card.id)) return card;
    if (typeof card.parentId === "string") left.add(card.parentId);
    return { ...card, parentId: id };
  });
  const sequence: Card = { id, kind: "sequence", title: NEW_SEQUENCE_TITLE, x: 0, y: 0, size: { width: 0, height: 0 } };
  let next = refitFrames({ ...flow, nodes: [...nodes, sequence] }, left);
  next = refitFrames(next, [id]);

  const placed = findCard(next, id) as Card;
  const frame = boxOf(placed);
  const obstacles = next.nodes.filter((card) => card.id !== id && !taken.has(card.id)).map(boxOf);
  if (!obstacles.some((box) => overlaps(box, frame))) return next;
  const free = freePlace(frame, frame, obstacles);
  return moveCards(next, [id], free.x - frame.x, free.y - frame.y);
}

// Connects two cards, from a choice's option when one is given. The same connection drawn again
// changes nothing; from an option, the connections already leaving it go, unless they carry a
// condition of their own.
export function connect(flow: Flow, from: string, to: string, option: string | undefined, id: string): Flow {
  const leaves = (edge: Connection) => edge.source === from && (edge.sourceHandle ?? undefined) === option;
  if (flow.edges.some((edge) => leaves(edge) && edge.target === to)) return flow;
  const kept = option === undefined ? flow.edges : flow.edges.filter((edge) => !leaves(edge) || carriesCondition(edge));
  const connection: Connection = { id, source: from, target: to, ...(option === undefined ? {} : { sourceHandle: option }) };
  return { ...flow, edges: [...kept, connection] };
}

// Where add_card wants a new card before the free-place search: beside the near card, or under
// every card at their left edge.
function wantedPlace(flow: Flow, near: Card | undefined): Point {
  if (near) {
    const box = boxOf(near);
    return { x: box.x + box.width + GAP, y: box.y };
  }
  if (flow.nodes.length === 0) return { x: 0, y: GAP };
  const boxes = flow.nodes.map(boxOf);
  const left = boxes.reduce((least, b) => Math.min(least, b.x), Infinity);
  const bottom = boxes.reduce((most, b) => Math.max(most, b.y + b.height), -Infinity);
  return { x: left, y: bottom + GAP };
}

// Adds a loose blank card of this kind at the free place nearest where it is wanted.
export function placeCard(flow: Flow, kind: string, id: string, near: Card | undefined): Flow {
  const place = freePlace(blankSize(kind), wantedPlace(flow, near), flow.nodes.map(boxOf));
  return canonical(addBlankCard(flow, kind, id, place));
}
