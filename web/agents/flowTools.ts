import {
  connect,
  findCard,
  gatherIntoSequence,
  newId,
  placeCard,
  playsScriptLine,
  refitFrames,
  setSpeaker,
  setText,
  setTitle,
  touchedSequences,
} from "../model/edits";
import { checkEntityId } from "../model/ids";
import { isFlow, type Card, type Flow } from "../model/schemas";
import { inputSchema, ToolFailure, valueOf, type Tool, type ToolContext } from "./tool";

// The only changes an agent can make: add a card to a flow, change one, gather cards into a
// sequence and connect two. Each loads the flow afresh, changes it and saves it against the
// revision it loaded, so a person's newer edit is never overwritten: the save fails instead and
// the agent reads again. Nothing is kept between calls and nothing is retried.

const CONFLICT = "The flow changed while this was being written. Read it again with read_flow and try once more.";
const ONLY_DIALOGUE_SPEAKS = "Only a dialogue line has a speaker.";

function changing(title: string, idempotent = false) {
  return { title, readOnlyHint: false, destructiveHint: false, idempotentHint: idempotent, openWorldHint: false };
}

const flowArgument = { type: "string" as const, minLength: 1, description: "The flow's id, from get_project or search." };

function checked(refusal: string | undefined): void {
  if (refusal !== undefined) throw new ToolFailure(refusal);
}

