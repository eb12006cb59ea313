import { afterEach, describe, expect, it } from "vitest";
import { createUiStore, type UiStore } from "../../lib/store";
import { SETTINGS_KEY } from "../../lib/settings";
import { FakeEngine } from "../../test/fakeEngine";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";
import {
  displayName,
  extensionOf,
  installMainListeners,
  isMediaPath,
  onMainKey,
  MEDIA_EXTENSIONS,
  openFile,
  startUp,
} from "./actions";

let stores: UiStore[] = [];
afterEach(() => {
  for (const s of stores) s.dispose();
  stores = [];
});

function setup(stored: Record<string, unknown> = { onboarded: true }) {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(stored));
  const engine = new FakeEngine();
  const clock = new ManualClock();
  const host = new MockBridge();
  const store = createUiStore({ engine, clock, host, path: "/index.html", storage: localStorage, browserLang: "en" });
  stores.push(store);
  const drops: boolean[] = [];
  const off = installMainListeners(store, host, (on) => drops.push(on));
  return { engine, clock, host, store, off, drops, s: () => store.getState() };
}

type Env = ReturnType<typeof setup>;

async function goLive(env: Env, kind: "call" | "media" | "file" = "call") {
  if (kind === "file") void env.store.uiActions.start("file", { path: "/m/a.mp3", name: "a.mp3" });
  else void env.store.uiActions.start(kind);
  await flush();
  env.engine.emit({ type: "status", state: "live" });
  return env.s().liveId!;
}

describe("file names", () => {
  it.each([
    ["/home/u/Talk.MP3", "mp3", "Talk.MP3"],
    ["C:\\clips\\a.b.WebM", "webm", "a.b.WebM"],
    ["/dir.mp3/notes", "", "notes"],
    ["/x/.caf", "caf", ".caf"],
  ])("%s", (path, ext, name) => {
    expect(extensionOf(path)).toBe(ext);
    expect(displayName(path)).toBe(name);
  });

  it("accepts the twelve extensions in any letter case and nothing else", () => {
    expect(MEDIA_EXTENSIONS).toHaveLength(12);
    for (const ext of MEDIA_EXTENSIONS) {
      expect(isMediaPath(`/a/b.${ext}`)).toBe(true);
      expect(isMediaPath(`/a/b.${ext.toUpperCase()}`)).toBe(true);
    }
    for (const bad of ["/a/b.txt", "/a/mp3", "/a/b.mp3.part", 42, null]) expect(isMediaPath(bad)).toBe(false);
  });
});

