// The player window: plays a local video, tells the dubbing job where the
// picture is, holds the video while the dub is not ready, lays the dubbed
// speech over it on the audio clock and lowers the video's own sound while it
// speaks (on the element's volume; see VideoSound and routeSound). The core
// opens the window and runs the job; the job's messages arrive on a channel
// made for each start.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Pause, Play, Captions, X } from "../../lib/icons";
import { bridge, errorText, type OmviBridge } from "../../lib/bridge";
import { systemClock, type Clock } from "../../lib/clock";
import { LanguagePicker } from "../../lib/LanguagePicker";
import { SETTINGS_KEY } from "../../lib/settings";
import { browserDubContext, DubScheduler, DUCK_GAIN, type DubContext, type DubSegment } from "./dubScheduler";
import { gainRouteAsked, VideoSound, type SoundRoute } from "./videoSound";
import "./player.css";

export interface PlayerMedia {
  path: string;
  name: string;
  muted?: boolean;
  script?: string | null;
}

export type DubPhase = "connecting" | "preparing" | "live" | "reconnecting" | "finishing" | "done" | "idle" | "off" | "unavailable";
export interface DubStatus {
  phase: DubPhase;
  hold: boolean;
  gen: number;
  delay_ms: number;
  lead_ms: number;
  message: string | null;
  retry: boolean;
}
export interface Notice {
  text: string;
  action: "retry" | "signin" | null;
}

const ACTIVE: readonly string[] = ["connecting", "preparing", "live", "reconnecting"];
export const TICK_MS = 20;
export const REPORT_MS = 250;
export const HIDE_MS = 2600;
export const SEEK_SETTLE_MS = 350;
export const JUMP_S = 5;
/** A jump ahead stops this far (s) before the end: a seek to the end itself ends the video. */
export const END_MARGIN_S = 0.5;
/** How long a playing video may stand still before the page starts it again. */
export const STALL_MS = 1500;
/** WebKit skips a seek to the time the video is at: the restart seeks this far on. */
export const STALL_NUDGE_S = 0.001;
/** How long a playing video may wait for data that never comes before the page loads it again. */
export const STALL_WAIT_MS = 6000;
/**
 * A video whose time moved on this recently (ms, the page's clock) plays,
 * whatever ready state it reports. WebKitGTK moves a playing video's time on,
 * and plays its sound, while it still reports too little data to play (ready
 * state 2), for seconds on a busy machine; the dubbed line follows the
 * picture then. Its picture time seldom stands 150 ms between two updates
 * while it plays, even on a loaded machine (see CLOCK_STALL_MS).
 */
export const MOVED_MS = 300;

