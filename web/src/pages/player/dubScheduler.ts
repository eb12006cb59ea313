// Dubbed segments against the video's clock: where each segment goes when it
// arrives, when its sound starts on the audio clock (up to 1.2 s ahead, from
// an offset when the page is late), which line is current, and whether the
// video's own sound is ducked. Pure scheduling over an audio context the
// caller gives.

export interface DubSource {
  buffer: AudioBuffer | null;
  onended: (() => void) | null;
  connect(to: unknown): unknown;
  start(when: number, offset: number): void;
  stop(): void;
}
/** A gain node's level and its automation on the audio clock. */
export interface LevelParam {
  value: number;
  setValueAtTime(value: number, when: number): unknown;
  setTargetAtTime(target: number, when: number, tau: number): unknown;
  cancelScheduledValues(when: number): unknown;
}
export interface DubGain {
  gain: LevelParam;
  connect(to: unknown): unknown;
}
export interface DubContext {
  readonly currentTime: number;
  readonly state: string;
  readonly destination: unknown;
  resume(): Promise<void>;
  createGain(): DubGain;
  createBuffer(channels: number, length: number, rate: number): AudioBuffer;
  createBufferSource(): DubSource;
  /** The page's video through the context; absent where that cannot be done. */
  createMediaElementSource?(el: HTMLMediaElement): { connect(to: unknown): unknown };
  addEventListener?(type: "statechange", listener: () => void): void;
}

export interface DubSegment {
  gen: number;
  id: string;
  play_at_ms: number;
  duration_ms: number;
  has_audio: boolean;
  pcm?: string | null;
  rate?: number | null;
  text?: string | null;
  source_text?: string | null;
}

export type Placement = "old" | "drop" | "schedule" | "now" | "text";

interface Line {
  id: string;
  start: number;
  end: number;
  text: string;
  sound: AudioBuffer | null;
  node: DubSource | null;
  played: boolean;
}

export interface TickResult {
  ducked: boolean;
  line: { text: string; dubbed: boolean } | null;
}

/** A segment this late (ms after its start) still plays at once. */
export const LATE_PLAY_MS = 250;
/** Sounds are put on the audio clock at most this far (ms) ahead. */
export const LOOKAHEAD_MS = 1200;
/** The video ducks this long (ms) before a sound starts. */
export const DUCK_LEAD_MS = 80;
/** Lines that ended longer ago than this (ms) are let go. */
export const KEEP_MS = 2000;
/**
 * An audio clock that stood still while the picture moved on this far (ms)
 * has stopped. WebKitGTK's often stops for 0.4 to 1.8 s around the first
 * sound it plays while its state stays "running"; sounds put on it then come
 * late by as much, under a ducked video. Outside those stalls the picture
 * seldom moves 150 ms between two of its updates, even on a loaded machine.
 */
export const CLOCK_STALL_MS = 300;
/** The video's own sound while dubbed speech plays: −15 dB. */
export const DUCK_GAIN = 10 ** (-15 / 20);

/** Base64 16-bit little-endian mono samples as floats in [-1, 1). */
export function decodePcm(b64: string): Float32Array {
  let bytes: string;
  try {
    bytes = atob(b64);
  } catch {
    return new Float32Array(0);
  }
  const n = Math.floor(bytes.length / 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    let v = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
    if (v >= 0x8000) v -= 0x10000;
    out[i] = v / 32768;
  }
  return out;
}

/** One 20 ms step of the video's own volume towards its target, inside [0, 1]. */
export function glideVolume(current: number, target: number): number {
  const next = Math.abs(target - current) < 0.002 ? target : current + 0.2 * (target - current);
  return Math.min(1, Math.max(0, next));
}

/**
 * Level changes of the video's own sound smaller than this (dB) are not heard
 * as steps. 1 dB is about the smallest level difference a listener notices
 * between two sounds heard one after the other; inside a fade that moves
 * every 20 ms it is heard as the fade itself. The glide's own steps are
 * larger where it starts (1.6 dB down, 5.7 dB back up), so this only decides
 * how the fade's tail is cut: 19 writes a duck and release instead of 26 at
 * 0.5 dB, none over 1.7 dB.
 */