describe("app://prompt", () => {
  // Each row: the run state before, the payload, and what follows.
  const cases: {
    name: string;
    before: "idle" | "live" | "finishing";
    payload: (liveId: string) => unknown;
    starts: number;
    kind?: string;
    theirLang?: string;
    stops?: number;
  }[] = [
    { name: "auto offer while live is ignored", before: "live", payload: () => ({ action: "translate", auto: true }), starts: 1 },
    { name: "manual offer while live is ignored", before: "live", payload: () => ({ action: "translate" }), starts: 1 },
    { name: "auto offer while finishing is ignored", before: "finishing", payload: () => ({ action: "translate", auto: true }), starts: 1 },
    {
      name: "manual media offer while finishing starts a media run",
      before: "finishing",
      payload: () => ({ action: "translate", kind: "media", lang: "de-DE" }),
      starts: 2,
      kind: "media",
      theirLang: "de",
    },
    { name: "offer when idle starts a call run", before: "idle", payload: () => ({ action: "translate", lang: "klingon" }), starts: 1, kind: "call", theirLang: "auto" },
    { name: "stop of an older run is ignored", before: "live", payload: () => ({ action: "stop", runId: "old" }), starts: 1, stops: 0 },
    { name: "stop of the live run stops it", before: "live", payload: (id) => ({ action: "stop", runId: id }), starts: 1, stops: 1 },
    { name: "stop without a run id stops", before: "live", payload: () => ({ action: "stop" }), starts: 1, stops: 1 },
    { name: "unknown action does nothing", before: "live", payload: () => ({ action: "dance" }), starts: 1, stops: 0 },
    { name: "a payload that is not an object is ignored", before: "live", payload: () => "stop", starts: 1, stops: 0 },
  ];
  it.each(cases)("$name", async (c) => {
    const env = setup();
    let id = "";
    if (c.before !== "idle") id = await goLive(env);
    if (c.before === "finishing") env.store.uiActions.stop();
    const stopsBefore = env.engine.stops;
    env.host.fire("app://prompt", c.payload(id));
    await flush();
    // A new run waits for the finishing one to end.
    if (c.before === "finishing") env.engine.emit({ type: "status", state: "idle" });
    await flush();
    expect(env.engine.starts).toHaveLength(c.starts);
    const last = env.engine.starts[env.engine.starts.length - 1];
    if (c.kind) expect(last.kind).toBe(c.kind);
    if (c.theirLang) expect(last.theirLang).toBe(c.theirLang);
    if (c.stops !== undefined) expect(env.engine.stops - stopsBefore).toBe(c.stops);
  });

  it("pause, voices, captions and open act on the live run", async () => {
    const env = setup();
    const id = await goLive(env);
    env.host.fire("app://prompt", { action: "pause", runId: id });
    expect(env.s().paused).toBe(true);
    env.host.fire("app://prompt", { action: "resume" });
    expect(env.s().paused).toBe(false);
    env.host.fire("app://prompt", { action: "voices", volume: 60, runId: id });
    expect(env.s().settings.voicesVolume).toBe(60);
    env.host.fire("app://prompt", { action: "voices", volume: "loud" });
    expect(env.s().settings.voicesVolume).toBe(60);
    env.host.fire("app://prompt", { action: "voices-toggle" });
    expect(env.s().settings.voicesVolume).toBe(0);
    env.host.fire("app://prompt", { action: "captions", runId: id });
    env.store.uiActions.setCaptions(false);
    env.host.fire("app://prompt", { action: "captions-show" });
    expect(env.s().captionsOpen).toBe(true);
    env.store.uiActions.goHome();
    env.host.fire("app://prompt", { action: "open" });
    expect(env.s()).toMatchObject({ view: "session", activeId: id });
  });
});

describe("app://panel, app://call-ended and captions events", () => {
  it("start only when idle; hello resends the state", async () => {
    const env = setup();
    env.host.fire("app://panel", { action: "start", kind: "media" });
    await flush();
    expect(env.engine.starts.map((o) => o.kind)).toEqual(["call"]);
    env.host.fire("app://panel", { action: "start" });
    await flush();
    expect(env.engine.starts).toHaveLength(1);
    const before = env.host.emits("panel://state").length;
    env.host.fire("app://panel", { action: "hello" });
    expect(env.host.emits("panel://state")).toHaveLength(before + 1);
  });

  it("captions follow only the live run id; style keeps valid fields only", async () => {
    const env = setup();
    const id = await goLive(env);
    env.host.fire("app://panel", { action: "captions", open: false, runId: "old" });
    expect(env.s().captionsOpen).toBe(true);
    env.host.fire("app://panel", { action: "captions", open: "no", runId: id });
    expect(env.s().captionsOpen).toBe(true);
    env.host.fire("app://panel", { action: "captions", open: false, runId: id });
    expect(env.s().captionsOpen).toBe(false);
    env.host.fire("app://panel", { action: "captions-style", style: { size: "xl", color: "purple", bg: "3" } });
    expect(env.s().settings).toMatchObject({ captionSize: "xl", captionColor: "white", captionBg: 80 });
    env.host.fire("app://panel", { action: "captions-style", style: { bg: 3, color: "cyan" } });
    expect(env.s().settings).toMatchObject({ captionSize: "xl", captionColor: "cyan", captionBg: 3 });
    env.host.fire("app://panel", { action: "captions-style", style: null });
    env.host.fire("captions://size", "m");
    env.host.fire("captions://size", "huge");
    expect(env.s().settings.captionSize).toBe("m");
    env.host.fire("captions://closed", { runId: "old" });
    env.store.uiActions.setCaptions(true);
    env.host.fire("captions://closed", { runId: "old" });
    expect(env.s().captionsOpen).toBe(true);
    env.host.fire("captions://closed", { runId: id });
    expect(env.s().captionsOpen).toBe(false);
  });

  it("lang passes only present, non-empty fields and restarts the live run", async () => {
    const env = setup({ onboarded: true, yourLang: "en", theirLang: "auto" });
    await goLive(env);
    env.host.fire("app://panel", { action: "lang", yourLang: "", theirLang: "fr" });
    await flush();
    env.engine.emit({ type: "status", state: "idle" });
    await flush();
    expect(env.s().settings).toMatchObject({ yourLang: "en", theirLang: "fr" });
    expect(env.engine.starts.at(-1)).toMatchObject({ yourLang: "en", theirLang: "fr" });
  });

  it.each([
    ["call", {}, 1],
    ["call", { runId: "old" }, 0],
    ["media", {}, 0],
    ["file", {}, 0],
  ] as const)("call ended during a %s run %j stops %d time(s)", async (kind, payload, stops) => {
    const env = setup();
    await goLive(env, kind);
    env.host.fire("app://call-ended", payload);
    expect(env.engine.stops).toBe(stops);
  });

  it("rules: app and language, each only when well formed", () => {
    const env = setup();
    env.host.fire("app://rule", { app: { id: "us.zoom", name: "Zoom" }, lang: "de" });
    env.host.fire("app://rule", { app: { name: "no id" } });
    env.host.fire("app://rule", 7);
    expect(env.s().settings.alwaysApps).toEqual([{ id: "us.zoom", name: "Zoom" }]);
    expect(env.s().settings.alwaysLangs).toEqual(["de"]);
  });

  it("removing the listeners ignores later events", async () => {
    const env = setup();
    env.off();
    env.host.fire("app://toggle", null);
    await flush();
    expect(env.engine.starts).toHaveLength(0);
    expect(env.host.listening("app://toggle")).toBe(0);
  });
});

