import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "./bridge";
import { createTakePlayer, etagRevision, type TakePlayer } from "./takes";
import { FakeCore } from "../testing/fakeCore";
import { FakeMedia } from "../testing/fakeMedia";

const INTRO = "audio/en/Narrator_intro_en.wav";
const OUTRO = "audio/en/Narrator_outro_en.ogg";
const intro = { string: "a1b2#line.text", locale: "en", name: "Narrator_intro" };
const outro = { string: "a1b2#line.end", locale: "en", name: "Narrator_outro" };

let core: FakeCore;
let media: FakeMedia;
let player: TakePlayer;

beforeEach(() => {
  core = new FakeCore();
  useTransport(core);
  media = new FakeMedia(core);
  player = createTakePlayer({ host: media });
  core.putTake(INTRO, "RIFF intro, first take");
  core.putTake(OUTRO, "OggS outro");
});

afterEach(() => useTransport(undefined));

async function played(take = intro, options = {}) {
  const result = await player.play(take, options);
  if (!result.ok) throw new Error(`${result.failure.reason}: ${result.failure.message}`);
  return result.value;
}

describe("playing a take", () => {
  it("asks the core for the address, fetches it and plays a Blob of the answer's type", async () => {
    const take = await played(intro, { startMs: 1500, gain: 3 });
    expect(core.called("storloom_audio_stream_url")).toEqual([intro]);
    expect(take.url).toBe(`asset://localhost//projects/novel/${INTRO}`);
    expect(media.fetched).toEqual([take.url]);
    expect(take.asset).toMatchObject({ assetKey: "Narrator_intro", format: "wav", fingerprint: core.takeRevision(INTRO) });
    const audio = media.audios[0]!;
    expect(take.audio).toBe(audio);
    expect(audio.src).toMatch(/^blob:/);
    expect(audio).toMatchObject({ preload: "auto", currentTime: 1.5, volume: 1, playing: true });
    const blob = media.live.get(audio.src)!;
    expect(blob.type).toBe("audio/wav");
    expect(await blob.text()).toBe("RIFF intro, first take");
    expect(player.held()).toBe(1);
  });

  it("clamps the gain to 0 to 1 and starts at 0 without a start", async () => {
    const take = await played(outro, { gain: -2 });
    expect(take.audio).toMatchObject({ currentTime: 0, volume: 0 });
    expect(media.live.get(take.audio.src)!.type).toBe("audio/ogg");
  });

  it("leaves out the arguments it was not given", async () => {
    await player.play({ string: "a1b2#line.text", locale: "en", asset: "en/Narrator_intro_en.wav" });
    expect(core.called("storloom_audio_stream_url")).toEqual([
      { string: "a1b2#line.text", locale: "en", asset: "en/Narrator_intro_en.wav" },
    ]);
  });
});

describe("the Blobs it keeps", () => {
  it("keeps a take's Blob by address and fingerprint: the same take again is not fetched again", async () => {
    const first = await played();
    const source = first.audio.src;
    const second = await played();
    expect(core.called("storloom_audio_stream_url")).toHaveLength(2);
    expect(media.fetched).toHaveLength(1);
    expect(second.audio.src).toBe(source);
    expect(second.audio).not.toBe(first.audio);
    // The first element was stopped and let go of its source; the Blob stays for the second.
    expect(media.audios[0]).toMatchObject({ playing: false, src: "" });
    expect(media.revoked).toEqual([]);
    expect(player.held()).toBe(1);
  });

  it("fetches a take changed on disk anew and revokes the old Blob", async () => {
    const first = await played();
    const old = first.audio.src;
    core.putTake(INTRO, "RIFF intro, second take");
    const second = await played();
    expect(media.fetched).toHaveLength(2);
    expect(second.asset.fingerprint).toBe(core.takeRevision(INTRO));
    expect(second.asset.fingerprint).not.toBe(first.asset.fingerprint);
    expect(await media.text(second.audio.src)).toBe("RIFF intro, second take");
    expect(media.revoked).toEqual([old]);
    expect(player.held()).toBe(1);
  });

  it("lets the last take's Blob go when another take plays", async () => {
    const first = (await played(intro)).audio.src;
    const second = await played(outro);
    expect(media.revoked).toEqual([first]);
    expect([...media.live.keys()]).toEqual([second.audio.src]);
    expect(player.held()).toBe(1);
  });

  it("revokes the Blob when the take is stopped, and a stale handle stops nothing", async () => {
    const first = await played(intro);
    const second = await played(outro);
    first.stop();
    expect(media.audios[1]!.playing).toBe(true);
    expect(player.held()).toBe(1);
    second.stop();
    expect(second.audio).toMatchObject({ playing: false, src: "" });
    expect(media.live.size).toBe(0);
    expect(player.held()).toBe(0);
    player.stop();
    expect(media.revoked).toHaveLength(2);
  });

  it("holds at most one Blob however many takes are played", async () => {
    for (let n = 0; n < 20; n += 1) {
      core.putTake(INTRO, `RIFF take ${n}`);
      await played(n % 2 === 0 ? intro : outro);
    }
    expect(player.held()).toBe(1);
    expect(media.live.size).toBe(1);
    expect(media.revoked).toHaveLength(19);
  });
});

