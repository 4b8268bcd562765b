import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "./bridge";
import {
  ARRIVE_MS,
  createTakePlayer,
  FROM_START_S,
  MAX_RESTARTS,
  STALL_MS,
  streamAddress,
  WATCH_MS,
  type PlayingTake,
  type StreamAnswer,
  type TakeAudio,
  type TakePlayer,
} from "./takes";
import { FakeCore } from "../testing/fakeCore";
import { FakeMedia, type FakeAudio } from "../testing/fakeMedia";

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

afterEach(() => {
  player.stop();
  vi.useRealTimers();
  useTransport(undefined);
});

async function played(take = intro, options = {}) {
  const result = await player.play(take, options);
  if (!result.ok) throw new Error(`${result.failure.reason}: ${result.failure.message}`);
  return result.value;
}

const textOf = (audio: TakeAudio) => (audio as FakeAudio).text();
const playingNow = () => media.audios.filter((audio) => audio.playing);
// Every element the player made is silent and let go, and none is left muted.
const nothingPlays = () =>
  expect(media.audios.map((a) => ({ playing: a.playing, src: a.src, muted: a.elementMuted }))).toEqual(
    media.audios.map(() => ({ playing: false, src: "", muted: false })),
  );

describe("playing a take", () => {
  it("asks the core for the address and streams it from the takes' listener", async () => {
    const take = await played(intro, { startMs: 1500, gain: 3 });
    expect(core.called("storloom_audio_stream_url")).toEqual([intro]);
    expect(take.url).toBe(`asset://localhost//projects/novel/${INTRO}`);
    expect(take.asset).toMatchObject({ assetKey: "Narrator_intro", format: "wav", fingerprint: core.takeRevision(INTRO) });
    const audio = media.audios[0]!;
    expect(take.audio).toBe(audio);
    expect(audio.src).toBe(
      `${core.takeServer}/projects/novel/${INTRO}?rev=${encodeURIComponent(core.takeRevision(INTRO))}`,
    );
    expect(audio).toMatchObject({ preload: "auto", currentTime: 1.5, volume: 1, muted: false, playing: true });
    expect(audio.text()).toBe("RIFF intro, first take");
  });

  it("moves to its start mark only once it plays, muted until it is there, and answers then", async () => {
    media.holdPlays = true;
    const pending = player.play(intro, { startMs: 5000 });
    await vi.waitFor(() => expect(media.audios[0]?.plays).toBe(1));
    const audio = media.audios[0]!;
    // Silent, while the page reads its own choice.
    expect(audio).toMatchObject({ elementMuted: true, muted: false, currentTime: 0 });
    let answered = false;
    void pending.then(() => (answered = true));
    await Promise.resolve();
    expect(answered).toBe(false);
    audio.finishPlay();
    const take = await pending;
    expect(take.ok && take.value.audio).toBe(audio);
    // Never a place set on the element before it played: WebKit's would stand still there.
    expect(audio.startPlaces).toEqual([]);
    expect(audio.seeks).toEqual([5]);
    expect(audio).toMatchObject({ elementMuted: false, currentTime: 5, playing: true });
  });

  it("clamps the gain to 0 to 1 and starts at 0 without a start", async () => {
    const take = await played(outro, { gain: -2 });
    expect(take.audio).toMatchObject({ currentTime: 0, volume: 0 });
  });

  it("leaves out the arguments it was not given", async () => {
    await player.play({ string: "a1b2#line.text", locale: "en", asset: "en/Narrator_intro_en.wav" });
    expect(core.called("storloom_audio_stream_url")).toEqual([
      { string: "a1b2#line.text", locale: "en", asset: "en/Narrator_intro_en.wav" },
    ]);
  });

  it("plays one take at a time, and a stale handle stops nothing", async () => {
    const first = await played(intro);
    const second = await played(outro);
    expect(first.audio).toMatchObject({ playing: false, src: "" });
    first.stop();
    expect(playingNow()).toEqual([second.audio]);
    second.stop();
    expect(second.audio).toMatchObject({ playing: false, src: "" });
    expect(playingNow()).toEqual([]);
  });
});

