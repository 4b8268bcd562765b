import type { Script, ScriptNode } from "./schemas";

// Writes a script as Fountain, the plain-text screenplay format, so an agent (or any text tool)
// reads it the way a writer would.

const INLINE = new Set(["text", "hardBreak"]);
const HEADING_START = /^(INT\.\/EXT|INT\/EXT|I\/E|INT|EXT|EST)[. ]/i;
const FORCED_ACTION_START = /^[.@>~=#!]/;

type Block = { type: string; text: string };

function inlineText(node: ScriptNode): string {
  if (node.type === "text") return node.text ?? "";
  if (node.type === "hardBreak") return "\n";
  return (node.content ?? []).map(inlineText).join("");
}

function hasWords(text: string): boolean {
  return text.trim() !== "";
}

// Flattens the document into its blocks in reading order. A scene is a container whose own
// inline children, when it has any, are its heading.
function collectBlocks(nodes: ScriptNode[], out: Block[]): void {
  for (const node of nodes) {
    if (node.type === "scene") {
      const children = node.content ?? [];
      const heading = children.filter((c) => INLINE.has(c.type)).map(inlineText).join("");
      out.push({ type: "sceneHeading", text: heading });
      collectBlocks(children.filter((c) => !INLINE.has(c.type)), out);
    } else if (!INLINE.has(node.type)) {
      out.push({ type: node.type, text: inlineText(node) });
    }
  }
}

function isAllCapitals(text: string): boolean {
  return /\p{L}/u.test(text) && text === text.toUpperCase();
}

function heading(text: string): string {
  return HEADING_START.test(text) ? text : `.${text}`;
}

function cue(text: string): string {
  return /\p{Ll}/u.test(text) ? `@${text}` : text;
}

function parenthetical(text: string): string {
  const trimmed = text.trim();
  return trimmed.startsWith("(") && trimmed.endsWith(")") ? text : `(${text})`;
}

function transition(text: string): string {
  return text === text.toUpperCase() && text.endsWith("TO:") ? text : `>${text}`;
}

function action(text: string): string {
  return isAllCapitals(text) || FORCED_ACTION_START.test(text) ? `!${text}` : text;
}

export function writeFountain(script: Script): string {
  const blocks: Block[] = [];
  collectBlocks(script.doc.content ?? [], blocks);

  // Each paragraph is a list of lines; a cue's parentheticals and dialogue join its paragraph.
  const paragraphs: string[][] = [];
  if (script.title !== undefined && hasWords(script.title)) paragraphs.push([`Title: ${script.title}`]);
  let speech: string[] | undefined;
  for (const block of blocks) {
    if (!hasWords(block.text)) continue;
    if (speech && (block.type === "parenthetical" || block.type === "dialogue")) {
      speech.push(block.type === "parenthetical" ? parenthetical(block.text) : block.text);
      continue;
    }
    speech = undefined;
    switch (block.type) {
      case "sceneHeading":
        paragraphs.push([heading(block.text)]);
        break;
      case "character":
        speech = [cue(block.text)];
        paragraphs.push(speech);
        break;
      case "parenthetical":
        // Without a cue before it, the line can only stand as action.
        paragraphs.push([action(parenthetical(block.text))]);
        break;
      case "transition":
        paragraphs.push([transition(block.text)]);
        break;
      default:
        paragraphs.push([action(block.text)]);
    }
  }
  return paragraphs.length === 0 ? "" : `${paragraphs.map((lines) => lines.join("\n")).join("\n\n")}\n`;
}
