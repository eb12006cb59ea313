// A stand-in audio context and frame loop for the film: a clock moved by the
// test, a resume that runs, never settles or fails, and the record of every
// sound started.
import type { FilmContext, FilmGain, FilmSource } from "../lib/filmAudio";
import type { FilmEnv } from "../lib/IntroFilm";

export type ResumeMode = "run" | "hang" | "fail";

class FakeParam {
  value = 1;
  ramps: { to: number; at: number }[] = [];
  setValueAtTime(v: number) {
    this.value = v;
  }
  linearRampToValueAtTime(to: number, at: number) {
    this.ramps.push({ to, at });
  }
  cancelScheduledValues() {}
}

export interface Started {
  length: number;
  rate: number;
  when: number;
  gain: number;
}

export class FakeFilmContext implements FilmContext {
  currentTime = 0;
  state = "suspended";
  readonly sampleRate = 8000;
  readonly destination = {};
  readonly started: Started[] = [];
  readonly master: FakeParam[] = [];
  closed = false;
  buffersMade = 0;
  /** The files decoded, by their first byte. */
  readonly decoded: number[] = [];
  constructor(public mode: ResumeMode = "run") {}
  resume(): Promise<void> {
    if (this.mode === "hang") return new Promise(() => {});
    if (this.mode === "fail") return Promise.reject(new Error("not allowed"));
    this.state = "running";
    return Promise.resolve();
  }
  close(): Promise<void> {
    this.closed = true;
    this.state = "closed";
    return Promise.resolve();
  }
  createGain(): FilmGain {
    const gain = new FakeParam();
    const node = { gain, connect: (to: unknown) => (to === this.destination ? this.master.push(gain) : undefined) };
    return node;
  }
  createBuffer(_channels: number, length: number, rate: number): AudioBuffer {
    this.buffersMade += 1;
    const data = new Float32Array(length);
    return { length, sampleRate: rate, duration: length / rate, numberOfChannels: 1, getChannelData: () => data } as unknown as AudioBuffer;
  }
  /** A file "decodes" to a buffer of 1000 + its first byte samples; a first byte of 0 is not audio. */
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer> {
    const first = new Uint8Array(data)[0] ?? 0;
    if (first === 0) return Promise.reject(new Error("EncodingError"));
    this.decoded.push(first);
    const length = 1000 + first;
    return Promise.resolve({ length, sampleRate: this.sampleRate, numberOfChannels: 2 } as unknown as AudioBuffer);
  }
  createBufferSource(): FilmSource {
    let gain = 1;
    const src: FilmSource = {
      buffer: null,
      playbackRate: { value: 1 },
      connect: (to: unknown) => {
        gain = (to as { gain: FakeParam }).gain.value;
      },
      start: (when: number) => this.started.push({ length: src.buffer?.length ?? 0, rate: src.playbackRate.value, when, gain }),
    };
    return src;
  }
}

/** No sound has a file: every sound is drawn in the page. */
export const noSoundFiles = (): Promise<ArrayBuffer | null> => Promise.resolve(null);

/** A frame loop the test steps, and a page clock it moves. */
export class FakeFrames {
  private queue: { id: number; fn: () => void }[] = [];
  private next = 1;
  page = 0;
  requested = 0;
  request = (fn: () => void) => {
    this.requested += 1;
    const id = this.next++;
    this.queue.push({ id, fn });
    return id;
  };
  cancel = (id: unknown) => {
    this.queue = this.queue.filter((q) => q.id !== id);
  };
  get pending(): number {
    return this.queue.length;
  }
  /** Runs the frames asked for so far. */
  step(): void {
    const run = this.queue.splice(0);
    for (const q of run) q.fn();
  }
}

export function fakeFilmEnv(o: { reduced?: boolean; contexts?: FakeFilmContext[]; modes?: ResumeMode[] } = {}) {
  const frames = new FakeFrames();
  const contexts = o.contexts ?? [];
  const modes = [...(o.modes ?? ["run"])];
  const env: FilmEnv = {
    reducedMotion: () => !!o.reduced,
    makeContext: () => {
      const c = new FakeFilmContext(modes.shift() ?? "run");
      contexts.push(c);
      return c;
    },
    requestFrame: frames.request,
    cancelFrame: frames.cancel,
    pageNow: () => frames.page,
    fetchSound: noSoundFiles,
  };
  return { env, frames, contexts };
}
