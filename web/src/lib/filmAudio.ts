// The film's sound and its clock. Every sound of the schedule is loaded once
// (the pages' MP3 files; the key click, which has no file, and any file that
// cannot be read or decoded are drawn here instead), then all are scheduled in
// one go on the audio context's clock, and the picture reads `now()` from the
// same clock, so the two stay in step. When the context cannot run, the film
// may still play silently on the page's clock.
import type { Clock } from "./clock";
import { SOUND_SCHEDULE, type SoundName } from "./filmTimeline";
import { sounds } from "./media";

/** The part of the Web Audio API the film uses (a test passes its own). */
export interface FilmContext {
  readonly currentTime: number;
  readonly state: string;
  readonly sampleRate: number;
  readonly destination: unknown;
  resume(): Promise<void>;
  close(): Promise<void>;
  createGain(): FilmGain;
  createBuffer(channels: number, length: number, rate: number): AudioBuffer;
  createBufferSource(): FilmSource;
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
}
export interface FilmGain {
  gain: {
    value: number;
    setValueAtTime(v: number, at: number): unknown;
    linearRampToValueAtTime(v: number, at: number): unknown;
    cancelScheduledValues(at: number): unknown;
  };
  connect(to: unknown): unknown;
}
export interface FilmSource {
  buffer: AudioBuffer | null;
  playbackRate: { value: number };
  connect(to: unknown): unknown;
  start(when: number): void;
}

/** How long `start` waits for the audio clock: a resume may never settle. */
export const AUDIO_START_LIMIT_MS = 3000;
/** The sound starts this long after `start`, so nothing is scheduled in the past. */
export const START_LEAD_S = 0.08;

/** A sound's encoded file, or null when it has none. */
export type SoundFetch = (name: SoundName) => Promise<ArrayBuffer | null>;

/** The pages' own sound files, from the program's assets. */
export const fetchFilmSound: SoundFetch = async (name) => {
  const url = (sounds as Record<string, string>)[name];
  if (!url) return null;
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`${url}: ${answer.status}`);
  return answer.arrayBuffer();
};

export class NeedsClick extends Error {
  constructor() {
    super("needs a click");
  }
}

export class FilmAudio {
  private ctx: FilmContext | null = null;
  private master: FilmGain | null = null;
  private buffers = new Map<SoundName, AudioBuffer>();
  private t0 = 0;
  private silentFrom: number | null = null;
  private closed = false;

  constructor(
    private readonly makeContext: () => FilmContext | null,
    private readonly clock: Clock,
    /** The page's clock in seconds, for a film without sound. */
    private readonly pageNow: () => number = () => performance.now() / 1000,
    private readonly fetchSound: SoundFetch = fetchFilmSound,
  ) {}

  /**
   * Loads every distinct sound of the schedule once, the files side by side;
   * fails only when there is no audio context.
   */
  async load(): Promise<void> {
    const ctx = this.context();
    const missing = [...new Set(SOUND_SCHEDULE.map((s) => s.sound))].filter((name) => !this.buffers.has(name));
    const loaded = await Promise.all(missing.map((name) => this.fromFile(ctx, name)));
    missing.forEach((name, i) => {
      if (!this.buffers.has(name)) this.buffers.set(name, loaded[i] ?? makeSound(ctx, name));
    });
  }

  private async fromFile(ctx: FilmContext, name: SoundName): Promise<AudioBuffer | null> {
    try {
      const data = await this.fetchSound(name);
      return data ? await ctx.decodeAudioData(data) : null;
    } catch {
      return null;
    }
  }

  /**
   * Resumes the context (waiting at most AUDIO_START_LIMIT_MS) and schedules
   * every sound; fails with NeedsClick when the context is not running.
   */
  async start(): Promise<void> {
    const ctx = this.context();
    if (this.buffers.size === 0) await this.load();
    await new Promise<void>((resolve) => {
      const timer = this.clock.setTimeout(resolve, AUDIO_START_LIMIT_MS);
      ctx.resume().then(
        () => {
          this.clock.clearTimeout(timer);
          resolve();
        },
        () => {
          this.clock.clearTimeout(timer);
          resolve();
        },
      );
    });
    if (this.closed || ctx.state !== "running") throw new NeedsClick();
    this.silentFrom = null;
    this.t0 = ctx.currentTime + START_LEAD_S;
    const master = this.master!;
    master.gain.cancelScheduledValues(0);
    master.gain.setValueAtTime(1, ctx.currentTime);
    for (const s of SOUND_SCHEDULE) {
      const gain = ctx.createGain();
      gain.gain.value = s.gain;
      gain.connect(master);
      const src = ctx.createBufferSource();
      src.buffer = this.buffers.get(s.sound) ?? null;
      src.playbackRate.value = s.rate;
      src.connect(gain);
      src.start(this.t0 + s.at);
    }
  }