describe("streamAddress", () => {
  const answer = (url: string, fingerprint = "12:345"): StreamAnswer => ({
    asset: { assetKey: "k", durationMs: 0, fingerprint, format: "wav", locale: "en", resolution: "convention" },
    mimeType: "audio/wav",
    url,
  });
  const server = "http://127.0.0.1:5000/abc";
  it.each([
    ["keeps the answer's encoding", "asset://localhost//My%20Story%20%231/a_en.wav", `${server}/My%20Story%20%231/a_en.wav?rev=12%3A345`],
    ["takes one slash or two after the host", "asset://localhost/p/a.ogg", `${server}/p/a.ogg?rev=12%3A345`],
    ["drops a query or fragment of the answer", "asset://localhost//p/a.mp3?x=1#y", `${server}/p/a.mp3?rev=12%3A345`],
    ["refuses another scheme", "https://example.com/a.wav", undefined],
    ["refuses another host", "asset://example/p/a.wav", undefined],
  ])("%s", (_name, url, expected) => {
    expect(streamAddress(server, answer(url))).toBe(expected);
  });
});

describe("never stale", () => {
  it("plays a take changed on disk from a new address; the old one is refused", async () => {
    const first = await played();
    const old = first.audio.src;
    core.putTake(INTRO, "RIFF intro, second take");
    const second = await played();
    expect(second.asset.fingerprint).toBe(core.takeRevision(INTRO));
    expect(second.asset.fingerprint).not.toBe(first.asset.fingerprint);
    expect(second.audio.src).not.toBe(old);
    expect(textOf(second.audio)).toBe("RIFF intro, second take");
    expect(core.serveTake(old).status).toBe(404);
  });

  it("asks again when the take changed between the answer and the play, and plays the new one", async () => {
    media.onceBeforePlay(() => core.putTake(INTRO, "RIFF intro, changed meanwhile"));
    const take = await played();
    expect(core.called("storloom_audio_stream_url")).toHaveLength(2);
    expect(take.asset.fingerprint).toBe(core.takeRevision(INTRO));
    expect(textOf(take.audio)).toBe("RIFF intro, changed meanwhile");
    expect(playingNow()).toEqual([take.audio]);
  });

  it("says so when the take keeps changing, and plays nothing", async () => {
    media.onceBeforePlay(() => core.putTake(INTRO, "RIFF one"));
    media.onceBeforePlay(() => core.putTake(INTRO, "RIFF two"));
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: {
        reason: "unavailable",
        message: "This take is being changed on disk. Play it again in a moment.",
        subsystem: "takes",
        actual: core.takeRevision(INTRO),
      },
    });
    expect(playingNow()).toEqual([]);
    // The next play, with the take at rest, plays it.
    expect(textOf((await played()).audio)).toBe("RIFF two");
  });
});

describe("failures", () => {
  it("tries a failed play once more with a fresh answer", async () => {
    media.failLoads = 1;
    const take = await played();
    expect(core.called("storloom_audio_stream_url")).toHaveLength(2);
    expect(media.audios).toHaveLength(2);
    expect(media.audios[0]).toMatchObject({ playing: false, src: "" });
    expect(playingNow()).toEqual([take.audio]);
  });

  it("reports a play that fails twice with the element's error in its cause", async () => {
    media.failLoads = 2;
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: {
        reason: "internal",
        message: "StorLoom could not play this take.",
        cause: "NotSupportedError: The operation is not supported.; media error 4: the source answered 200",
      },
    });
    expect(playingNow()).toEqual([]);
  });

  it("reports a refused play() as the element said it", async () => {
    media.refusePlay.push("not allowed to play", "still not allowed");
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: { reason: "internal", message: "StorLoom could not play this take.", cause: "NotAllowedError: still not allowed" },
    });
  });

  it("answers the core's refusal unchanged and plays nothing", async () => {
    const result = await player.play({ string: "zz#nothing", locale: "en", name: "Nobody" });
    expect(result).toMatchObject({ ok: false, failure: { reason: "not-found", message: "Nobody has recorded this line yet." } });
    expect(media.audios).toEqual([]);
  });

  it("cannot play without the takes' listener, and keeps what was playing", async () => {
    const playing = await played(outro);
    media.server = undefined;
    const result = await player.play(intro);
    expect(result).toMatchObject({
      ok: false,
      failure: { reason: "internal", message: "StorLoom could not play this take.", cause: "the window has no takes' listener" },
    });
    expect(playingNow()).toEqual([playing.audio]);
  });

  it("answers cancelled to a play overtaken by a later one", async () => {
    const [first, second] = await Promise.all([player.play(intro), player.play(outro)]);
    expect(first).toMatchObject({ ok: false, failure: { reason: "cancelled" } });
    expect(second.ok && second.value.asset.assetKey).toBe("Narrator_outro");
    expect(playingNow()).toHaveLength(1);
  });

  // Both tries fail, and a later play starts while the first asks once more.
  it.each([
    ["could not play it", () => void (media.failLoads = 2)],
    [
      "the take kept changing",
      () => {
        media.onceBeforePlay(() => core.putTake(INTRO, "RIFF one"));
        media.onceBeforePlay(() => core.putTake(INTRO, "RIFF two"));
      },
    ],
  ])("answers cancelled to a play overtaken during its last ask (%s)", async (_name, failBoth) => {
    failBoth();
    let later: Promise<unknown> | undefined;
    core.onceBefore("storloom_audio_stream_url", () => {});
    core.onceBefore("storloom_audio_stream_url", () => {});
    core.onceBefore("storloom_audio_stream_url", () => void (later = player.play(outro)));
    const first = await player.play(intro);
    expect(first).toMatchObject({ ok: false, failure: { reason: "cancelled" } });
    expect(await later).toMatchObject({ ok: true, value: { asset: { assetKey: "Narrator_outro" } } });
    expect(playingNow()).toHaveLength(1);
  });
});

