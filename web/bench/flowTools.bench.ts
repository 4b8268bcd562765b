import { bench, describe } from "vitest";
import { splitFlow } from "../model/folder";
import { useTransport } from "../platform/bridge";
import { projectIO } from "../platform/projectIO";
import { engineOver, fixtureCore } from "../testing/fixture";
import { generatedFlow } from "../testing/generatedFlow";
import type { Flow } from "../model/schemas";

// The flow tools on generated flows kept as scene folders, over the in-memory project. The
// baseline is the bare load (assembly) and save (split) of the same flow through the same bridge,
// so the summary's ratios show what the edits and the free-place search add to it. Every round
// starts from the generated flow again, so the flow does not grow while it is measured.

const FLOW = "00000000-0000-4000-8000-0000000000f1";

function setUp(cards: number) {
  const core = fixtureCore();
  for (const file of splitFlow(generatedFlow(FLOW, cards, 7))) core.put(file.relative, file.value);
  const kept = new Map(core.files);
  const engine = engineOver(core);
  // Every size has its own project; the one measured is installed as the bridge.
  const restore = () => {
    useTransport(core);
    core.files.clear();
    for (const [path, file] of kept) core.files.set(path, file);
  };
  return { restore, call: engine.call };
}

async function succeeded(answer: Promise<{ isError: boolean; text: string }>): Promise<void> {
  const { isError, text } = await answer;
  if (isError) throw new Error(text);
}

for (const cards of [100, 1000, 5000]) {
  describe(`a flow of ${cards} cards`, () => {
    const { restore, call } = setUp(cards);
    const middle = `c${Math.floor(cards / 2)}`;
    const gathered = Array.from({ length: 6 }, (_, n) => `c${Math.floor(cards / 3) + n}`);

    bench("load and save (baseline)", async () => {
      restore();
      const loaded = await projectIO.loadDoc(FLOW);
      if (!loaded.ok) throw new Error(loaded.failure.message);
      const saved = await projectIO.saveDoc(loaded.value.value as Flow, { expectedRevision: loaded.value.revision });
      if (!saved.ok) throw new Error(saved.failure.message);
    });

    bench("add_card under the cards", async () => {
      restore();
      await succeeded(call("add_card", { flow: FLOW, kind: "action", text: "Rain." }));
    });

    bench("add_card beside a card among others", async () => {
      restore();
      await succeeded(call("add_card", { flow: FLOW, kind: "dialogue", near: middle }));
    });

    bench("make_sequence of six cards", async () => {
      restore();
      await succeeded(call("make_sequence", { flow: FLOW, cards: gathered }));
    });
  });
}