export const AUDIBLE_STEP_DB = 1;

/**
 * The glide of the video's own volume, and what of it reaches the element.
 * Each write of `video.volume` costs WebKitGTK milliseconds on a busy machine:
 * GStreamer's playsink and then WebKit read the volume back after it, and
 * pulsesink asks the sound server for it each time, waiting for the answer.
 * So the glide moves every tick but the element is given a new
 * value only when it differs from the last one given by an audible step, and
 * always the glide's exact end. What plays therefore never strays from the
 * glide by `AUDIBLE_STEP_DB` or more, and a fade ends exactly at its target.
 */
export class VolumeGlide {
  private value: number;
  private given: number;

  constructor(start = 1) {
    this.value = start;
    this.given = start;
  }

  /** Sets both the glide and the element's value at once (the caller writes it). */
  reset(volume: number): void {
    this.value = volume;
    this.given = volume;
  }

  /** The glide's own value. */
  get current(): number {
    return this.value;
  }

  /** One tick towards `target`: the value to give the element now, or null when nothing audible changed. */
  step(target: number): number | null {
    const next = glideVolume(this.value, target);
    this.value = next;
    if (next === this.given) return null;
    const ends = next === Math.min(1, Math.max(0, target));
    if (!ends && this.given > 0 && Math.abs(20 * Math.log10(next / this.given)) < AUDIBLE_STEP_DB) return null;
    this.given = next;
    return next;
  }
}

export class DubScheduler {
  private ctx: DubContext | null = null;
  private out: DubGain | null = null;
  private lines: Line[] = [];
  private muted = false;
  private gen = 0;
  // The audio clock as last seen, and the picture time when it last moved.
  private clockAt = -1;
  private clockMovedAt = 0;
  private clockStalled = false;

  constructor(
    private readonly makeContext: () => DubContext | null,
    /** Told when a segment's sound starts: its id, the picture ms, how late (ms) it starts. */
    private readonly onStart: (id: string, pictureMs: number, lateMs: number, state: string) => void = () => {},
    /** Told when the audio clock is found standing still (true) and when it moves again, with the picture ms. */
    private readonly onClock: (stalled: boolean, pictureMs: number) => void = () => {},
  ) {}

  /** Places a segment that arrives at picture time `pictureMs`. */
  add(seg: DubSegment, pictureMs: number): Placement {
    if (seg.gen < this.gen) return "old";
    if (seg.gen > this.gen) this.clear(seg.gen);
    const p = seg.play_at_ms;
    const d = seg.duration_ms;
    const u = pictureMs;
    let kind: Placement;
    let start = p;
    if (u < p) kind = "schedule";
    else if (u <= p + LATE_PLAY_MS) {
      kind = "now";
      start = u;
    } else if (u < p + d) kind = "text";
    else return "drop";
    let sound: AudioBuffer | null = null;
    if (kind !== "text" && seg.has_audio && seg.pcm) {
      const samples = decodePcm(seg.pcm);
      const ctx = samples.length ? this.context() : null;
      if (ctx) {
        const rate = seg.rate && seg.rate > 0 ? seg.rate : 24000;
        sound = ctx.createBuffer(1, samples.length, rate);
        sound.getChannelData(0).set(samples);
      }
    }
    const soundMs = sound ? (sound.length / sound.sampleRate) * 1000 : 0;
    const line: Line = {
      id: seg.id,
      start,
      end: Math.max(p + d, start + soundMs),
      text: seg.text || seg.source_text || "",
      sound,
      node: null,
      played: false,
    };
    this.lines.push(line);
    this.lines.sort((a, b) => a.start - b.start);
    return kind;
  }

  /** Stops every sound and drops every line; raises the accepted generation to `gen`. */
  clear(gen?: number): void {
    for (const l of this.lines) this.stopNode(l);
    this.lines = [];
    if (gen !== undefined) this.gen = Math.max(gen, this.gen);
  }

  restart(): void {
    this.clear();
    this.gen = 0;
  }

