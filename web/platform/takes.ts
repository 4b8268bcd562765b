import { z } from "zod";
import { invoke, withoutUndefined } from "./bridge";
import { fail, ok, type Result } from "../model/result";

// Plays a line's take in the window.
//
// The core answers a take's address as "asset://localhost/<absolute path>", but WebKitGTK hands a
// media element's address to GStreamer, which has no source for that scheme. So the core also
// serves takes over HTTP on 127.0.0.1 (its takes' listener, whose origin and token the page script
// puts on `window.__STORLOOM_TAKE_SERVER__`), and the player turns the answered address into the
// listener's: "<origin>/<token>/<path>?rev=<fingerprint>". The element streams and seeks it
// itself, so a take of any length starts as soon as its first bytes come, and the window holds
// no copy of it.
//
// Never stale: every play asks the core for the address again, and the listener serves a take
// only while its revision is the fingerprint in the address, so a take changed on disk is
// refused rather than played from an old address. A play that fails is tried once more with a
// fresh answer from the core; when the take's fingerprint moved on each time, it is being changed
// on disk and the player says so.
//
// A take played from a place (a start mark, or a take loaded again where it stood) is played from
// its start and moved to that place once it plays, muted until it is there. A place set on a load
// before it plays stands still: WebKit seeks there once it has the take's length, and a play()
// asked while its pipeline prerolls after that seek is put off and then never carried out, so the
// element stands at its place for good, not paused, with every byte held. A seek during play
// leaves the pipeline playing, and lands and plays on. A move that fails (a media error) or has
// not landed within ARRIVE_MS fails the try; the element is left neither muted nor playing.
//
// A stop ends every play that has not answered yet, wherever it is: it answers "cancelled", asks
// the core nothing more and makes no further element. A later play ends it the same way.
//
// A take that has started keeps playing. WebKitGTK copies a playing take into a temporary file
// (GStreamer's on-disk download buffering, which play() turns on whatever the preload) and pauses
// its pipeline while that buffering reports less than all; when the demuxer jumps about in the
// take (to an Ogg's end for its length, past long headers) its last report may come before the
// rest of the bytes, and no report follows once they are all in. The element then stands still
// for good, not paused, with its bytes held past its place, whatever readyState it shows (a seek
// does not wake it). So from the start of a play until the take ends, the player looks at it
// every WATCH_MS, once it is playing where it should: one that stood still that way for STALL_MS
// is loaded again in the same element and played at once, from the place it stood as above, or
// from its start when that was in its first FROM_START_S; at most MAX_RESTARTS times a play. A
// take still waiting for bytes it has not fetched is left alone. A pause by the page meanwhile is
// kept (the element moves to its place once it plays), and so is a mute or unmute: until the
// take is at its place the element's `muted` reads and takes the page's own choice, which the
// element follows from then on.

// How the window names a line's take: its string key, locale, and the asset path or voice-over
// name it may have.
export type TakeRef = { string: string; locale: string; asset?: string; name?: string };

export type TakeAsset = {
  assetKey: string;
  durationMs: number;
  fingerprint: string;
  format: string;
  locale: string;
  resolution: string;
};

export type StreamAnswer = { asset: TakeAsset; mimeType: string; url: string };

// Start in milliseconds and gain (clamped to 0 to 1).
export type PlayOptions = { startMs?: number; gain?: number };

// What the player uses of an audio element; HTMLAudioElement is one.
export interface TakeAudio {
  src: string;
  preload: string;
  currentTime: number;
  volume: number;
  muted: boolean;
  readonly error: { code: number; message: string } | null;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
  readonly paused: boolean;
  readonly seeking: boolean;
  readonly ended: boolean;
  readonly readyState: number;
  readonly duration: number;
  readonly buffered: { readonly length: number; start(index: number): number; end(index: number): number };
  play(): Promise<void>;
  pause(): void;
  removeAttribute(name: string): void;
  load(): void;
}

// What the player needs of the browser; the window's own by default, tests hand in theirs.
export interface MediaHost {
  // "http://127.0.0.1:PORT/TOKEN", where the core serves takes; undefined when it serves none.
  takeServer(): string | undefined;
  newAudio(): TakeAudio;
}

export interface PlayingTake {
  // The answer's description of what is playing.
  asset: TakeAsset;
  // The address the core answered (not the element's source, which is the listener's).
  url: string;
  audio: TakeAudio;
  // Stops this take, when it is still the one playing.
  stop(): void;
}

export interface TakePlayer {
  // Stops what is playing and plays the take from `startMs`. Answers once playback has begun there.
  play(take: TakeRef, options?: PlayOptions): Promise<Result<PlayingTake>>;
  // Stops what is playing, if anything, and ends every play that has not answered yet.
  stop(): void;
}

const streamSchema = z
  .object({
    asset: z
      .object({
        assetKey: z.string(),
        durationMs: z.number(),
        fingerprint: z.string(),
        format: z.string(),
        locale: z.string(),
        resolution: z.string(),
      })
      .passthrough(),
    mimeType: z.string(),
    url: z.string(),
  })
  .passthrough();