describe("a play ended before it answers", () => {
  // Where a play from a start mark can be ended: while the core answers it, once its element is
  // made (its play() not answered yet), and on its way to its mark (its seek not landed yet).
  // Each arranges the moment before the play and says when it has come.
  const moments: [string, { arrange: () => () => void; reached: () => boolean }][] = [
    [
      "while the core answers",
      {
        arrange: () => core.holdNext("storloom_audio_stream_url"),
        reached: () => core.called("storloom_audio_stream_url").length === 1,
      },
    ],
    [
      "once its element is made",
      { arrange: () => ((media.holdPlays = true), () => undefined), reached: () => media.audios[0]?.plays === 1 },
    ],
    [
      "on its way to its mark",
      { arrange: () => ((media.holdSeeks = true), () => undefined), reached: () => media.audios[0]?.seeking === true },
    ],
  ];
  const startEnded = async ({ arrange, reached }: { arrange: () => () => void; reached: () => boolean }) => {
    const release = arrange();
    const first = player.play(intro, { startMs: 5000 });
    await vi.waitFor(() => expect(reached()).toBe(true));
    media.holdPlays = false;
    media.holdSeeks = false;
    return { first, release };
  };

  it.each(moments)("a stop %s answers stopped, asks nothing more and plays nothing", async (_, moment) => {
    const { first, release } = await startEnded(moment);
    player.stop();
    release();
    expect(await first).toEqual({
      ok: false,
      failure: { reason: "cancelled", message: "This take was stopped before it started playing." },
    });
    expect(core.called("storloom_audio_stream_url")).toHaveLength(1);
    expect(media.audios.length).toBeLessThanOrEqual(1);
    nothingPlays();
    const next = await played(outro, { startMs: 1000 });
    expect(playingNow()).toEqual([next.audio]);
    expect(next.audio).toMatchObject({ currentTime: 1, elementMuted: false });
  });

  it.each(moments)("a later play %s overtakes it, and only the later one plays", async (_, moment) => {
    const { first, release } = await startEnded(moment);
    const later = player.play(outro, { startMs: 1000 });
    release();
    expect(await first).toEqual({
      ok: false,
      failure: { reason: "cancelled", message: "Another take started playing before this one could." },
    });
    const next = await later;
    expect(next.ok && next.value.asset.assetKey).toBe("Narrator_outro");
    expect(playingNow()).toEqual([next.ok && next.value.audio]);
    expect(next.ok && next.value.audio).toMatchObject({ currentTime: 1, elementMuted: false });
    expect(core.called("storloom_audio_stream_url")).toEqual([intro, outro]);
  });
});