describe("file drop and open", () => {
  it("enter and over show the overlay, leave hides it, a drop takes the first playable file", async () => {
    const env = setup();
    env.host.fire("window://drop", { phase: "enter", paths: [] });
    env.host.fire("window://drop", { phase: "over" });
    env.host.fire("window://drop", { phase: "leave" });
    env.host.fire("window://drop", { phase: "drop", paths: ["/tmp/a.txt", "/tmp/B.MP3", "/tmp/c.wav"] });
    await flush();
    expect(env.drops).toEqual([true, true, false, false]);
    expect(env.engine.starts).toHaveLength(1);
    expect(env.engine.starts[0]).toMatchObject({ kind: "file", file: "/tmp/B.MP3" });
    expect(env.s().sessions[0].fileName).toBe("B.MP3");
  });

  it("a drop with no playable file, or a mistyped one, starts nothing", async () => {
    const env = setup();
    env.host.fire("window://drop", { paths: ["/tmp/a.txt"] });
    env.host.fire("window://drop", { phase: "drop", paths: "/tmp/a.mp3" });
    env.host.fire("window://drop", { phase: "drop", paths: [3, null] });
    await flush();
    expect(env.engine.starts).toHaveLength(0);
  });

  it.each([
    ["/music/Song.FLAC", 1],
    [null, 0],
    ["", 0],
  ])("the open dialog answering %j starts %d run(s)", async (answer, runs) => {
    const env = setup();
    env.host.answer("dialog.open", answer);
    await openFile(env.store, env.host);
    await flush();
    expect(env.host.commands("dialog.open")[0]).toEqual({
      title: "Open",
      filter: { name: "Audio or video", extensions: [...MEDIA_EXTENSIONS] },
    });
    expect(env.engine.starts).toHaveLength(runs);
  });

  it("a dialog that is not available yet does nothing", async () => {
    const env = setup();
    env.host.fail("dialog.open", "not available yet");
    await openFile(env.store, env.host);
    expect(env.engine.starts).toHaveLength(0);
  });
});

