import { z } from "zod";
import { invoke, withoutUndefined } from "./bridge";
import { fail, internalFailure, ok, type Result } from "../model/result";

// Plays a line's take in the window.
//
// The core answers a take's address as "asset://localhost/<absolute path>" and serves it through
// its asset scheme, but WebKitGTK hands a media element's address to GStreamer, which has no
// source for that scheme. So the player fetches the address itself (the asset answer allows this
// page's origin and exposes the take's revision as its ETag), keeps the bytes as a Blob of the
// answer's MIME type and gives the audio element the Blob's object URL, which WebKit plays and
// seeks like any other.
//
// Never stale: every play asks the core for the address again, and the Blob is kept by (address,
// fingerprint), so a take changed on disk has a new fingerprint and is fetched anew. The fetched
// answer's ETag must equal the fingerprint; when the take changed between the core's answer and
// the fetch, the player asks the core and fetches once more. Never growing: a Blob is held only
// while a take made from it is playing, and its object URL is revoked once none is (stopped, or
// replaced by the next take).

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

// Start in milliseconds and gain (clamped to 0 to 1), as the Part's player takes them.
export type PlayOptions = { startMs?: number; gain?: number };

// What the player uses of an audio element; HTMLAudioElement is one.
export interface TakeAudio {
  src: string;
  preload: string;
  currentTime: number;
  volume: number;
  play(): Promise<void>;
  pause(): void;
  removeAttribute(name: string): void;
  load(): void;
}

// What the player needs of the browser; the window's own by default, tests hand in theirs.
export interface MediaHost {
  fetch(url: string, init: RequestInit): Promise<Response>;
  createObjectURL(blob: Blob): string;
  revokeObjectURL(url: string): void;
  newAudio(): TakeAudio;
}

export interface PlayingTake {
  // The answer's description of what is playing.
  asset: TakeAsset;
  // The address the core answered (not the element's source, which is the Blob's object URL).
  url: string;
  audio: TakeAudio;
  // Stops this take (when it is still the one playing) and lets its bytes go.
  stop(): void;
}

