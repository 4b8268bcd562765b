import type { MediaHost, TakeAudio } from "../platform/takes";
import type { FakeCore } from "./fakeCore";

// The browser as the take player sees it, over a FakeCore's asset scheme: fetches go to the
// core, object URLs are counted, and audio elements play only a live object URL of a Blob.

export class FakeAudio implements TakeAudio {
  src = "";
  preload = "";
  currentTime = 0;
  volume = 1;
  playing = false;
  // What the element was playing: every src it was given, in order.
  readonly sources: string[] = [];

  constructor(private readonly media: FakeMedia) {}

  async play(): Promise<void> {
    this.sources.push(this.src);
    const blob = this.media.live.get(this.src);
    if (!blob) throw new DOMException("The element has no supported sources.", "NotSupportedError");
    if (this.media.refusePlay) throw new DOMException(this.media.refusePlay, "NotAllowedError");
    this.playing = true;
  }

  pause(): void {
    this.playing = false;
  }

  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }

  load(): void {}
}

export class FakeMedia implements MediaHost {
  // Object URLs not yet revoked, and the Blob each stands for.
  readonly live = new Map<string, Blob>();
  readonly revoked: string[] = [];
  readonly fetched: string[] = [];
  readonly audios: FakeAudio[] = [];
  // When set, play() rejects with this text.
  refusePlay: string | undefined;
  private made = 0;
  private readonly before: (() => void)[] = [];

  constructor(private readonly core: FakeCore) {}

  // Runs `act` once, just before the next fetch is answered.
  onceBeforeFetch(act: () => void): void {
    this.before.push(act);
  }

  async fetch(url: string): Promise<Response> {
    this.fetched.push(url);
    this.before.shift()?.();
    return this.core.fetchAsset(url);
  }

  createObjectURL(blob: Blob): string {
    const url = `blob:storloom-app://localhost/${++this.made}`;
    this.live.set(url, blob);
    return url;
  }

  revokeObjectURL(url: string): void {
    this.live.delete(url);
    this.revoked.push(url);
  }

  newAudio(): FakeAudio {
    const audio = new FakeAudio(this);
    this.audios.push(audio);
    return audio;
  }

  // The text of the Blob an object URL stands for.
  async text(url: string): Promise<string | undefined> {
    return this.live.get(url)?.text();
  }
}