  /** Plays without sound: the clock is the page's from now on. */
  startSilent(): void {
    this.silentFrom = this.pageNow();
  }

  /** Film time in seconds. */
  now(): number {
    if (this.silentFrom !== null) return this.pageNow() - this.silentFrom;
    return this.ctx ? this.ctx.currentTime - this.t0 : 0;
  }

  fadeOut(secs: number): void {
    if (!this.ctx || !this.master || this.silentFrom !== null) return;
    const at = this.ctx.currentTime;
    const g = this.master.gain;
    g.cancelScheduledValues(at);
    g.setValueAtTime(g.value, at);
    g.linearRampToValueAtTime(0, at + secs);
  }

  close(): void {
    this.closed = true;
    const ctx = this.ctx;
    this.ctx = null;
    ctx?.close().catch(() => {});
  }

  private context(): FilmContext {
    if (this.closed) throw new Error("closed");
    if (!this.ctx) {
      const ctx = this.makeContext();
      if (!ctx) throw new Error("no audio");
      this.ctx = ctx;
      this.master = ctx.createGain();
      this.master.connect(ctx.destination);
    }
    return this.ctx;
  }
}

/** The page's own audio context, or null where there is none. */
export function browserFilmContext(): FilmContext | null {
  const Ctor = (globalThis as { AudioContext?: new () => unknown }).AudioContext;
  return Ctor ? (new Ctor() as FilmContext) : null;
}

// ---- the sounds drawn in the page ----

/** Seconds each sound lasts (as long as its file). */
export const SOUND_SECONDS: Record<SoundName, number> = {
  startup: 10.6,
  ding: 1.7,
  confirm: 2.1,
  message: 1.2,
  click: 0.36,
  typing: 1.4,
  achievement: 0.86,
  key: 0.19,
};

function noiseSource(seed: number): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2147483648 - 1;
  };
}

/** Bell-like partials with an exponential decay. */
function bell(t: number, freqs: readonly number[], decay: number, attack = 0.004): number {
  const env = Math.min(1, t / attack) * Math.exp(-decay * t);
  let v = 0;
  freqs.forEach((f, i) => (v += Math.sin(2 * Math.PI * f * t) / (i + 1)));
  return (v * env) / freqs.length;
}

/** Draws one sound into a mono buffer at the context's rate. */
export function makeSound(ctx: FilmContext, name: SoundName): AudioBuffer {
  const rate = ctx.sampleRate || 48000;
  const n = Math.max(1, Math.round(SOUND_SECONDS[name] * rate));
  const buffer = ctx.createBuffer(1, n, rate);
  const out = buffer.getChannelData(0);
  const rnd = noiseSource(name.length * 7919 + n);
  let low = 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    let v = 0;
    switch (name) {
      case "startup": {
        // A slow swell over a major chord that fades out.
        const env = Math.min(1, t / 2.5) * Math.min(1, (SOUND_SECONDS.startup - t) / 4);
        for (const [k, f] of [220, 277.18, 329.63, 440, 554.37].entries())
          v += Math.sin(2 * Math.PI * f * t + k) * (0.5 + 0.5 * Math.sin(2 * Math.PI * (0.2 + 0.05 * k) * t));
        v *= 0.09 * env;
        break;
      }
      case "ding":
        v = 0.5 * bell(t, [1318.5, 2637, 3955.5], 3.2);
        break;
      case "confirm":
        v = 0.45 * (bell(t, [659.25, 1318.5], 3) + (t > 0.12 ? bell(t - 0.12, [987.77, 1975.5], 2.6) : 0));
        break;
      case "message":
        v = 0.45 * (bell(t, [880, 1760], 6) + (t > 0.09 ? bell(t - 0.09, [1174.7, 2349.3], 5) : 0));
        break;
      case "achievement":
        for (const [k, f] of [523.25, 659.25, 783.99].entries()) if (t > k * 0.08) v += bell(t - k * 0.08, [f, 2 * f], 5);
        v *= 0.35;
        break;
      case "click":
      case "key": {
        // A short filtered noise burst with a knock under it.
        low += 0.35 * (rnd() - low);
        const decay = name === "key" ? 38 : 28;
        v = (0.6 * low + 0.25 * Math.sin(2 * Math.PI * 180 * t)) * Math.exp(-decay * t);
        break;
      }
      case "typing": {
        // Key strikes every 90 ms with a little jitter in loudness.
        const k = Math.floor(t / 0.09);
        const local = t - k * 0.09;
        low += 0.35 * (rnd() - low);
        v = 0.5 * low * Math.exp(-45 * local) * (0.7 + 0.3 * Math.abs(Math.sin(k * 12.9898)));
        break;
      }
    }
    out[i] = Math.max(-1, Math.min(1, v));
  }
  return buffer;
}