describe("a take changed between the answer and the fetch", () => {
  it("is caught by the ETag: the core is asked again and the new bytes are played", async () => {
    media.onceBeforeFetch(() => core.putTake(INTRO, "RIFF intro, changed meanwhile"));
    const take = await played();
    expect(core.called("storloom_audio_stream_url")).toHaveLength(2);
    expect(media.fetched).toHaveLength(2);
    expect(take.asset.fingerprint).toBe(core.takeRevision(INTRO));
    expect(await media.text(take.audio.src)).toBe("RIFF intro, changed meanwhile");
    expect(player.held()).toBe(1);
    expect(media.live.size).toBe(1);
  });

  it("fails after one more try when it keeps changing, and holds nothing", async () => {
    media.onceBeforeFetch(() => core.putTake(INTRO, "RIFF one"));
    media.onceBeforeFetch(() => core.putTake(INTRO, "RIFF two"));
    const result = await player.play(intro);
    expect(result).toMatchObject({ ok: false, failure: { reason: "unavailable", subsystem: "takes" } });
    expect(media.fetched).toHaveLength(2);
    expect(media.live.size).toBe(0);
    expect(player.held()).toBe(0);
    // The next play, with the take at rest, plays it.
    expect(await media.text((await played()).audio.src)).toBe("RIFF two");
  });
});

describe("failures", () => {
  it("answers the core's refusal unchanged and fetches nothing", async () => {
    const result = await player.play({ string: "zz#nothing", locale: "en", name: "Nobody" });
    expect(result).toMatchObject({ ok: false, failure: { reason: "not-found", message: "Nobody has recorded this line yet." } });
    expect(media.fetched).toEqual([]);
    expect(media.audios).toEqual([]);
  });

  it("fails when the asset scheme refuses the address, and keeps what was playing", async () => {
    await played(outro);
    // What WebKit gives the page when the scheme handler refuses.
    media.fetch = async () => {
      throw new TypeError("Load failed");
    };
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: { reason: "internal", message: "StorLoom could not play this take.", cause: "TypeError: Load failed" },
    });
    expect(media.audios[0]!.playing).toBe(true);
    expect(player.held()).toBe(1);
  });

  it("fails on an answer that is not a success", async () => {
    media.fetch = async () => new Response("", { status: 404 });
    expect(await player.play(intro)).toMatchObject({ ok: false, failure: { cause: "the take was answered with 404" } });
    expect(player.held()).toBe(0);
  });

  it("fails when the element refuses to play, and lets the Blob go", async () => {
    media.refusePlay = "not allowed to play";
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: { reason: "internal", message: "StorLoom could not play this take.", cause: "NotAllowedError: not allowed to play" },
    });
    expect(player.held()).toBe(0);
    expect(media.live.size).toBe(0);
  });

  it("answers cancelled to a play overtaken by a later one", async () => {
    const [first, second] = await Promise.all([player.play(intro), player.play(outro)]);
    expect(first).toMatchObject({ ok: false, failure: { reason: "cancelled" } });
    expect(second.ok && second.value.asset.assetKey).toBe("Narrator_outro");
    expect(player.held()).toBe(1);
    expect(media.live.size).toBe(1);
  });
});

describe("etagRevision", () => {
  it("reads the revision inside the quotes, a weak one's too", () => {
    expect(etagRevision('"1024:1700000000123456789"')).toBe("1024:1700000000123456789");
    expect(etagRevision('W/"12:3"')).toBe("12:3");
    expect(etagRevision("12:3")).toBe("12:3");
    expect(etagRevision(null)).toBeUndefined();
  });
});
