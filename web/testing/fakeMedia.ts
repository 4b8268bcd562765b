import type { MediaHost, TakeAudio } from "../platform/takes";
import type { FakeCore } from "./fakeCore";

// The browser as the take player sees it, over a FakeCore's takes' listener: an audio element
// plays only an address the listener answers with 200, and fails as WebKit's does otherwise
// (NotSupportedError, media error 4). A new source empties the element as a real one's load does.
// A place set before the element has anything of its take is only where it will start (no seek);
// set later it is a seek, which lands at once ("seeking", then "seeked"), or when the test says
// (`holdSeeks`). A seek to or past a known duration lands at the end, and the take ends there
// ("seeked", then "pause" and "ended"). `muted` is an accessor of the class, as a real element's
// is of its prototype.

// HTMLMediaElement.HAVE_ENOUGH_DATA.
const HAVE_ENOUGH_DATA = 4;

export class FakeAudio implements TakeAudio {
  private source = "";
  preload = "";
  private position = 0;
  // Every place the element was set to with its take loaded, in order.
  readonly seeks: number[] = [];
  // Every place set while it had nothing of its take yet.
  readonly startPlaces: number[] = [];
  volume = 1;
  private mutedNow = false;
  playing = false;
  error: { code: number; message: string } | null = null;
  seeking = false;
  ended = false;
  // HAVE_NOTHING until a test says otherwise; the element never moves on by itself.
  readyState = 0;
  duration = Number.NaN;
  // [start, end] ranges in seconds.
  ranges: [number, number][] = [];
  get buffered() {
    const ranges = this.ranges;
    return { length: ranges.length, start: (i: number) => ranges[i]![0], end: (i: number) => ranges[i]![1] };
  }
  // How many times the element was told to play.
  plays = 0;
  // The bytes the element was given to play.
  bytes: Uint8Array | undefined;

  private readonly listeners = new Map<string, Set<() => void>>();

  constructor(private readonly media: FakeMedia) {}

  // A play() not answered yet, while the media holds plays: what settles it.
  private pending: { resolve: () => void; reject: (e: unknown) => void } | undefined;

  get src(): string {
    return this.source;
  }
  set src(value: string) {
    this.source = value;
    this.settle(new DOMException("The play() request was interrupted by a new load request.", "AbortError"));
    this.playing = false;
    this.readyState = 0;
    this.position = 0;
    this.ranges = [];
    this.seeking = false;
    this.ended = false;
    this.error = null;
  }

  get muted(): boolean {
    return this.mutedNow;
  }
  set muted(value: boolean) {
    this.mutedNow = value;
  }
  // Whether the element itself is muted, whatever its `muted` reads to the page.
  get elementMuted(): boolean {
    return this.mutedNow;
  }

  get currentTime(): number {
    return this.position;
  }
  set currentTime(value: number) {
    this.position = value;
    if (this.readyState === 0) {
      this.startPlaces.push(value);
      return;
    }
    this.seeks.push(value);
    this.seeking = true;
    this.emit("seeking");
    if (!this.media.holdSeeks) this.finishSeek();
  }

  // Lands the seek under way.
  finishSeek(): void {
    if (!this.seeking) return;
    const end = Number.isFinite(this.duration) && this.position >= this.duration;
    if (end) this.position = this.duration;
    this.seeking = false;
    this.emit("seeked");
    if (!end) return;
    this.ended = true;
    this.playing = false;
    this.emit("pause");
    this.emit("ended");
  }

  addEventListener(type: string, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }

  removeEventListener(type: string, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }

  // Fires `type` at the element's listeners, as the browser would.
  emit(type: string): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }

  async play(): Promise<void> {
    this.plays += 1;
    this.media.played.push(this.src);
    this.media.before.shift()?.();
    const refused = this.media.refusePlay.shift();
    if (refused) throw new DOMException(refused, "NotAllowedError");
    const served = this.media.core.serveTake(this.src);
    if (served.status !== 200 || this.media.failLoads > 0) {
      this.media.failLoads = Math.max(0, this.media.failLoads - 1);
      this.error = { code: 4, message: `the source answered ${served.status}` };
      throw new DOMException("The operation is not supported.", "NotSupportedError");
    }
    this.bytes = served.bytes;
    this.playing = true;
    if (this.media.holdPlays) {
      await new Promise<void>((resolve, reject) => (this.pending = { resolve, reject }));
    }
    this.begun();
  }

  // Answers the play() the media held: the element has enough of its take and plays.
  finishPlay(): void {
    this.settle();
  }

  pause(): void {
    this.playing = false;
    this.settle(new DOMException("The play() request was interrupted by a call to pause().", "AbortError"));
  }

  // Settles a held play(): rejected with `refusal`, or answered.
  private settle(refusal?: DOMException): void {
    const pending = this.pending;
    this.pending = undefined;
    if (!pending) return;
    if (refusal) pending.reject(refusal);
    else pending.resolve();
  }

  private begun(): void {
    this.readyState = Math.max(this.readyState, HAVE_ENOUGH_DATA);
    this.emit("playing");
  }

  get paused(): boolean {
    return !this.playing;
  }

  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }

  load(): void {}

  text(): string | undefined {
    return this.bytes && new TextDecoder().decode(this.bytes);
  }
}

export class FakeMedia implements MediaHost {
  readonly audios: FakeAudio[] = [];
  // Every address an element was asked to play, in order.
  readonly played: string[] = [];
  // The next play()s reject with these texts as NotAllowedError, one each.
  readonly refusePlay: string[] = [];
  // The next this many loads fail as a source that cannot be played, whatever it answers.
  failLoads = 0;
  // When set, each play() is answered only once the test calls finishPlay() on its element, as a
  // real one answers once it has enough of its take; a pause or a new source meanwhile rejects it.
  holdPlays = false;
  // When set, a seek lands only once the test calls finishSeek() on its element.
  holdSeeks = false;
  // Undefined: the window has no takes' listener.
  server: string | undefined;
  readonly before: (() => void)[] = [];

  constructor(readonly core: FakeCore) {
    this.server = core.takeServer;
  }

  // Runs `act` once, just before the next element starts loading its source.
  onceBeforePlay(act: () => void): void {
    this.before.push(act);
  }

  takeServer(): string | undefined {
    return this.server;
  }

  newAudio(): FakeAudio {
    const audio = new FakeAudio(this);
    this.audios.push(audio);
    return audio;
  }
}
