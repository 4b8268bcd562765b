import { describe, expect, it } from "vitest";
import { writeFountain } from "./fountain";
import type { ScriptNode } from "./schemas";

let n = 0;
const block = (type: string, ...content: ScriptNode[]): ScriptNode => ({ type, attrs: { id: `b${++n}` }, content });
const t = (text: string): ScriptNode => ({ type: "text", text });
const line = (type: string, text: string) => block(type, t(text));
const script = (content: ScriptNode[], title?: string) => ({
  id: "s",
  kind: "script" as const,
  ...(title === undefined ? {} : { title }),
  doc: { type: "doc", content },
});

describe("the Fountain writer", () => {
  const cases: Array<[string, ReturnType<typeof script>, string]> = [
    ["an empty script", script([]), ""],
    ["a title alone", script([], "Pilot"), "Title: Pilot\n"],
    ["a blank title", script([line("action", "Rain.")], "  "), "Rain.\n"],
    [
      "a scene container with its heading and blocks",
      script([block("scene", t("INT. HARBOUR"), t(" - NIGHT"), line("action", "Rain."))], "Pilot"),
      "Title: Pilot\n\nINT. HARBOUR - NIGHT\n\nRain.\n",
    ],
    ["a scene without a heading", script([block("scene", line("action", "Rain."))]), "Rain.\n"],
    ...(
      [
        ["EXT. DOCKS", "EXT. DOCKS"],
        ["int hall", "int hall"],
        ["EST. CITY", "EST. CITY"],
        ["INT./EXT. CAR", "INT./EXT. CAR"],
        ["int/ext car", "int/ext car"],
        ["I/E BOAT", "I/E BOAT"],
        ["HARBOUR", ".HARBOUR"],
        ["INTERIOR", ".INTERIOR"],
        ["EXTRA.", ".EXTRA."],
      ] as const
    ).map(([stored, written]): [string, ReturnType<typeof script>, string] => [
      `the heading ${stored}`,
      script([line("sceneHeading", stored)]),
      `${written}\n`,
    ]),
    [
      "a speech: cue, parentheticals and lines together",
      script([line("character", "ADA"), line("parenthetical", "quietly"), line("dialogue", "Go."), line("parenthetical", "(beat)"), line("dialogue", "Now.")]),
      "ADA\n(quietly)\nGo.\n(beat)\nNow.\n",
    ],
    ["a cue with a lower-case letter", script([line("character", "McADA"), line("dialogue", "Hi.")]), "@McADA\nHi.\n"],
    [
      "a speech ends at the next block",
      script([line("character", "ADA"), line("dialogue", "Go."), line("action", "She runs."), line("dialogue", "Stray line.")]),
      "ADA\nGo.\n\nShe runs.\n\nStray line.\n",
    ],
    ["a transition in capitals ending TO:", script([line("transition", "CUT TO:")]), "CUT TO:\n"],
    ["a transition in another form", script([line("transition", "Fade out.")]), ">Fade out.\n"],
    ["a lower-case transition ending TO:", script([line("transition", "cut to:")]), ">cut to:\n"],
    ["action in capitals", script([line("action", "BOOM!")]), "!BOOM!\n"],
    ["action without letters", script([line("action", "1 2 3")]), "1 2 3\n"],
    ...[".", "@", ">", "~", "=", "#", "!"].map((mark): [string, ReturnType<typeof script>, string] => [
      `action beginning ${mark}`,
      script([line("action", `${mark}and so on`)]),
      `!${mark}and so on\n`,
    ]),
    ["an unknown block type as action", script([line("shot", "Close on the rope.")]), "Close on the rope.\n"],
    [
      "a line break and marks",
      script([block("action", { type: "text", text: "Rain", marks: [{ type: "bold" }] }, { type: "hardBreak" }, t("falls."))]),
      "Rain\nfalls.\n",
    ],
    [
      "blocks with no words left out",
      script([line("action", "One."), line("action", "  "), block("character"), line("dialogue", "Two.")]),
      "One.\n\nTwo.\n",
    ],
  ];

  it.each(cases)("writes %s", (_name, given, expected) => {
    expect(writeFountain(given)).toBe(expected);
  });
});