function given(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function cardOf(flow: Flow, id: string): Card {
  const card = findCard(flow, id);
  if (!card) throw new ToolFailure(`This flow has no card ${id}. read_flow lists its cards by id.`);
  return card;
}

// A speaker must be a character's record.
async function requireCharacter({ platform }: ToolContext, speaker: string): Promise<void> {
  checked(checkEntityId("speaker", speaker));
  const loaded = await platform.projectIO.loadEntity(speaker);
  const value = loaded.ok ? loaded.value.value : undefined;
  const template = typeof value === "object" && value !== null ? (value as Record<string, unknown>)["template"] : undefined;
  if (template !== "character") {
    throw new ToolFailure(`${speaker} is not a character. list_records with template character lists them by id.`);
  }
}

type Changed = { flow: Flow; revision: string };

// Loads the flow, applies the change and saves the result against the loaded revision. Open
// editors of the flow save their pending edits first, so the agent works on what the person sees,
// and hear of the agent's save after it landed. The naming rules have no service on this
// platform, so the upkeep leaves technical names alone and only refits the frames of the
// sequences the change touched.
async function changeFlow(
  context: ToolContext,
  flowArg: unknown,
  change: (flow: Flow) => Flow,
  madeSequence?: string,
): Promise<Changed> {
  const { platform } = context;
  const id = String(flowArg);
  checked(checkEntityId("flow", id));
  await platform.flowEditors.savePending(id);
  const loaded = valueOf(await platform.projectIO.loadDoc(id));
  const before = loaded.value;
  if (!isFlow(before)) throw new ToolFailure("That id is a script, not a flow. get_project lists the flows.");
  const changed = change(before);
  if (changed === before) return { flow: before, revision: loaded.revision };
  const after = refitFrames(changed, touchedSequences(before, changed));
  const saved = await platform.projectIO.saveDoc(after, {
    expectedRevision: loaded.revision,
    ...(madeSequence === undefined ? {} : { madeSequence }),
  });
  if (!saved.ok) throw new ToolFailure(saved.failure.reason === "conflict" ? CONFLICT : saved.failure.message);
  platform.flowEditors.reload(id);
  return { flow: after, revision: saved.value };
}

const addCard = (context: ToolContext): Tool => ({
  name: "add_card",
  title: "Add a card to a flow",
  description:
    "Add a card to a flow: a line of dialogue (with its speaker, a character's id), an action, or a note. It is placed beside the card or sequence named in near, or under the flow's cards, never over another, and is connected to nothing. A line made on the flow waits for the script as one drawn by hand does. Answers the new card's id.",
  inputSchema: inputSchema(
    {
      flow: flowArgument,
      kind: { type: "string", enum: ["dialogue", "action", "note"], description: "dialogue, action or note." },
      text: { type: "string", description: "What the line says, what happens, or the note's words." },
      speaker: { type: "string", minLength: 1, description: "Who says a dialogue line: a character's id." },
      near: { type: "string", minLength: 1, description: "A card or sequence of the flow to put the card beside." },
    },
    ["flow", "kind"],
  ),
  annotations: changing("Add a card to a flow"),
  async run(args) {
    const kind = String(args["kind"]);
    const text = (given(args["text"]) ?? "").trim();
    const speaker = given(args["speaker"]);
    const near = given(args["near"]);
    if (speaker !== undefined && kind !== "dialogue") throw new ToolFailure(ONLY_DIALOGUE_SPEAKS);
    if (speaker !== undefined) await requireCharacter(context, speaker);
    const card = newId();
    const { flow, revision } = await changeFlow(context, args["flow"], (loaded) => {
      const beside = near === undefined ? undefined : findCard(loaded, near);
      if (near !== undefined && !beside) {
        throw new ToolFailure(`This flow has no card or sequence ${near}. read_flow lists its cards by id.`);
      }
      const placed = setText(placeCard(loaded, kind, card, beside), card, text);
      return speaker === undefined ? placed : setSpeaker(placed, card, speaker);
    });
    const technicalName = findCard(flow, card)?.technicalName;
    return { json: { card, flow: flow.id, ...(technicalName ? { technicalName } : {}), revision } };
  },
});

const updateCard = (context: ToolContext): Tool => ({
  name: "update_card",
  title: "Change a card",
  description:
    "Change a card of a flow: a line's or an action's words, a note's words, a line's speaker (a character's id, or an empty string for nobody), or a sequence's or a card's title. A card that plays a line of the script takes its words and speaker from the script, so they are changed there, not here.",
  inputSchema: inputSchema(
    {
      flow: flowArgument,
      card: { type: "string", minLength: 1, description: "The card's id, from read_flow." },
      text: { type: "string", description: "The new words." },
      speaker: { type: "string", description: "A character's id, or an empty string for nobody." },
      title: { type: "string", description: "A sequence's, a note's or a choice's title. Lines have none." },
    },
    ["flow", "card"],
  ),
  annotations: changing("Change a card", true),
  async run(args) {
    const id = String(args["card"]);
    const text = given(args["text"]);
    const speaker = given(args["speaker"]);
    const title = given(args["title"]);
    if (text === undefined && speaker === undefined && title === undefined) {
      throw new ToolFailure("Say what to change: text, speaker or title.");
    }
    if (speaker !== undefined && speaker !== "") await requireCharacter(context, speaker);
    const { flow, revision } = await changeFlow(context, args["flow"], (loaded) => {
      const card = cardOf(loaded, id);
      if ((text !== undefined || speaker !== undefined) && playsScriptLine(card)) {
        throw new ToolFailure("This card plays a line of the script: its words and speaker are changed in the script.");
      }
      let next = loaded;
      if (text !== undefined) {
        if (!["note", "dialogue", "action"].includes(card.kind)) {
          throw new ToolFailure(`A ${card.kind} card has no words of its own to change.`);
        }
        next = setText(next, id, text);
      }
      if (speaker !== undefined) {
        if (card.kind !== "dialogue") throw new ToolFailure(ONLY_DIALOGUE_SPEAKS);
        next = setSpeaker(next, id, speaker);
      }
      if (title !== undefined) {
        if (card.kind === "dialogue" || card.kind === "action") {
          throw new ToolFailure("A line has no title: it is named by its speaker, and an action by its words.");
        }
        next = setTitle(next, id, title);
      }
      return next;
    });
    return { json: { card: id, flow: flow.id, revision } };
  },
});

const makeSequence = (context: ToolContext): Tool => ({
  name: "make_sequence",
  title: "Gather cards into a sequence",
  description:
    "Draw a sequence round cards of one flow, as Group does on screen: a card already in a sequence moves into the new one, and a sequence left with none goes. The new sequence is moved, with its cards, to a clear place if it would lie over another. Answers its id.",
  inputSchema: inputSchema(
    {
      flow: flowArgument,
      cards: {
        type: "array",
        items: { type: "string", minLength: 1 },
        description: "The cards' ids, from read_flow.",
      },
      title: { type: "string", description: "What the sequence is called; New sequence when left out." },
    },
    ["flow", "cards"],
  ),
  annotations: changing("Gather cards into a sequence"),
  async run(args) {
    const cards = (args["cards"] as string[]).map(String);
    const title = given(args["title"]);
    if (cards.length === 0) throw new ToolFailure("Name at least one card to gather.");
    const sequence = newId();
    const { flow, revision } = await changeFlow(
      context,
      args["flow"],
      (loaded) => {
        const listed = cards.map((id) => cardOf(loaded, id));
        if (listed.some((card) => card.kind === "sequence" || card.size !== undefined)) {
          throw new ToolFailure("A sequence holds cards, not other sequences or note frames.");
        }
        const gathered = gatherIntoSequence(loaded, cards, sequence);
        return title === undefined ? gathered : setTitle(gathered, sequence, title);
      },
      sequence,
    );
    return { json: { sequence, flow: flow.id, revision } };
  },
});

// Which connections the story allows, in the order they are checked.
function connectionRefusal(from: Card, to: Card, option: string | undefined): string | undefined {
  if (from.id === to.id) return "A card cannot lead to itself.";
  if (["note", "sequence", "jump"].includes(from.kind)) return `A ${from.kind} has no connection out.`;
  if (["note", "sequence"].includes(to.kind)) return `Nothing leads to a ${to.kind}.`;
  if (from.kind === "choice") {
    if (option === undefined) return "Name the option of the choice the connection leaves from.";
    if (!(from.options ?? []).some((o) => o.id === option)) {
      return `The choice has no option ${option}. read_flow lists its options by id.`;
    }
  } else if (option !== undefined) {
    return "Only a choice has options.";
  }
  if (from.kind === "bark" && to.kind !== "bark") return "A bark leads on only to another bark.";
  return undefined;
}

const connectCards = (context: ToolContext): Tool => ({
  name: "connect_cards",
  title: "Connect two cards",
  description:
    "Draw a connection from one card of a flow to another, the way the story goes on. From a choice, name the option it leaves from; a second connection from one option replaces the first. Drawing one that is already there changes nothing.",
  inputSchema: inputSchema(
    {
      flow: flowArgument,
      from: { type: "string", minLength: 1, description: "The card the story leaves." },
      to: { type: "string", minLength: 1, description: "The card it goes to." },
      option: { type: "string", minLength: 1, description: "From a choice: the option's id, from read_flow." },
    },
    ["flow", "from", "to"],
  ),
  annotations: changing("Connect two cards", true),
  async run(args) {
    const from = String(args["from"]);
    const to = String(args["to"]);
    const option = given(args["option"]);
    const connection = newId();
    const { flow, revision } = await changeFlow(context, args["flow"], (loaded) => {
      checked(connectionRefusal(cardOf(loaded, from), cardOf(loaded, to), option));
      return connect(loaded, from, to, option, connection);
    });
    return { json: { flow: flow.id, connections: flow.edges.length, revision } };
  },
});

// In the order tools/list gives them, after the reading tools.
export function flowTools(context: ToolContext): Tool[] {
  return [addCard, updateCard, makeSequence, connectCards].map((make) => make(context));
}
