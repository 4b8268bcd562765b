import { log } from "./log";

// The open Flow editors, by the flow they show, so that a change made outside an editor (by an
// AI agent) neither reads around a person's pending edits nor leaves the editor showing an old
// flow.
export type FlowEditorHooks = {
  // Saves the edits the editor holds; resolves once the save has landed or failed.
  savePending(): Promise<unknown>;
  // Told after the flow was saved from elsewhere. This is a notice: an editor still holding
  // edits it could not save keeps them, and meets the conflict on its own next save, rather than
  // dropping a person's work.
  reload(): void;
};

export interface FlowEditors {
  // Answers the function that takes the editor off the list.
  register(flow: string, hooks: FlowEditorHooks): () => void;
  // Waits for every open editor of the flow to save; their failures are ignored.
  savePending(flow: string): Promise<void>;
  reload(flow: string): void;
}

function problem(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function createFlowEditors(): FlowEditors {
  const open = new Map<string, Set<FlowEditorHooks>>();
  const editorsOf = (flow: string) => [...(open.get(flow) ?? [])];
  return {
    register(flow, hooks) {
      const editors = open.get(flow) ?? new Set<FlowEditorHooks>();
      open.set(flow, editors);
      // A copy per registration, so the same hooks registered twice come off one at a time.
      const entry = { ...hooks };
      editors.add(entry);
      return () => {
        editors.delete(entry);
        if (editors.size === 0 && open.get(flow) === editors) open.delete(flow);
      };
    },
    async savePending(flow) {
      await Promise.allSettled(editorsOf(flow).map(async (editor) => editor.savePending()));
    },
    reload(flow) {
      for (const editor of editorsOf(flow)) {
        try {
          editor.reload();
        } catch (e) {
          void log("warn", `a Flow editor could not reload: ${problem(e)}`);
        }
      }
    },
  };
}