  /** Every 20 ms: starts what is due, stops what must wait, and answers the current line. */
  tick(t: number, playing: boolean, ended: boolean): TickResult {
    let ducked = false;
    // Sounds go only on a running context. One that does not run (an autoplay
    // policy, a suspended device) would hold them silent and never end them,
    // and the video's own sound would stay ducked under speech nobody hears;
    // their lines wait, and start at the right offset once it runs. The same
    // holds for a clock that stands still while the picture moves on.
    const runs = this.ctx?.state === "running";
    const stalled = this.clockStops(t, playing && runs);
    const running = runs && !stalled;
    for (const l of this.lines) {
      if (!l.sound) continue;
      const soundMs = (l.sound.length / l.sound.sampleRate) * 1000;
      if (l.node) {
        if ((!playing && !ended) || !running) this.stopNode(l);
        else if (t >= l.start - DUCK_LEAD_MS) ducked = true;
        continue;
      }
      if (!playing || l.played || !this.ctx || !running) continue;
      const w = l.start - t;
      if (w > LOOKAHEAD_MS) continue;
      if (t >= l.start + soundMs) {
        l.played = true;
        continue;
      }
      const node = this.ctx.createBufferSource();
      node.buffer = l.sound;
      node.connect(this.out);
      node.onended = () => {
        if (l.node === node) {
          l.node = null;
          l.played = true;
        }
      };
      node.start(this.ctx.currentTime + Math.max(0, w) / 1000, Math.max(0, -w) / 1000);
      l.node = node;
      if (w <= DUCK_LEAD_MS) ducked = true;
      this.onStart(l.id, Math.round(t), Math.round(Math.max(0, -w)), this.ctx.state);
    }
    let line: TickResult["line"] = null;
    for (const l of this.lines) if (l.start <= t && t < l.end) line = { text: l.text, dubbed: !!l.sound };
    if (this.lines.length && this.lines[0].end < t - KEEP_MS)
      this.lines = this.lines.filter((l) => l.node !== null || l.end >= t - KEEP_MS);
    return { ducked, line };
  }

  /** Makes the audio context if needed and resumes it (a user gesture may allow it). */
  wake(): void {
    this.context()
      ?.resume()
      .catch(() => {});
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    if (this.out) this.out.gain.value = muted ? 0 : 1;
  }

  state(): string {
    return this.ctx?.state ?? "none";
  }

  /** The audio context, made now if needed (null where there is none); the video's own sound may go through it. */
  audio(): DubContext | null {
    return this.context();
  }

  /** How many lines are kept (for tests and diagnostics). */
  get size(): number {
    return this.lines.length;
  }

  /** Whether the audio clock has stood still while the picture moved on by CLOCK_STALL_MS. */
  private clockStops(t: number, playing: boolean): boolean {
    const now = this.ctx?.currentTime ?? -1;
    const moved = now !== this.clockAt;
    // Only a moving picture can show that the clock stands still: a pause or
    // a jump back starts the comparison again.
    if (moved || !playing || t < this.clockMovedAt) {
      if (this.clockStalled && moved) this.onClock(false, Math.round(t));
      this.clockStalled = false;
      this.clockAt = now;
      this.clockMovedAt = t;
      return false;
    }
    if (!this.clockStalled && t - this.clockMovedAt >= CLOCK_STALL_MS) {
      this.clockStalled = true;
      this.onClock(true, Math.round(t));
    }
    return this.clockStalled;
  }

  private stopNode(l: Line): void {
    const node = l.node;
    if (!node) return;
    l.node = null;
    node.onended = null;
    try {
      node.stop();
    } catch {
      // Already stopped.
    }
  }

  private context(): DubContext | null {
    if (!this.ctx) {
      const ctx = this.makeContext();
      if (!ctx) return null;
      this.ctx = ctx;
      this.out = ctx.createGain();
      this.out.gain.value = this.muted ? 0 : 1;
      this.out.connect(ctx.destination);
    }
    return this.ctx;
  }
}

/** The page's audio context for the dub, or null where there is none. */
export function browserDubContext(): DubContext | null {
  const Ctor = (globalThis as { AudioContext?: new (o?: unknown) => unknown }).AudioContext;
  return Ctor ? (new Ctor({ latencyHint: "playback" }) as DubContext) : null;
}
