// What the main window does on the action events of the other windows, the
// tray, the global shortcut and the call watcher, on its keys and on dropped
// or opened files. Every handler reads the store's state at the moment the
// event arrives; a payload with missing or mistyped fields is ignored.
import type { OmviBridge } from "../../lib/bridge";
import { normaliseLanguage } from "../../lib/languages";
import { applyShortcut } from "../../lib/shortcut";
import type { UiStore } from "../../lib/store";
import type { UiSettings } from "../../lib/settings";

/** The file types a file run accepts, in the order the dialog lists them. */
export const MEDIA_EXTENSIONS = ["m4a", "mp3", "wav", "aac", "flac", "ogg", "opus", "mp4", "mov", "m4v", "webm", "caf"] as const;
export const FILE_FILTER_NAME = "Audio or video";

type Payload = Record<string, unknown>;
const asObject = (v: unknown): Payload | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Payload) : null);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

/** The text after the last "/" or "\". */
export function displayName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** The name's text after its last ".", in lower case; empty without one. */
export function extensionOf(path: string): string {
  const name = displayName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function isMediaPath(path: unknown): path is string {
  return typeof path === "string" && (MEDIA_EXTENSIONS as readonly string[]).includes(extensionOf(path));
}

export function startFile(st: UiStore, path: string): void {
  void st.uiActions.start("file", { path, name: displayName(path) });
}

/** Tray "Start/Stop translating", the global shortcut, Ctrl+Shift+T. */
export function runToggle(st: UiStore): void {
  if (st.getState().liveId) st.uiActions.stop();
  else void st.uiActions.start("call");
}

/** Ctrl+N: a new run, or the live one opened. */
export function newTranslation(st: UiStore): void {
  const live = st.getState().liveId;
  if (live) st.uiActions.open(live);
  else void st.uiActions.start("call");
}

/** Tray "Show/Hide captions", Ctrl+Shift+C: only while a run is live. */
export function captionsToggle(st: UiStore): void {
  const s = st.getState();
  if (s.liveId) st.uiActions.setCaptions(!s.captionsOpen);
}

/** "app://prompt": the call watcher's offers and the other windows' run buttons. */
export function onPrompt(st: UiStore, payload: unknown): void {
  const p = asObject(payload);
  if (!p || typeof p.action !== "string") return;
  const s = st.getState();
  const a = st.uiActions;
  if (p.runId !== undefined && p.runId !== null && p.runId !== s.liveId) return;
  switch (p.action) {
    case "translate": {
      if (s.liveId && (p.auto === true || s.stoppedAt === null)) return;
      const theirLang = normaliseLanguage(p.lang);
      void a.start(p.kind === "media" ? "media" : "call", undefined, theirLang ? { theirLang } : {});
      return;
    }
    case "stop":
      if (s.liveId) a.stop();
      return;
    case "pause":
    case "resume":
      a.setPaused(p.action === "pause");
      return;
    case "voices":
      if (typeof p.volume === "number" && Number.isFinite(p.volume)) a.setVoices(p.volume);
      return;
    case "voices-toggle":
      a.toggleVoices();
      return;
    case "captions-show":
      a.setCaptions(true);
      return;
    case "open": {
      const id = s.liveId ?? s.sessions[0]?.id;
      if (id) a.open(id);
      return;
    }
    default:
      return;
  }
}

const SIZES: readonly string[] = ["m", "l", "xl"];
const COLORS: readonly string[] = ["white", "yellow", "cyan", "green"];

/** "app://panel": what the panel window asks for. */
export function onPanel(st: UiStore, payload: unknown): void {
  const p = asObject(payload);
  if (!p) return;
  const s = st.getState();
  const a = st.uiActions;
  switch (p.action) {
    case "start":
      if (!s.liveId) void a.start("call");
      return;
    case "captions":
      if (typeof p.open === "boolean" && p.runId === s.liveId && s.liveId) a.setCaptions(p.open);
      return;
    case "lang": {
      const change: { yourLang?: string; theirLang?: string } = {};
      if (nonEmpty(p.yourLang)) change.yourLang = p.yourLang;
      if (nonEmpty(p.theirLang)) change.theirLang = p.theirLang;
      if (change.yourLang || change.theirLang) a.switchLanguage(change);
      return;
    }
    case "captions-style": {
      const style = asObject(p.style);
      if (!style) return;
      const change: Partial<UiSettings> = {};
      if (typeof style.size === "string" && SIZES.includes(style.size)) change.captionSize = style.size as UiSettings["captionSize"];
      if (typeof style.color === "string" && COLORS.includes(style.color))
        change.captionColor = style.color as UiSettings["captionColor"];
      if (typeof style.bg === "number" && Number.isFinite(style.bg)) change.captionBg = Math.min(100, Math.max(0, style.bg));
      if (Object.keys(change).length) a.updateSettings(change);
      return;
    }
    case "hello":
      st.resendPanelState();
      return;
    case "talk-lang":
      // Speak for me is not offered in this version; the language is kept.
      if (nonEmpty(p.lang)) a.updateSettings({ talkLang: p.lang });
      return;
    default:
      return;
  }
}

/** "app://call-ended": the watched call let go of the microphone. */
export function onCallEnded(st: UiStore, payload: unknown): void {
  const p = asObject(payload) ?? {};
  const s = st.getState();
  if (p.runId !== undefined && p.runId !== null && p.runId !== s.liveId) return;
  const run = s.liveId ? s.sessions.find((x) => x.id === s.liveId) : undefined;
  if (run?.kind === "call") st.uiActions.stop();
}

/** "app://rule": "Always translate" chosen in the banner's menu. */
export function onRule(st: UiStore, payload: unknown): void {
  const p = asObject(payload);
  if (!p) return;
  const app = asObject(p.app);
  const rule: { app?: { id: string; name: string }; lang?: string } = {};
  if (app && nonEmpty(app.id)) rule.app = { id: app.id, name: typeof app.name === "string" ? app.name : app.id };
  if (nonEmpty(p.lang)) rule.lang = p.lang;
  if (rule.app || rule.lang) st.uiActions.addRule(rule);
}

export type DropPhase = "enter" | "over" | "leave" | "drop";

/**
 * "window://drop" from the host: {phase, paths?}. A report without a phase is
 * a drop. Answers whether the overlay shows afterwards; a drop starts a file
 * run with its first playable path.
 */
export function onDrop(st: UiStore, payload: unknown, setActive: (on: boolean) => void): void {
  const p = asObject(payload);
  if (!p) return;
  const phase = (p.phase ?? "drop") as DropPhase;
  if (phase === "enter" || phase === "over") {
    setActive(true);
    return;
  }
  if (phase !== "leave" && phase !== "drop") return;
  setActive(false);
  if (phase !== "drop" || !Array.isArray(p.paths)) return;
  const path = p.paths.find(isMediaPath);
  if (path) startFile(st, path);
}

/** Ctrl+O: the open dialog for one audio or video file; cancelling does nothing. */
export async function openFile(st: UiStore, host: OmviBridge | undefined): Promise<void> {
  if (!host) return;
  let chosen: unknown;
  try {
    chosen = await host.invoke("dialog.open", {
      title: "Open",
      filter: { name: FILE_FILTER_NAME, extensions: [...MEDIA_EXTENSIONS] },
    });
  } catch {
    return;
  }
  if (typeof chosen === "string" && chosen) startFile(st, chosen);
}

const startedUp = new WeakSet<UiStore>();

/**
 * Once per page load: the stored global shortcut registered again, the
 * system's language taken on first start, `app_ready`, and onboarding marked
 * done when the core skips the intro.
 */
export async function startUp(st: UiStore, host: OmviBridge | undefined): Promise<void> {
  if (!host || startedUp.has(st)) return;
  startedUp.add(st);
  const settings = st.getState().settings;
  if (settings.anywhereShortcut) applyShortcut(settings.anywhereShortcut, host).catch(() => {});
  const needsIntro = !settings.onboarded;
  let lang = settings.yourLang;
  if (needsIntro) {
    let names: unknown = [];
    try {
      names = await host.invoke("system_languages", {});
    } catch {
      names = [];
    }
    const code = Array.isArray(names) ? names.map(normaliseLanguage).find((c) => c) : undefined;
    if (code) {
      lang = code;
      st.uiActions.updateSettings({ yourLang: code });
    }
  }
  let intro: unknown;
  try {
    intro = await host.invoke("app_ready", { intro: needsIntro, lang });
  } catch {
    return;
  }
  if (needsIntro && intro === false) st.uiActions.updateSettings({ onboarded: true });
}

/** Registers the page's listeners; answers the function that removes them all. */
export function installMainListeners(st: UiStore, host: OmviBridge | undefined, setDrop: (on: boolean) => void): () => void {
  if (!host) return () => {};
  let alive = true;
  const offs: (() => void)[] = [];
  const on = (event: string, fn: (payload: unknown) => void) =>
    offs.push(
      host.listen(event, (e) => {
        if (alive) fn(e.payload);
      }),
    );
  on("app://toggle", () => runToggle(st));
  on("app://captions", () => captionsToggle(st));
  on("app://settings", () => st.uiActions.openSettings(true));
  on("app://prompt", (p) => onPrompt(st, p));
  on("app://rule", (p) => onRule(st, p));
  on("app://panel", (p) => onPanel(st, p));
  on("app://call-ended", (p) => onCallEnded(st, p));
  on("captions://hello", () => st.resendCaptionsState());
  on("captions://size", (p) => {
    if (typeof p === "string" && SIZES.includes(p)) st.uiActions.updateSettings({ captionSize: p as UiSettings["captionSize"] });
  });
  on("captions://closed", (p) => {
    const runId = asObject(p)?.runId;
    const s = st.getState();
    if (s.liveId && runId === s.liveId) st.uiActions.setCaptions(false);
  });
  on("window://drop", (p) => onDrop(st, p, setDrop));
  // Windows that said "hello" before this page listened get a fresh state.
  st.resendPanelState();
  st.resendCaptionsState();
  return () => {
    alive = false;
    for (const off of offs.splice(0)) off();
  };
}

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") || el.isContentEditable === true;
}

/** The window's keys; Ctrl or the Super key. Answers whether the key was used. */
export function onMainKey(st: UiStore, e: KeyboardEvent, open: () => void): boolean {
  const mod = e.ctrlKey || e.metaKey;
  if (!mod) {
    if (e.key === "Escape" && st.getState().view === "session" && !inTextField(e.target)) {
      st.uiActions.goHome();
      return true;
    }
    return false;
  }
  const key = e.key.toLowerCase();
  let act: (() => void) | null = null;
  if (key === "n" && !e.shiftKey) act = () => newTranslation(st);
  else if (key === "o") act = open;
  else if (key === ",") act = () => st.uiActions.openSettings(true);
  else if (e.shiftKey && key === "c") act = e.repeat ? () => {} : () => captionsToggle(st);
  else if (e.shiftKey && key === "t") act = e.repeat ? () => {} : () => runToggle(st);
  if (!act) return false;
  e.preventDefault();
  act();
  return true;
}