export interface TakePlayer {
  // Stops what is playing and plays the take from `startMs`. Answers once playback has begun.
  play(take: TakeRef, options?: PlayOptions): Promise<Result<PlayingTake>>;
  // Stops what is playing, if anything.
  stop(): void;
  // The takes whose bytes are held now (one while a take plays, none after stop).
  held(): number;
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
const KEPT_CHANGING = "This take is being changed on disk. Play it again in a moment.";

function browserHost(): MediaHost {
  return {
    fetch: (url, init) => fetch(url, init),
    createObjectURL: (blob) => URL.createObjectURL(blob),
    revokeObjectURL: (url) => URL.revokeObjectURL(url),
    newAudio: () => new Audio(),
  };
}

// The revision an ETag carries: the text inside its quotes (a weak one's too).
export function etagRevision(etag: string | null): string | undefined {
  if (etag === null) return undefined;
  const match = /^(?:W\/)?"(.*)"$/.exec(etag.trim());
  return match ? match[1] : etag.trim();
}

function message(e: unknown): string {
  return e instanceof Error ? `${e.name}: ${e.message}` : String(e);
}

type Entry = { key: string; objectUrl: string; users: number };

export function createTakePlayer(options: { host?: MediaHost } = {}): TakePlayer {
  const host = options.host ?? browserHost();
  // The Blobs held, by address and fingerprint.
  const entries = new Map<string, Entry>();
  let playing: { entry: Entry; audio: TakeAudio } | undefined;
  // Each play counts up; a play overtaken by a later one lets its take go.
  let plays = 0;

  const keyOf = (answer: StreamAnswer) => `${answer.url}\n${answer.asset.fingerprint}`;

  const release = (entry: Entry) => {
    entry.users -= 1;
    if (entry.users > 0) return;
    entries.delete(entry.key);
    host.revokeObjectURL(entry.objectUrl);
  };

  const silence = (audio: TakeAudio) => {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  };

  const stop = () => {
    const current = playing;
    playing = undefined;
    if (!current) return;
    silence(current.audio);
    release(current.entry);
  };

  const ask = (take: TakeRef) =>
    invoke("storloom_audio_stream_url", withoutUndefined(take), streamSchema) as Promise<Result<StreamAnswer>>;

  // The answer's bytes and the revision they were read at.
  async function fetchTake(answer: StreamAnswer): Promise<Result<{ blob: Blob; revision: string | undefined }>> {
    let response: Response;
    try {
      response = await host.fetch(answer.url, { cache: "no-store" });
    } catch (e) {
      // The asset scheme refuses a file it does not allow, or one it cannot read.
      return fail("internal", COULD_NOT_PLAY, { cause: message(e) });
    }
    if (!response.ok) return fail("internal", COULD_NOT_PLAY, { cause: `the take was answered with ${response.status}` });
    const revision = etagRevision(response.headers.get("ETag"));
    try {
      return ok({ blob: await response.blob(), revision });
    } catch (e) {
      return fail("internal", COULD_NOT_PLAY, { cause: message(e) });
    }
  }

  // The held Blob of the answer's take, counted as used once more; fetched when none is held.
  // When the fetched bytes are of another revision than the answer's, the core is asked again
  // and the take fetched once more.
  async function acquire(take: TakeRef, first: StreamAnswer): Promise<Result<{ entry: Entry; answer: StreamAnswer }>> {
    let answer = first;
    for (let attempt = 0; ; attempt += 1) {
      const key = keyOf(answer);
      const held = entries.get(key);
      if (held) {
        held.users += 1;
        return ok({ entry: held, answer });
      }
      const fetched = await fetchTake(answer);
      if (!fetched.ok) return fetched;
      const { blob, revision } = fetched.value;
      if (revision === answer.asset.fingerprint) {
        const meanwhile = entries.get(key);
        if (meanwhile) {
          meanwhile.users += 1;
          return ok({ entry: meanwhile, answer });
        }
        const typed = blob.type === answer.mimeType ? blob : blob.slice(0, blob.size, answer.mimeType);
        const entry: Entry = { key, objectUrl: host.createObjectURL(typed), users: 1 };
        entries.set(key, entry);
        return ok({ entry, answer });
      }
      if (attempt >= 1) {
        return fail("unavailable", KEPT_CHANGING, {
          subsystem: "takes",
          expected: answer.asset.fingerprint,
          actual: revision ?? "",
        });
      }
      const again = await ask(take);
      if (!again.ok) return again;
      answer = again.value;
    }
  }

  async function play(take: TakeRef, options: PlayOptions = {}): Promise<Result<PlayingTake>> {
    const mine = (plays += 1);
    const overtaken = (): Result<never> =>
      fail("cancelled", "Another take started playing before this one could.");
    const answer = await ask(take);
    if (!answer.ok) return answer;
    if (mine !== plays) return overtaken();
    const acquired = await acquire(take, answer.value);
    if (!acquired.ok) return acquired;
    const { entry } = acquired.value;
    if (mine !== plays) {
      release(entry);
      return overtaken();
    }
    // The next take is held before the last one goes, so playing the same take again keeps its
    // Blob.
    stop();
    const audio = host.newAudio();
    audio.preload = "auto";
    audio.src = entry.objectUrl;
    const startMs = options.startMs ?? 0;
    if (Number.isFinite(startMs) && startMs > 0) audio.currentTime = startMs / 1000;
    const gain = options.gain ?? 1;
    audio.volume = Number.isNaN(gain) ? 1 : Math.min(1, Math.max(0, gain));
    const current = { entry, audio };
    playing = current;
    try {
      await audio.play();
    } catch (e) {
      if (playing === current) stop();
      else silence(audio);
      const cause = message(e);
      return { ok: false, failure: { ...internalFailure(cause), message: COULD_NOT_PLAY } };
    }
    if (playing !== current) return overtaken();
    return ok({
      asset: acquired.value.answer.asset,
      url: acquired.value.answer.url,
      audio,
      stop: () => {
        if (playing === current) stop();
      },
    });
  }

  return { play, stop, held: () => entries.size };
}

declare global {
  interface Window {
    // The window's take player, for the page's own scripts (it can do nothing the command bridge
    // cannot already).
    __STORLOOM_TAKES__?: TakePlayer;
  }
}