describe("the way to a start mark", () => {
  // A try whose element fails on its way to the mark, after it began to play, and what the
  // failure's cause says.
  const failures: [string, (audio: FakeAudio) => void, RegExp][] = [
    [
      "a media error",
      (audio) => {
        audio.error = { code: 3, message: "decoding failed" };
        audio.emit("error");
      },
      /^media error 3: decoding failed$/,
    ],
    ["no landing within the bound", () => vi.advanceTimersByTime(ARRIVE_MS), /did not reach 5 s within/],
  ];
  const cases = failures.flatMap(([how, failTry, cause]) =>
    [1, 2].map((times) => [how, times, failTry, cause] as const),
  );

  it.each(cases)("fails the try on %s, %i time(s) a play", async (_, times, failTry, cause) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    media.holdSeeks = true;
    const pending = player.play(intro, { startMs: 5000 });
    for (let attempt = 0; attempt < times; attempt += 1) {
      await vi.waitFor(() => expect(media.audios[attempt]?.seeking).toBe(true));
      failTry(media.audios[attempt]!);
    }
    if (times === 2) {
      const result = await pending;
      expect(result).toMatchObject({ ok: false, failure: { reason: "internal", message: "StorLoom could not play this take." } });
      expect(!result.ok && result.failure.cause).toMatch(cause);
      expect(media.audios).toHaveLength(2);
      nothingPlays();
      return;
    }
    // The second try, with a fresh answer, lands.
    await vi.waitFor(() => expect(media.audios[1]?.seeking).toBe(true));
    media.audios[1]!.finishSeek();
    const take = await pending;
    expect(take.ok && take.value.audio).toBe(media.audios[1]);
    expect(core.called("storloom_audio_stream_url")).toHaveLength(2);
    expect(playingNow()).toEqual([media.audios[1]]);
    expect(media.audios[1]).toMatchObject({ currentTime: 5, elementMuted: false });
    expect(media.audios[0]).toMatchObject({ playing: false, src: "", elementMuted: false });
  });

  it("answers at the end of a take whose mark lies past it, ended and not muted, no longer looked at", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    media.onceBeforePlay(() => (media.audios.at(-1)!.duration = 60));
    const take = await played(intro, { startMs: 70_000 });
    expect(take.audio).toMatchObject({ currentTime: 60, ended: true, paused: true, elementMuted: false, muted: false });
    expect(vi.getTimerCount()).toBe(0);
    const next = await played(outro);
    expect(playingNow()).toEqual([next.audio]);
  });
});

