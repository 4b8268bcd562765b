import { afterEach, describe, expect, it } from "vitest";
import { useTransport } from "./bridge";
import { readProjectName } from "./environment";
import { FakeCore } from "../testing/fakeCore";

afterEach(() => useTransport(undefined));

describe("readProjectName", () => {
  it.each([
    ["the manifest's name", { name: "Harbour Lights" }, "Harbour Lights"],
    ["the manifest's name trimmed", { id: "p1", name: "  Harbour Lights \n" }, "Harbour Lights"],
    ["the folder's name for a blank name", { name: " \t" }, "Harbour"],
    ["the folder's name for a name that is no text", { name: 3 }, "Harbour"],
    ["the folder's name for a manifest without a name", { id: "p1" }, "Harbour"],
    ["the folder's name for a manifest that is a list", ["Harbour Lights"], "Harbour"],
    ["the folder's name without a manifest", undefined, "Harbour"],
  ])("answers %s", async (_name, manifest, expected) => {
    const core = new FakeCore();
    if (manifest !== undefined) core.put("project.storloom.json", manifest);
    useTransport(core);
    expect(await readProjectName("/home/ada/Harbour.storloom")).toBe(expected);
    expect(core.called("storloom_manifest_read")).toEqual([{}]);
  });
});
