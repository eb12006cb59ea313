// What the badge decides without drawing: its texts, the live pill's activity,
// and the swipe's arithmetic. The page (BadgePage) wires these to the window.
import type { Clock } from "../../lib/clock";
import { languageName } from "../../lib/languages";
import { mapEnginePayload } from "../../lib/engine";

export interface BadgeState {
  appId: string;
  app: string;
  kind: "call" | "media";
  browser: boolean;
  lang: string | null;
  target: string;
  live: boolean;
  paused: boolean;
  started: number | null;
  badge?: unknown;
  voicesVolume: number;
}

export const isBadgeState = (v: unknown): v is BadgeState =>
  !!v &&
  typeof v === "object" &&
  typeof (v as BadgeState).appId === "string" &&
  ((v as BadgeState).kind === "call" || (v as BadgeState).kind === "media") &&
  typeof (v as BadgeState).live === "boolean";

/** Players whose sound the badge calls a video. */
export const BADGE_VIDEO_APPS: readonly string[] = [
  "IINA", "VLC", "QuickTime Player", "TV", "Infuse", "Movist", "Movist Pro", "Plex", "Netflix",
  "VLC media player", "Media Player", "Movies & TV", "Films & TV", "PotPlayer", "MPC-HC", "MPC-BE",
];

export const BANNER_SIZE = { width: 406, height: 92 };
export const MENU_EXTRA_HEIGHT = 84;
export const PILL_SIZE = { width: 380, height: 62 };
export const MENU_CLOSE_MS = 8000;
export const ACTIVITY_TICK_MS = 250;
export const ACTIVITY_HOLD_MS = 1500;
export const VOICE_ACTIVITY_LEVEL = 0.04;

export const SWIPE = {
  dismissPx: 440,
  releasePx: 56,
  releaseVelocity: 450,
  fastVelocity: 1500,
  fadePx: 240,
  leftLimitPx: 10,
  leftScalePx: 40,
  startPx: 5,
  staleMs: 90,
  wheelIdleMs: 140,
  resetMs: 1200,
  spring: { stiffness: 520, damping: 38 },
  tweenFast: 0.14,
  tweenSlow: 0.22,
  ease: [0.4, 0, 1, 1] as [number, number, number, number],
};

/** The key that rebuilds the banner: app, kind, live flag and start. */
export function badgeKey(s: BadgeState): string {
  return [s.appId, s.kind, s.live, s.started ?? ""].join("-");
}

/** The swipe offset for a pointer offset: free to the right, resisted and bounded to the left. */
export function swipeOffset(dx: number): number {
  return dx >= 0 ? dx : -SWIPE.leftLimitPx * Math.tanh(-dx / SWIPE.leftScalePx);
}

export function swipeAlpha(x: number): number {
  return Math.min(1, Math.max(0, 1 - Math.max(0, x) / SWIPE.fadePx));
}

/** Whether a release at offset `x` with velocity `v` (px/s) dismisses. */
export function releaseDismisses(x: number, v: number): boolean {
  return x > SWIPE.releasePx || v > SWIPE.releaseVelocity;
}

export function dismissSeconds(v: number): number {
  return v > SWIPE.fastVelocity ? SWIPE.tweenFast : SWIPE.tweenSlow;
}

export function isVideo(s: Pick<BadgeState, "browser" | "app">): boolean {
  return s.browser || BADGE_VIDEO_APPS.includes(s.app);
}

const two = (n: number) => String(n).padStart(2, "0");
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function elapsed(started: number | null, now: number): string {
  if (started === null) return "0:00";
  const secs = Math.max(0, Math.floor((now - started) / 1000));
  return `${Math.floor(secs / 60)}:${two(secs % 60)}`;
}

export interface BannerTexts {
  title: string;
  subtitle: string;
  action: string;
  actionLine: string;
  always: string | null;
  hide: string;
}

export function bannerTexts(s: BadgeState): BannerTexts {
  const target = languageName(s.target);
  const heard = s.lang ? languageName(s.lang) : null;
  const actionLine = `into ${target}`;
  if (s.kind === "call") {
    const time = s.started !== null ? `started ${clockTime(s.started)}` : "just started";
    return {
      title: s.browser ? `Call in ${s.app}` : `${s.app} call`,
      subtitle: heard ? `In ${heard} · ${time}` : time[0].toUpperCase() + time.slice(1),
      action: "Translate",
      actionLine,
      always: s.browser ? null : `Always translate ${s.app} calls`,
      hide: "Hide for this call",
    };
  }
  return {
    title: `${isVideo(s) ? "Video" : "Audio"} in ${heard ?? "another language"}`,
    subtitle: `Playing in ${s.app}`,
    action: "Translate",
    actionLine,
    always: heard ? `Always translate ${heard}` : null,
    hide: "Hide for this video",
  };
}

export type PillState = "starting" | "listening" | "translating" | "offline";
export const PILL_TEXT: Record<PillState, string> = {
  starting: "Starting",
  listening: "Listening",
  translating: "Translating",
  offline: "No connection",
};

/** The pill's state from the run's engine events: "translating" while speech came in the last 1.5 s. */
export class PillActivity {
  private stored: Exclude<PillState, "translating"> = "starting";
  private last = -Infinity;
  constructor(private readonly clock: Pick<Clock, "now">) {}

  onPayload(payload: unknown): void {
    const e = mapEnginePayload(payload);
    if (!e) return;
    if (e.type === "status") {
      this.stored = e.state === "connecting" ? "starting" : e.state === "reconnecting" ? "offline" : "listening";
    } else if (e.type === "segment" || (e.type === "levels" && (e.voice ?? 0) > VOICE_ACTIVITY_LEVEL)) {
      this.last = this.clock.now();
    }
  }

  shown(): PillState {
    return this.stored === "listening" && this.clock.now() - this.last < ACTIVITY_HOLD_MS ? "translating" : this.stored;
  }
}
