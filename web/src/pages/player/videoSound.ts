// The video's own sound level (full, ducked under dubbed speech, muted) and
// how it reaches what is heard. Two routes:
// - "gain": the element's sound runs through the page's audio context, a gain
//   node into the speakers. Each fade is put on the audio clock once, when its
//   target changes, and the 20 ms tick writes nothing to the element.
// - "element": the element's own volume, stepped by the tick (VolumeGlide).
//   Each write costs WebKitGTK milliseconds, so this is the fallback, used
//   while the audio context does not run (autoplay policy, no sound server,
//   no Web Audio) or the element cannot be routed.
// The element route is the player's: the page takes the gain route only when
// asked for it (gainRouteAsked, see the player page's routeSound). Once asked,
// the route moves from "element" to "gain" once, as soon as the context runs,
// and never back: an element that feeds an audio context is heard only
// through it.
import { VolumeGlide, type DubContext, type LevelParam } from "./dubScheduler";

/** The tick's glide, 20 % of the way per 20 ms step, as the time constant (s) of an exponential approach. */
export const GLIDE_TAU_S = 0.02 / Math.log(1 / 0.8);
/** The glide jumps to its target once this close. */
export const SNAP = 0.002;

/** What the gain route needs of the page's audio context. */
export type SoundContext = Pick<DubContext, "currentTime" | "state" | "destination" | "createGain" | "createMediaElementSource">;

export type SoundRoute = "element" | "gain";

/**
 * Whether the page is asked for the gain route: `window.__omviVideoSoundRoute`
 * set to "gain" (by a test or a measurement) before the page routes.
 */
export function gainRouteAsked(): boolean {
  return (globalThis as { __omviVideoSoundRoute?: unknown }).__omviVideoSoundRoute === "gain";
}

/**
 * A fade of the exponential glide: from `from` at `at` (s) towards `to`,
 * reaching it exactly once within SNAP.
 */
export interface Fade {
  from: number;
  to: number;
  at: number;
}

/** The level of `fade` at time `t` (s), as the tick's glide would have it. */
export function fadeLevel(fade: Fade, t: number): number {
  if (t >= fadeEnd(fade)) return fade.to;
  if (t <= fade.at) return fade.from;
  return fade.to + (fade.from - fade.to) * Math.exp(-(t - fade.at) / GLIDE_TAU_S);
}

/** When (s) `fade` lands on its target. */
export function fadeEnd(fade: Fade): number {
  const gap = Math.abs(fade.from - fade.to);
  return gap < SNAP ? fade.at : fade.at + GLIDE_TAU_S * Math.log(gap / SNAP);
}

const clamp = (v: number) => Math.min(1, Math.max(0, v));

export class VideoSound {
  private routeNow: SoundRoute = "element";
  private readonly glide = new VolumeGlide(1);
  private param: LevelParam | null = null;
  private ctx: SoundContext | null = null;
  private fade: Fade = { from: 1, to: 1, at: 0 };

  constructor(
    private readonly video: HTMLMediaElement,
    /** Told once when the route changes, and why routing failed. */
    private readonly note: (line: string) => void = () => {},
  ) {}

  get route(): SoundRoute {
    return this.routeNow;
  }

  /** The level the video's sound has now (the gain route's curve, or the glide). */
  get level(): number {
    return this.ctx && this.routeNow === "gain" ? fadeLevel(this.fade, this.ctx.currentTime) : this.glide.current;
  }

  /**
   * Routes the element's sound through `ctx` when it runs and the element can
   * be routed; true when the gain route is in use after the call. Once routed,
   * later calls change nothing.
   */
  attach(ctx: SoundContext | null): boolean {
    if (this.routeNow === "gain") return true;
    if (!ctx || ctx.state !== "running" || typeof ctx.createMediaElementSource !== "function") return false;
    const level = this.glide.current;
    // The element plays at full volume from here on: its volume is no longer
    // what sets the level, and WebKit stalls the picture on volume writes to
    // a routed element. Written before routing, while that is still harmless.
    if (this.video.volume !== 1) this.video.volume = 1;
    let source: { connect(to: unknown): unknown };
    try {
      source = ctx.createMediaElementSource(this.video);
    } catch (e) {
      if (this.video.volume !== this.glide.current) this.video.volume = this.glide.current;
      this.note(`video sound stays on the element: ${(e as { name?: string } | null)?.name ?? "unknown"}`);
      return false;
    }
    const gain = ctx.createGain();
    gain.gain.value = level;
    source.connect(gain);
    gain.connect(ctx.destination);
    this.ctx = ctx;
    this.param = gain.gain;
    this.fade = { from: level, to: level, at: ctx.currentTime };
    this.routeNow = "gain";
    this.note("video sound through the audio context");
    return true;
  }

  /** Sets the level at once, for a new video (not playing yet). */
  reset(level: number): void {
    const v = clamp(level);
    this.glide.reset(v);
    if (this.routeNow === "gain" && this.ctx && this.param) {
      const now = this.ctx.currentTime;
      this.param.cancelScheduledValues(now);
      this.param.setValueAtTime(v, now);
      this.fade = { from: v, to: v, at: now };
    } else if (this.video.volume !== v) this.video.volume = v;
  }

  /**
   * Every tick: moves the sound towards `target`. The gain route schedules a
   * fade only when the target changes; the element route steps the glide and
   * writes audible steps.
   */
  follow(target: number): void {
    const to = clamp(target);
    if (this.routeNow === "gain" && this.ctx && this.param) {
      if (to === this.fade.to) return;
      const now = this.ctx.currentTime;
      const from = fadeLevel(this.fade, now);
      this.fade = { from, to, at: now };
      const p = this.param;
      p.cancelScheduledValues(now);
      p.setValueAtTime(from, now);
      p.setTargetAtTime(to, now, GLIDE_TAU_S);
      p.setValueAtTime(to, fadeEnd(this.fade));
      return;
    }
    const given = this.glide.step(to);
    if (given !== null) this.video.volume = given;
  }
}