describe("start-up", () => {
  it("first start takes the first known system language and marks onboarded when the core skips the intro", async () => {
    const env = setup({ onboarded: false, yourLang: "en", anywhereShortcut: "Ctrl+Alt+T" });
    env.host.answer("system_languages", ["tlh", "de_AT", "fr"]).answer("app_ready", false);
    await startUp(env.store, env.host);
    expect(env.host.commands("set_global_shortcut")).toEqual([{ shortcut: "Ctrl+Alt+T" }]);
    expect(env.host.commands("app_ready")).toEqual([{ intro: true, lang: "de" }]);
    expect(env.s().settings).toMatchObject({ yourLang: "de", onboarded: true });
    // Once per page load.
    await startUp(env.store, env.host);
    expect(env.host.commands("app_ready")).toHaveLength(1);
  });

  it.each([
    ["unknown names", (h: MockBridge) => h.answer("system_languages", ["xx-YY"]).answer("app_ready", true), true, false],
    ["a failing list", (h: MockBridge) => h.fail("system_languages", "not available yet").answer("app_ready", false), true, true],
    ["a failing app_ready", (h: MockBridge) => h.answer("system_languages", []).fail("app_ready", "not available yet"), true, false],
  ])("%s keeps the stored language", async (_n, script, readyCalled, onboarded) => {
    const env = setup({ onboarded: false, yourLang: "ja" });
    script(env.host);
    await startUp(env.store, env.host);
    expect(env.host.commands("app_ready").length > 0).toBe(readyCalled);
    expect(env.host.commands("app_ready")[0]?.lang).toBe("ja");
    expect(env.s().settings.onboarded).toBe(onboarded);
    expect(env.host.commands("set_global_shortcut")).toHaveLength(0);
  });

  it("an onboarded user asks no languages and is never marked again", async () => {
    const env = setup({ onboarded: true, yourLang: "ko" });
    env.host.answer("app_ready", false);
    await startUp(env.store, env.host);
    expect(env.host.commands("system_languages")).toHaveLength(0);
    expect(env.host.commands("app_ready")).toEqual([{ intro: false, lang: "ko" }]);
  });
});

describe("keys", () => {
  const key = (k: string, o: KeyboardEventInit = {}, target?: Element) => {
    const e = new KeyboardEvent("keydown", { key: k, cancelable: true, bubbles: true, ...o });
    if (target) Object.defineProperty(e, "target", { value: target });
    return e;
  };

  it("Ctrl+Shift+T toggles the run, its auto-repeats do not; Super works as Ctrl", async () => {
    const env = setup();
    const opened: number[] = [];
    const press = (e: KeyboardEvent) => onMainKey(env.store, e, () => opened.push(1));
    const first = key("T", { ctrlKey: true, shiftKey: true });
    expect(press(first)).toBe(true);
    expect(first.defaultPrevented).toBe(true);
    await flush();
    for (let i = 0; i < 5; i++) press(key("T", { ctrlKey: true, shiftKey: true, repeat: true }));
    await flush();
    expect(env.engine.starts).toHaveLength(1);
    expect(env.engine.stops).toBe(0);
    env.engine.emit({ type: "status", state: "live" });
    press(key("t", { metaKey: true, shiftKey: true }));
    expect(env.engine.stops).toBe(1);
  });

  it("held Ctrl+N starts once and then only opens the live run", async () => {
    const env = setup();
    const press = (e: KeyboardEvent) => onMainKey(env.store, e, () => {});
    press(key("n", { ctrlKey: true }));
    await flush();
    env.store.uiActions.goHome();
    for (let i = 0; i < 3; i++) press(key("n", { ctrlKey: true, repeat: true }));
    await flush();
    expect(env.engine.starts).toHaveLength(1);
    expect(env.s().view).toBe("session");
  });

  it("Ctrl+O opens, Ctrl+, opens Settings, Ctrl+Shift+C toggles captions only while live", async () => {
    const env = setup();
    let opened = 0;
    const press = (e: KeyboardEvent) => onMainKey(env.store, e, () => (opened += 1));
    press(key("O", { ctrlKey: true }));
    expect(opened).toBe(1);
    press(key(",", { ctrlKey: true }));
    expect(env.s().settingsOpen).toBe(true);
    press(key("C", { ctrlKey: true, shiftKey: true }));
    expect(env.s().captionsOpen).toBe(false);
    await goLive(env);
    expect(env.s().captionsOpen).toBe(true);
    press(key("C", { ctrlKey: true, shiftKey: true }));
    expect(env.s().captionsOpen).toBe(false);
    press(key("C", { ctrlKey: true, shiftKey: true, repeat: true }));
    expect(env.s().captionsOpen).toBe(false);
    expect(press(key("x", { ctrlKey: true }))).toBe(false);
  });

  it("Escape goes home, except from a text field", async () => {
    const env = setup();
    await goLive(env);
    const input = document.createElement("input");
    document.body.append(input);
    onMainKey(env.store, key("Escape", {}, input), () => {});
    expect(env.s().view).toBe("session");
    onMainKey(env.store, key("Escape", {}, document.body), () => {});
    expect(env.s().view).toBe("home");
    input.remove();
  });
});