describe("a take that stands still after its start", () => {
  // A minute's take playing at 2 s, every byte of it held, as WebKit shows one it paused for
  // buffering and never resumed.
  const stuck = (audio: FakeAudio) => {
    Object.assign(audio, { readyState: 3, duration: 60, ranges: [[0, 60]], currentTime: 2 });
  };
  const startStuck = async (change: (audio: FakeAudio) => void = () => undefined) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const take = await played();
    const audio = take.audio as FakeAudio;
    stuck(audio);
    change(audio);
    return { take, audio, address: audio.src };
  };

  // WebKit's element may say it could play on, or only that it has the data where it is.
  it.each([
    ["it says it could play on", 3],
    ["it says it has only its current data", 2],
  ])("is loaded again in the same element, played at once, and moved to its place once it plays, when %s", async (_, readyState) => {
    const { audio, address } = await startStuck((stuckAudio) => Object.assign(stuckAudio, { readyState }));
    const seeks = audio.seeks.length;
    vi.advanceTimersByTime(STALL_MS - WATCH_MS);
    expect(audio.plays).toBe(1);
    vi.advanceTimersByTime(2 * WATCH_MS);
    await vi.waitFor(() => expect(audio.seeks.slice(seeks)).toEqual([2]));
    expect(audio.startPlaces).toEqual([]);
    expect(media.played).toEqual([address, address]);
    expect(media.audios).toHaveLength(1);
    expect(audio).toMatchObject({ src: address, plays: 2, currentTime: 2, elementMuted: false, playing: true });
  });

  it("is loaded again from its start when it stood still in its first moments", async () => {
    const { audio } = await startStuck((stuckAudio) => (stuckAudio.currentTime = FROM_START_S / 10));
    const seeks = audio.seeks.length;
    vi.advanceTimersByTime(STALL_MS + WATCH_MS);
    await vi.waitFor(() => expect(audio.plays).toBe(2));
    expect(audio.seeks).toHaveLength(seeks);
    expect(audio).toMatchObject({ currentTime: 0, elementMuted: false, playing: true });
  });

  it("is helped at most a few times a play", async () => {
    const { audio } = await startStuck();
    for (let round = 0; round < 3 * MAX_RESTARTS; round += 1) {
      vi.advanceTimersByTime(STALL_MS + WATCH_MS);
      await vi.waitFor(() => expect(audio.playing).toBe(true));
      stuck(audio);
    }
    expect(audio.plays).toBe(1 + MAX_RESTARTS);
  });

  // The page stops the take, or pauses it, while it loads again: it stays so, and a paused one
  // goes to its place once the page plays it again.
  it.each([
    ["stopped", (take: PlayingTake) => take.stop()],
    ["paused", (take: PlayingTake) => take.audio.pause()],
  ])("stays %s when the page says so while it loads again", async (how, act) => {
    const { take, audio } = await startStuck();
    media.holdPlays = true;
    vi.advanceTimersByTime(STALL_MS + WATCH_MS);
    await vi.waitFor(() => expect(audio.plays).toBe(2));
    act(take);
    audio.emit("canplay");
    await Promise.resolve();
    expect(audio).toMatchObject({ plays: 2, playing: false });
    if (how === "stopped") {
      expect(audio.src).toBe("");
      return;
    }
    expect(audio.elementMuted).toBe(true);
    const resumed = audio.play();
    audio.finishPlay();
    await resumed;
    expect(audio).toMatchObject({ currentTime: 2, elementMuted: false, playing: true });
    expect(audio.startPlaces).toEqual([]);
  });

  // The page mutes the take, or unmutes it, while it loads again: the page reads its own choice
  // meanwhile, the element stays silent until its place, and then does as the page chose.
  it.each([
    ["mutes", false, true],
    ["unmutes", true, false],
  ])("keeps the page's own choice when it %s the take while it loads again", async (_, before, after) => {
    const { take, audio } = await startStuck();
    take.audio.muted = before;
    const seeks = audio.seeks.length;
    media.holdPlays = true;
    vi.advanceTimersByTime(STALL_MS + WATCH_MS);
    await vi.waitFor(() => expect(audio.plays).toBe(2));
    take.audio.muted = after;
    expect(take.audio.muted).toBe(after);
    expect(audio.elementMuted).toBe(true);
    audio.finishPlay();
    await vi.waitFor(() => expect(audio.seeks.slice(seeks)).toEqual([2]));
    expect(audio).toMatchObject({ elementMuted: after, muted: after, currentTime: 2, playing: true });
  });

  it("is not judged while it loads again, until it plays", async () => {
    const { audio } = await startStuck();
    media.holdPlays = true;
    vi.advanceTimersByTime(STALL_MS + WATCH_MS);
    await vi.waitFor(() => expect(audio.plays).toBe(2));
    // Loading: it has its bytes and has not begun to play yet.
    Object.assign(audio, { readyState: 2, duration: 60, ranges: [[0, 60]] });
    vi.advanceTimersByTime(4 * STALL_MS);
    expect(audio.plays).toBe(2);
    audio.finishPlay();
    await vi.waitFor(() => expect(audio.currentTime).toBe(2));
    expect(audio).toMatchObject({ plays: 2, playing: true, elementMuted: false });
  });

  it("is no longer looked at once it ends", async () => {
    const { audio } = await startStuck();
    expect(vi.getTimerCount()).toBe(1);
    Object.assign(audio, { ended: true, playing: false, currentTime: 60 });
    audio.emit("ended");
    expect(vi.getTimerCount()).toBe(0);
  });

  // Each of these is not stuck: it is left alone however long it stays so.
  const leftAlone: [string, (audio: FakeAudio) => void][] = [
    ["paused", (audio) => audio.pause()],
    ["waiting for bytes it has not fetched", (audio) => Object.assign(audio, { readyState: 2, ranges: [[0, 2]] })],
    ["its bytes not held past its place", (audio) => Object.assign(audio, { ranges: [[0, 2.1]] })],
    ["its bytes held from later on only", (audio) => Object.assign(audio, { ranges: [[10, 60]] })],
    ["seeking", (audio) => Object.assign(audio, { seeking: true })],
    ["at its end", (audio) => Object.assign(audio, { ended: true, currentTime: 60 })],
  ];
  it.each(leftAlone)("is left alone when %s", async (_, change) => {
    const { audio } = await startStuck(change);
    vi.advanceTimersByTime(4 * STALL_MS);
    expect(audio.plays).toBe(1);
  });

  it("is left alone while it moves on, and once stopped", async () => {
    const { take, audio } = await startStuck();
    for (let t = 0; t < 4 * STALL_MS; t += WATCH_MS) {
      audio.currentTime += WATCH_MS / 1000;
      vi.advanceTimersByTime(WATCH_MS);
    }
    expect(audio.plays).toBe(1);
    take.stop();
    stuck(audio);
    audio.playing = true;
    vi.advanceTimersByTime(4 * STALL_MS);
    expect(audio.plays).toBe(1);
  });
});
