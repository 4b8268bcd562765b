import type { MediaHost, TakeAudio } from "../platform/takes";
import type { FakeCore } from "./fakeCore";

// The browser as the take player sees it, over a FakeCore's takes' listener: an audio element
// plays only an address the listener answers with 200, and fails as WebKit's does otherwise
// (NotSupportedError, media error 4).

export class FakeAudio implements TakeAudio {
  src = "";
  preload = "";
  private position = 0;
  // Every place the element was set to, in order.
  readonly seeks: number[] = [];
  volume = 1;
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

  get currentTime(): number {
    return this.position;
  }
  set currentTime(value: number) {
    this.position = value;
    this.seeks.push(value);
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
  }

  pause(): void {
    this.playing = false;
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