const COULD_NOT_PLAY = "StorLoom could not play this take.";
const OVERTAKEN = "Another take started playing before this one could.";
const STOPPED = "This take was stopped before it started playing.";
const KEPT_CHANGING = "This take is being changed on disk. Play it again in a moment.";
const ASSET_PREFIX = "asset://localhost/";

export const WATCH_MS = 250;
export const STALL_MS = 1500;
export const MAX_RESTARTS = 3;
// A take that stood still before this is loaded again from its start.
export const FROM_START_S = 0.25;
// How long a take moving to its place may take to land there.
export const ARRIVE_MS = 10_000;
// How far past its place a standing take must have its bytes (or up to its end) to count as stuck
// rather than waiting for them.
const AHEAD_S = 0.5;

declare global {
  interface Window {
    // The window's take player, for the page's own scripts (it can do nothing the command bridge
    // cannot already).
    __STORLOOM_TAKES__?: TakePlayer;
    // Set by the core's page script: the takes' listener's origin and token.
    __STORLOOM_TAKE_SERVER__?: string | null;
  }
}

function browserHost(): MediaHost {
  return {
    takeServer: () => (typeof window === "undefined" ? undefined : (window.__STORLOOM_TAKE_SERVER__ ?? undefined)),
    newAudio: () => new Audio(),
  };
}