/** Whole seconds as m:ss, or h:mm:ss from an hour on. */
export function formatTime(secs: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(secs) ? secs : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** The waiting panel's line for a status. */
export function waitLine(st: DubStatus): string {
  if (st.phase === "preparing") return `The video starts in ${Math.max(1, Math.ceil((st.delay_ms - st.lead_ms) / 1000))} s`;
  if (st.phase === "reconnecting") return "The connection to the dubbing service dropped";
  return "Connecting to the dubbing service";
}

/** How much of the ring is drawn: the lead gathered while preparing, else a spinning quarter. */
export function ringFill(st: DubStatus): number {
  if (st.phase !== "preparing") return 0.25;
  return st.delay_ms > 0 ? Math.min(1, st.lead_ms / st.delay_ms) : 0;
}

/** The notice for a status "unavailable", or none. */
export function statusNotice(st: DubStatus): Notice | null {
  if (st.phase !== "unavailable" || !st.message) return null;
  return { text: st.message, action: st.message.startsWith("Sign in") ? "signin" : st.retry ? "retry" : null };
}

export interface ScriptItem {
  action: string;
  at: number;
}
/** "pause@2,seek:10@3" as actions and seconds; malformed items are left out. */
export function parseScript(text: string): ScriptItem[] {
  const out: ScriptItem[] = [];
  for (const raw of text.split(",")) {
    const item = raw.trim();
    const at = item.lastIndexOf("@");
    if (at <= 0) continue;
    const secs = Number(item.slice(at + 1));
    if (!Number.isFinite(secs) || secs < 0) continue;
    out.push({ action: item.slice(0, at), at: secs });
  }
  return out;
}

function storedSetting(key: "yourLang" | "translationUrl"): string | null {
  try {
    const raw = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "null") as Record<string, unknown> | null;
    const v = raw?.[key];
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest("input[type=text], input[type=search], textarea, [contenteditable]");
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const isMedia = (v: unknown): v is PlayerMedia => isObject(v) && typeof v.path === "string" && typeof v.name === "string";

export type Preview = "waiting" | "live" | "notice";

export interface PlayerPageProps {
  host?: OmviBridge | null;
  clock?: Clock;
  makeContext?: () => DubContext | null;
  /** Outside the program: a still state to look at. */
  preview?: Preview | null;
}

export function PlayerPage(props: PlayerPageProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const clock = props.clock ?? systemClock;
  const note = (line: string) => {
    host?.invoke("dub_note", { line }).catch(() => {});
  };
  const sched = new DubScheduler(
    props.makeContext ?? browserDubContext,
    (id, ms, late, state) => note(`${id} sounds at picture ${ms}${late > 0 ? `, ${late} ms in` : ""} (audio ${state})`),
    (stalled, ms) => note(stalled ? `audio clock stands still at picture ${ms}: dubbed sound waits` : `audio clock moves again at picture ${ms}`),
  );

  const [media, setMedia] = createSignal<PlayerMedia | null>(null);
  const [status, setStatus] = createSignal<DubStatus | null>(null);
  const [dubOn, setDubOn] = createSignal(true);
  const [lang, setLang] = createSignal(storedSetting("yourLang") ?? "en");
  const [subsOn, setSubsOn] = createSignal(false);
  const [notice, setNotice] = createSignal<Notice | null>(null);
  const [subtitle, setSubtitle] = createSignal<string | null>(null);
  const [disp, setDisp] = createSignal({ pos: 0, dur: 0, wants: true, held: false });
  const [hidden, setHidden] = createSignal(false);
  const [soundRoute, setSoundRoute] = createSignal<SoundRoute>("element");

  let video: HTMLVideoElement | undefined;
  let wants = true;
  let held = false;
  let scrubbing = false;
  let fitted: string | null = null;
  let volFactor = 1;
  // The video's own sound level; made with the element.
  let sound: VideoSound | null = null;
  let watched: DubContext | null = null;
  let starts = 0;
  let busy = false;
  let lastReport = -Infinity;
  let lastActivity = clock.now();
  let settleTimer: unknown = null;
  let tickTimer: unknown = null;
  let scriptTimers: unknown[] = [];
  let alive = true;
  // Where the playing picture last moved, and when (the page's clock).
  let stillAt = -1;
  let stillSince = 0;
  // Restarts since it last moved: each waits twice as long as the one before,
  // so that a merely slow machine is not kept busy seeking.
  let restarts = 0;
  // The same for loading it again, counted apart: seeks on do not help a
  // video waiting for data, so they do not put its first load off.
  let reloads = 0;
  // Where a video loaded again by a restart should be, until it plays there.
  let reloadAt: number | null = null;
  // The picture time the last tick saw and when (the page's clock), and when
  // the time last moved on as a playing video's does.
  let seenMs: number | null = null;
  let seenAt = 0;
  let movedAt = -Infinity;

  const ms = () => Math.round((video?.currentTime ?? 0) * 1000);
  const active = () => {
    const s = status();
    return dubOn() && !!s && ACTIVE.includes(s.phase);
  };
  const waitingShown = () => {
    const s = status();
    return dubOn() && !!s && s.hold && disp().wants && s.phase !== "unavailable";
  };
  const activity = () => {
    lastActivity = clock.now();
    setHidden(false);
  };

  const update = () => {
    if (!video) return;
    const d = disp();
    if (d.wants !== wants || d.held !== held) activity();
    setDisp({ pos: video.currentTime, dur: Number.isFinite(video.duration) ? video.duration : 0, wants, held });
  };
  // Whether the picture moves: playing with enough data, or its time moved on
  // lately (MOVED_MS). A jump ahead (a seek landing) is no moving on: it is
  // further than the time that passed.
  const see = (v: HTMLVideoElement, now: number) => {
    const t = v.currentTime * 1000;
    if (seenMs !== null && !v.paused && !v.seeking && t > seenMs && t - seenMs <= now - seenAt + MOVED_MS) movedAt = now;
    seenMs = t;
    seenAt = now;
  };
  const moving = (v: HTMLVideoElement) =>
    !v.paused && !v.seeking && !v.ended && (v.readyState >= 3 || clock.now() - movedAt <= MOVED_MS);
  const report = () => {
    if (!host || !video || scrubbing) return;
    lastReport = clock.now();
    const v = video;
    host
      .invoke("dub_picture", {
        positionMs: ms(),
        moving: moving(v),
        wants: wants && !v.ended,
      })
      .catch(() => {});
  };
  // The video's sound stays on the element's volume unless the page is asked
  // for the gain route (gainRouteAsked, read here each time the page would
  // route). Through the audio context's gain node, WebKitGTK plays the video's
  // sound ahead of its picture, by 26 to 352 ms and by a different amount in
  // each playback session (the player's page benchmark, beeps heard at a sink
  // against the presented frames); on the element's volume it holds steady,
  // 17 to 21 ms ahead. A viewer sees the varying lead as lips out of sync.
  // Once asked: the gain route as soon as the context runs, the element's
  // volume until then (or where it never does).
  const routeSound = () => {
    if (!video || !alive) return;
    sound ??= new VideoSound(video, note);
    if (!gainRouteAsked()) return;
    const ctx = sched.audio();
    if (sound.attach(ctx)) setSoundRoute("gain");
    if (!ctx?.addEventListener || ctx === watched) return;
    watched = ctx;
    ctx.addEventListener("statechange", () => {
      if (!alive) return;
      if (sound?.route !== "gain") routeSound();
      // A routed video is heard only through the context: ask it to run again.
      else if (ctx.state === "suspended" || ctx.state === "interrupted") sched.wake();
    });
  };

  const play = () => {
    if (!video) return;
    sched.wake();
    routeSound();
    const v = video;
    Promise.resolve(v.play()).catch((e: unknown) => {
      const name = (e as { name?: string } | null)?.name ?? "unknown";
      // A pause (the dub's hold) or a new load (a restart) before it started:
      // the viewer still wants it to play.
      if (name === "AbortError") {
        note(`play interrupted: ${name}`);
        return;
      }
      note(`play refused: ${name}`);
      wants = false;
      held = false;
      update();
      report();
    });
  };
  const hold = (on: boolean) => {
    if (!video) return;
    if (on) {
      if (video.paused) {
        if (wants && !video.ended) held = true;
      } else {
        held = true;
        video.pause();
      }
    } else if (held) {
      held = false;
      if (wants) play();
    }
    update();
    report();
  };

  // WebKitGTK's GStreamer player can stand still after a seek, most often
  // when a play follows the seek closely or the machine is busy. The element
  // says it plays (not paused nor seeking, "playing" fired) and the viewer
  // sees a frozen picture under a Pause button, in two ways:
  // - with enough data, its time never moves again: another seek starts it
  //   (loading it again does too, but WebKit then sometimes reads a length
  //   far too short), so the page seeks on;
  // - waiting for data that never comes, though the whole file was read long
  //   ago (the file server sees no further request): a seek does not help,
  //   only loading the video again, at the position it stood at.
  // Each further restart waits twice as long, so that a merely slow machine
  // is not kept busy.
  const restartIfStill = (v: HTMLVideoElement, now: number) => {
    const playing = wants && !held && !v.paused && !v.seeking && !v.ended;
    const enough = v.readyState >= 3;
    // Still loading its head (nothing shown yet) is not standing still.
    const still = playing && v.readyState >= 2 && v.currentTime === stillAt;
    if (!still) {
      // It moved, or the viewer or the dub stopped it: the next restart is a
      // first one again. (A video loading again after a restart is neither.)
      const moved = playing && Math.abs(v.currentTime - stillAt) > STALL_NUDGE_S * 1.5;
      if (moved || !wants || held || v.ended) restarts = reloads = 0;
      stillAt = v.currentTime;
      stillSince = now;
      return;
    }
    const limit = enough ? STALL_MS * 2 ** Math.min(restarts, 4) : STALL_WAIT_MS * 2 ** Math.min(reloads, 4);
    if (now - stillSince < limit) return;
    const waited = Math.round(now - stillSince);
    stillSince = now;
    if (enough) {
      restarts += 1;
      note(`stood still at ${ms()} for ${waited} ms while playing: seeking on`);
      stillAt = v.currentTime + STALL_NUDGE_S;
      v.currentTime = v.currentTime + STALL_NUDGE_S;
      return;
    }
    reloads += 1;
    note(`stood still at ${ms()} for ${waited} ms waiting for data: loading it again`);
    const at = v.currentTime;
    v.load();
    // Given before the head is read, this is where it starts (no seek once
    // it plays, which WebKit handles worse); WebKit sometimes forgets it, so
    // it is checked again once the video has its length and plays.
    v.currentTime = at;
    stillAt = at;
    reloadAt = at;
    play();
  };
  const backToReloadPosition = () => {
    const v = video;
    if (!v || reloadAt === null || !Number.isFinite(v.duration) || v.duration <= reloadAt) return;
    const at = reloadAt;
    reloadAt = null;
    if (Math.abs(v.currentTime - at) < 0.25) return;
    note(`loaded again at ${Math.round(v.currentTime * 1000)}, not ${Math.round(at * 1000)}: seeking there`);
    stillAt = at;
    v.currentTime = at;
  };

  const tick = () => {
    if (!video) return;
    const v = video;
    const t = v.currentTime * 1000;
    see(v, clock.now());
    const playing = moving(v) && dubOn();
    restartIfStill(v, clock.now());
    const r = sched.tick(t, playing, v.ended);
    const target = (r.ducked && dubOn() ? DUCK_GAIN : 1) * volFactor;
    sound?.follow(target);
    setSubtitle(r.line && (!r.line.dubbed || subsOn()) ? r.line.text : null);
    const now = clock.now();
    if (now - lastReport >= REPORT_MS) {
      update();
      report();
    }
    if (!hidden() && wants && !held && !waitingShown() && now - lastActivity >= HIDE_MS) setHidden(true);
  };
  const loop = () => {
    tickTimer = null;
    if (!alive) return;
    tick();
    tickTimer = clock.setTimeout(loop, TICK_MS);
  };

  const onMessage = (m: unknown) => {
    if (!isObject(m)) return;
    switch (m.type) {
      case "status": {
        const s = m as unknown as DubStatus;
        setStatus(s);
        hold(!!s.hold && dubOn());
        const n = statusNotice(s);
        if (n) setNotice(n);
        return;
      }
      case "stopped":
        sched.clear();
        setDubOn(false);
        setStatus(null);
        hold(false);
        return;
      case "segment": {
        const seg = m as unknown as DubSegment;
        const at = ms();
        const kind = sched.add(seg, at);
        note(`${seg.id} ${kind}: picture ${at}, play_at ${seg.play_at_ms}, window ${seg.duration_ms} ms, audio ${seg.has_audio}`);
        return;
      }
      default:
        return;
    }
  };

  const startDub = async (m: PlayerMedia, language: string) => {
    sched.restart();
    setStatus(null);
    if (!host) return;
    const n = ++starts;
    busy = true;
    setDubOn(true);
    const Channel = host.Channel;
    const events = Channel ? new Channel((msg) => n === starts && alive && onMessage(msg)) : null;
    try {
      await host.invoke("dub_start", {
        path: m.path,
        target: language,
        source: null,
        translationUrl: storedSetting("translationUrl"),
        events,
      });
    } catch (e) {
      if (n === starts) {
        setDubOn(false);
        setNotice(
          errorText(e).includes("signed_out")
            ? { text: "Sign in to Omvi to dub videos", action: "signin" }
            : { text: "Dubbing isn’t available right now", action: null },
        );
        hold(false);
        if (wants && video?.paused) play();
      }
    } finally {
      if (n === starts) busy = false;
    }
  };

  const sync = async () => {
    sched.clear();
    if (!dubOn() || !host) {
      report();
      return;
    }
    const s = status();
    if (active() || (s && ["done", "finishing", "idle"].includes(s.phase))) hold(true);
    let gen = 0;
    try {
      gen = Number(await host.invoke("dub_seek", { positionMs: ms() })) || 0;
    } catch {
      gen = 0;
    }
    sched.clear(gen);
    report();
  };
  const settleThenSync = () => {
    if (settleTimer !== null) clock.clearTimeout(settleTimer);
    settleTimer = clock.setTimeout(() => {
      settleTimer = null;
      void sync();
    }, SEEK_SETTLE_MS);
  };

  const togglePlay = () => {
    if (!video) return;
    sched.wake();
    if (wants) {
      wants = false;
      held = false;
      video.pause();
    } else {
      wants = true;
      if (video.ended) {
        video.currentTime = 0;
        void sync();
        if (!held) play();
      } else if (active() && status()?.hold) held = true;
      else play();
    }
    update();
    report();
  };

  const toggleDub = async () => {
    if (busy) return;
    busy = true;
    const n = starts;
    const on = !dubOn();
    setDubOn(on);
    setNotice(null);
    sched.clear();
    hold(on);
    try {
      const gen = Number(await host?.invoke("dub_enable", { on })) || 0;
      if (n === starts) sched.clear(gen);
    } catch {
      const m = media();
      if (n === starts && on && m) void startDub(m, lang());
    } finally {
      if (n === starts) busy = false;
    }
  };

  const chooseLanguage = async (code: string) => {
    setLang(code);
    sched.clear();
    if (dubOn()) hold(true);
    let gen = 0;
    try {
      gen = Number(await host?.invoke("dub_language", { target: code })) || 0;
    } catch {
      gen = 0;
    }
    sched.clear(gen);
  };

  const release = () => {
    if (!scrubbing) return;
    scrubbing = false;
    void sync();
  };

  // A jump ahead near the end lands a little before it and plays out what is
  // left, so the viewer sees the end; from closer than that it stays put.
  const jump = (secs: number) => {
    if (!video) return;
    const dur = Number.isFinite(video.duration) ? video.duration : 0;
    const now = video.currentTime;
    const to = secs < 0 ? Math.max(0, now + secs) : Math.min(now + secs, Math.max(now, dur - END_MARGIN_S));
    if (to === now) return;
    video.currentTime = to;
    update();
    settleThenSync();
  };

  const runScript = (m: PlayerMedia) => {
    for (const t of scriptTimers) clock.clearTimeout(t);
    scriptTimers = [];
    if (!m.script) return;
    for (const item of parseScript(m.script)) {
      scriptTimers.push(
        clock.setTimeout(() => {
          if (!alive || media() !== m) return;
          note(`script: ${item.action} (picture ${ms()})`);
          const a = item.action;
          if ((a === "pause" && wants) || (a === "play" && !wants)) togglePlay();
          else if (a.startsWith("seek:") && video) {
            video.currentTime = Number(a.slice(5)) || 0;
            void sync();
          } else if ((a === "dub:off" && dubOn()) || (a === "dub:on" && !dubOn())) void toggleDub();
          else if (a.startsWith("lang:")) void chooseLanguage(a.slice(5));
          else if (a === "subs:on") setSubsOn(true);
        }, item.at * 1000),
      );
    }
  };

  const showMedia = (m: PlayerMedia) => {
    setMedia(m);
    if (!host || !video) return;
    wants = true;
    held = true;
    setNotice(null);
    setSubtitle(null);
    volFactor = m.muted ? 0 : 1;
    // A muted video's own sound is silent from its first frame. The audio
    // context is made and woken now, so that it runs (for the dub, and the
    // video's sound on the gain route when asked) before the picture moves.
    sound ??= new VideoSound(video, note);
    sound.reset(volFactor);
    sched.setMuted(!!m.muted);
    sched.wake();
    routeSound();
    // Local files reach the page only through the program's file addresses.
    if (host.convertFileSrc) {
      reloadAt = null;
      video.src = host.convertFileSrc(m.path);
      video.load();
    } else note("no local file address for the video");
    update();
    void startDub(m, lang());
    runScript(m);
  };

  onMount(() => {
    if (host) {
      let fromEvent = false;
      onCleanup(
        host.listen("player://media", (e) => {
          if (!alive || !isMedia(e.payload)) return;
          fromEvent = true;
          showMedia(e.payload);
        }),
      );
      host
        .invoke("dub_media", {})
        .then((m) => {
          if (alive && !fromEvent && isMedia(m)) showMedia(m);
        })
        .catch(() => {});
      loop();
    } else if (props.preview) showPreview(props.preview);
  });
  const onKey = (e: KeyboardEvent) => {
    if (inTextField(e.target)) return;
    if (e.key === " " || e.code === "Space") {
      e.preventDefault();
      activity();
      togglePlay();
    } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      activity();
      jump(e.key === "ArrowLeft" ? -JUMP_S : JUMP_S);
    }
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => {
    alive = false;
    window.removeEventListener("keydown", onKey);
    for (const t of [tickTimer, settleTimer, ...scriptTimers]) if (t !== null) clock.clearTimeout(t);
    sched.clear();
  });

  const showPreview = (p: Preview) => {
    setMedia({ path: "", name: "Interview with the team" });
    const base: DubStatus = { phase: "live", hold: false, gen: 0, delay_ms: 12000, lead_ms: 12000, message: null, retry: false };
    if (p === "waiting") {
      setStatus({ ...base, phase: "preparing", hold: true, lead_ms: 7400 });
      setDisp({ pos: 0, dur: 70.4, wants: true, held: true });
    } else if (p === "live") {
      setStatus(base);
      setDisp({ pos: 23.4, dur: 70.4, wants: true, held: false });
      setSubtitle("Good morning, everyone, and welcome to the show. Today we talk about how small teams ship software faster");
    } else {
      setStatus({ ...base, phase: "unavailable", message: "Dubbing isn’t available right now", retry: true });
      setNotice({ text: "Dubbing isn’t available right now", action: "retry" });
      setDisp({ pos: 0, dur: 70.4, wants: false, held: false });
    }
  };

  const noticeAction = (n: Notice) => {
    if (n.action === "retry") {
      setNotice(null);
      hold(true);
      host?.invoke("dub_retry", {}).catch(() => {});
    } else if (n.action === "signin" && host) {
      host
        .invoke("show_app", {})
        .then(() => host.emit("app://settings", null))
        .catch(() => {});
    }
  };

  return (
    <div
      class="player"
      classList={{ idle: hidden() }}
      data-testid="player"
      onMouseMove={activity}
      onMouseDown={activity}
    >
      <video
        ref={video}
        class="pl-video"
        data-testid="pl-video"
        data-sound={soundRoute()}
        crossOrigin="anonymous"
        playsinline
        preload="auto"
        onClick={togglePlay}
        onLoadedMetadata={() => {
          update();
          const m = media();
          if (host && m && video && video.videoWidth > 0 && video.videoHeight > 0 && fitted !== m.path) {
            fitted = m.path;
            host.invoke("player_fit", { width: video.videoWidth, height: video.videoHeight }).catch(() => {});
          }
        }}
        onPlay={() => {
          wants = true;
          if (active() && status()?.hold) hold(true);
          update();
          report();
        }}
        onPause={() => {
          tick();
          note(`paused at ${ms()}: ${held ? "for the dub" : "by the viewer or the system"}, page ${document.visibilityState}`);
          if (!held && !video!.ended) wants = false;
          update();
          report();
        }}
        onEnded={() => {
          wants = false;
          held = false;
          update();
          report();
        }}
        onPlaying={() => {
          backToReloadPosition();
          tick();
          note(`playing at ${ms()}`);
        }}
        onWaiting={() => note(`waiting for data at ${ms()}`)}
        onError={() => {
          if (!media()?.path) return;
          setNotice({ text: "Omvi can’t play this video", action: null });
          host?.invoke("dub_stop", {}).catch(() => {});
        }}
      />
      <div class="pl-top drag" data-drag>
        <span class="pl-name drag" data-drag data-testid="pl-name">
          {media()?.name ?? ""}
        </span>
      </div>
      <Show when={notice()}>
        {(n) => (
          <div class="pl-notice" role="status" data-testid="pl-notice">
            <span>{n().text}</span>
            <Show when={n().action}>
              <button type="button" class="pl-notice-btn" onClick={() => noticeAction(n())}>
                {n().action === "retry" ? "Try again" : "Sign in"}
              </button>
            </Show>
            <button type="button" class="pl-notice-x" aria-label="Dismiss" title="Dismiss" onClick={() => setNotice(null)}>
              <X size={14} />
            </button>
          </div>
        )}
      </Show>
      <Show when={!waitingShown() && dubOn() && status()?.phase === "reconnecting"}>
        <div class="pl-chip">Reconnecting the dub</div>
      </Show>
      <Show when={waitingShown() && status()}>
        {(s) => (
          <div class="pl-wait" role="status" data-testid="pl-wait">
            <Ring fill={ringFill(s())} spin={s().phase !== "preparing"} />
            <div class="pl-wait-title">{s().phase === "reconnecting" ? "Reconnecting the dub" : "Preparing the dub"}</div>
            <div class="pl-wait-line">{waitLine(s())}</div>
            <button type="button" class="pl-link" onClick={() => void toggleDub()}>
              Watch without the dub
            </button>
          </div>
        )}
      </Show>
      <Show when={subtitle()}>
        <div class="pl-sub" data-testid="pl-sub">
          <span>{subtitle()}</span>
        </div>
      </Show>
      <div class="pl-bar">
        <button
          type="button"
          class="pl-btn"
          aria-label={disp().wants ? "Pause" : "Play"}
          title={disp().wants ? "Pause" : "Play"}
          onClick={() => {
            activity();
            togglePlay();
          }}
        >
          {disp().wants ? <Pause size={18} fill="currentColor" /> : <Play size={18} fill="currentColor" />}
        </button>
        <span class="pl-time num">{formatTime(disp().pos)}</span>
        <input
          type="range"
          class="pl-seek"
          aria-label="Position in the video"
          min="0"
          max={String(disp().dur || 0)}
          step="0.1"
          value={String(disp().pos)}
          style={{ "--played": `${disp().dur > 0 ? (100 * disp().pos) / disp().dur : 0}%` }}
          onPointerDown={() => (scrubbing = true)}
          onInput={(e) => {
            if (!video) return;
            video.currentTime = Number(e.currentTarget.value);
            update();
            if (!scrubbing) settleThenSync();
          }}
          onPointerUp={() => release()}
          onChange={() => release()}
        />
        <span class="pl-time num">{formatTime(disp().dur)}</span>
        <button
          type="button"
          class="pl-btn"
          classList={{ on: subsOn() }}
          aria-label="Subtitles for the dub"
          title="Subtitles for the dub"
          aria-pressed={subsOn()}
          onClick={() => setSubsOn(!subsOn())}
        >
          <Captions size={18} />
        </button>
        <div class="pl-dub">
          <button
            type="button"
            class="pl-dub-switch"
            classList={{ on: dubOn(), dim: status()?.phase === "unavailable" }}
            aria-pressed={dubOn()}
            title={dubOn() ? "Turn the dub off" : "Turn the dub on"}
            data-testid="pl-dub-switch"
            onClick={() => void toggleDub()}
          >
            <i class="pl-knob" />
            Dub
          </button>
          <LanguagePicker value={lang()} variant="pill" placement="up" align="end" onChange={(c) => void chooseLanguage(c)} />
        </div>
      </div>
    </div>
  );
}

function Ring(props: { fill: number; spin: boolean }): JSX.Element {
  const c = 2 * Math.PI * 15;
  return (
    <svg class="pl-ring" classList={{ spin: props.spin }} width="40" height="40" viewBox="0 0 40 40" aria-hidden="true">
      <circle cx="20" cy="20" r="15" fill="none" stroke="rgba(255,255,255,.18)" stroke-width="3" />
      <circle
        class="pl-ring-arc"
        cx="20"
        cy="20"
        r="15"
        fill="none"
        stroke="#fff"
        stroke-width="3"
        stroke-linecap="round"
        stroke-dasharray={`${(c * props.fill).toFixed(2)} ${c.toFixed(2)}`}
        transform="rotate(-90 20 20)"
        data-fill={props.fill.toFixed(2)}
      />
    </svg>
  );
}