// The listener's address of an answered take: the answer's encoded path below the listener's
// origin and token, with the fingerprint it must still have. Undefined for an address that is
// not the core's "asset:" form.
export function streamAddress(server: string, answer: StreamAnswer): string | undefined {
  if (!answer.url.startsWith(ASSET_PREFIX)) return undefined;
  const path = answer.url.slice(ASSET_PREFIX.length).replace(/^\/+/, "").split(/[?#]/)[0];
  return `${server}/${path}?rev=${encodeURIComponent(answer.asset.fingerprint)}`;
}

function message(e: unknown): string {
  return e instanceof Error || e instanceof DOMException ? `${e.name}: ${e.message}` : String(e);
}

// The element's own error, or "" when it has none.
function mediaError(audio: TakeAudio): string {
  const error = audio.error;
  return error ? `media error ${error.code}${error.message ? `: ${error.message}` : ""}` : "";
}

// What a failed play() says, with the element's own error when it has one.
function playFailure(e: unknown, audio: TakeAudio): string {
  const element = mediaError(audio);
  return element ? `${message(e)}; ${element}` : message(e);
}

// Mutes `audio` until the returned release is called. Meanwhile the element's `muted` reads and
// takes the page's own choice, which the element takes on at the release.
function holdMuted(audio: TakeAudio): () => void {
  let choice = audio.muted;
  audio.muted = true;
  Object.defineProperty(audio, "muted", {
    configurable: true,
    enumerable: true,
    get: () => choice,
    set: (value: boolean) => void (choice = Boolean(value)),
  });
  return () => {
    Reflect.deleteProperty(audio, "muted");
    audio.muted = choice;
  };
}

// Whether the element holds the take from `at` on for AHEAD_S, or to its end.
function heldAhead(audio: TakeAudio, at: number): boolean {
  const until = Number.isFinite(audio.duration) ? Math.min(at + AHEAD_S, audio.duration) : at + AHEAD_S;
  for (let i = 0; i < audio.buffered.length; i += 1) {
    if (audio.buffered.start(i) <= at && audio.buffered.end(i) >= until) return true;
  }
  return false;
}

// A play not answered yet, and the answer it was ended with, once a stop or a later play ends it.
type PendingPlay = { ended?: Result<never> };

export function createTakePlayer(options: { host?: MediaHost } = {}): TakePlayer {
  const host = options.host ?? browserHost();
  let playing: TakeAudio | undefined;
  let watching: ReturnType<typeof setInterval> | undefined;
  // Lets go the wait of the playing take for its place, while it has one.
  let arriving: (() => void) | undefined;
  // The plays not answered yet; a stop or a later play ends each with its answer.
  const pending = new Set<PendingPlay>();

  const endPending = (answer: Result<never>) => {
    for (const play of pending) play.ended ??= answer;
    pending.clear();
  };

  const silence = (audio: TakeAudio) => {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  };

  // Silences the playing take, leaving any play still on its way.
  const letGo = () => {
    const current = playing;
    playing = undefined;
    clearInterval(watching);
    watching = undefined;
    arriving?.();
    if (current) silence(current);
  };

  // Lets `audio` go: the playing take's, or an element no longer the playing one.
  const release = (audio: TakeAudio) => {
    if (playing === audio) letGo();
    else silence(audio);
  };

  // Loads `address` in `audio` and plays it from `at` seconds: from its start, moved to `at` once
  // it plays, and muted until the move has landed. Answers play()'s own promise, and `arrived`,
  // which settles once the element plays where it should: undefined then or when let go, or why it
  // could not get there (a media error, or a move not landed within ARRIVE_MS: then it is paused).
  const begin = (audio: TakeAudio, address: string, at: number) => {
    arriving?.();
    audio.src = address;
    const moving = at > 0;
    const unmute = moving ? holdMuted(audio) : () => undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const arrived = new Promise<string | undefined>((resolve) => {
      const moveThere = () => {
        if (!moving) return done();
        audio.removeEventListener("playing", moveThere);
        audio.addEventListener("seeked", there);
        timer = setTimeout(lost, ARRIVE_MS);
        audio.currentTime = at;
      };
      // There, or let go: no failure (an event's argument is not one).
      const there = () => done();
      const failed = () => done(mediaError(audio) || "a media error");
      const lost = () => {
        audio.pause();
        done(`the take did not reach ${at} s within ${ARRIVE_MS} ms`);
      };
      const done = (failure?: string) => {
        clearTimeout(timer);
        audio.removeEventListener("playing", moveThere);
        audio.removeEventListener("seeked", there);
        audio.removeEventListener("error", failed);
        if (arriving === there) arriving = undefined;
        unmute();
        resolve(failure);
      };
      audio.addEventListener("playing", moveThere);
      audio.addEventListener("error", failed);
      arriving = there;
    });
    return { played: audio.play(), arrived };
  };

  // From the start of a play until its take ends, loads `audio` again at its place when it stands
  // still with its bytes held, once it plays where it should.
  const watch = (audio: TakeAudio, address: string) => {
    let last = audio.currentTime;
    let still = 0;
    let restarts = 0;
    const ended = () => {
      audio.removeEventListener("ended", ended);
      if (playing !== audio) return;
      clearInterval(watching);
      watching = undefined;
    };
    audio.addEventListener("ended", ended);
    watching = setInterval(() => {
      const at = audio.currentTime;
      const standing =
        arriving === undefined &&
        !audio.paused &&
        !audio.seeking &&
        !audio.ended &&
        at === last &&
        heldAhead(audio, at);
      last = at;
      still = standing ? still + WATCH_MS : 0;
      if (still < STALL_MS || restarts >= MAX_RESTARTS) return;
      still = 0;
      restarts += 1;
      // A refusal shows as the element's error, as any failure after the start does.
      begin(audio, address, at >= FROM_START_S ? at : 0).played.catch(() => undefined);
    }, WATCH_MS);
  };

  const ask = (take: TakeRef) =>
    invoke("storloom_audio_stream_url", withoutUndefined(take), streamSchema) as Promise<Result<StreamAnswer>>;

  async function play(take: TakeRef, options: PlayOptions = {}): Promise<Result<PlayingTake>> {
    endPending(fail("cancelled", OVERTAKEN));
    const mine: PendingPlay = {};
    pending.add(mine);
    try {
      return await playOnce(take, options, mine);
    } finally {
      pending.delete(mine);
    }
  }

  // Plays `take` for the play `mine`, which a stop or a later play may end at any await.
  async function playOnce(
    take: TakeRef,
    options: PlayOptions,
    mine: PendingPlay,
  ): Promise<Result<PlayingTake>> {
    const startMs = options.startMs ?? 0;
    const gain = options.gain ?? 1;

    let tried: StreamAnswer | undefined;
    let cause = "";
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const asked = await ask(take);
      if (mine.ended) return mine.ended;
      if (!asked.ok) return asked;
      const answer = asked.value;
      const server = host.takeServer();
      const address = server === undefined ? undefined : streamAddress(server, answer);
      if (address === undefined) {
        return fail("internal", COULD_NOT_PLAY, {
          cause: server === undefined ? "the window has no takes' listener" : `not a take's address: ${answer.url}`,
        });
      }
      letGo();
      const audio = host.newAudio();
      audio.preload = "auto";
      audio.volume = Number.isNaN(gain) ? 1 : Math.min(1, Math.max(0, gain));
      playing = audio;
      watch(audio, address);
      const { played, arrived } = begin(audio, address, Number.isFinite(startMs) ? startMs / 1000 : 0);
      let failure: string | undefined;
      try {
        await played;
        failure = await arrived;
      } catch (e) {
        failure = playFailure(e, audio);
      }
      if (mine.ended) {
        release(audio);
        return mine.ended;
      }
      if (failure !== undefined) {
        cause = failure;
        release(audio);
        tried = answer;
        continue;
      }
      return ok({
        asset: answer.asset,
        url: answer.url,
        audio,
        stop: () => {
          if (playing === audio) letGo();
        },
      });
    }
    // Both tries failed: when the take has moved on once more since the last one, it is being
    // changed on disk; else the element could not play it.
    const last = tried!;
    const now = await ask(take);
    if (mine.ended) return mine.ended;
    if (!now.ok) return now;
    if (now.value.asset.fingerprint !== last.asset.fingerprint) {
      return fail("unavailable", KEPT_CHANGING, {
        subsystem: "takes",
        expected: last.asset.fingerprint,
        actual: now.value.asset.fingerprint,
      });
    }
    return fail("internal", COULD_NOT_PLAY, { cause });
  }

  return {
    play,
    stop: () => {
      endPending(fail("cancelled", STOPPED));
      letGo();
    },
  };
}
