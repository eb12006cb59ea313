import { afterEach, describe, expect, it } from "vitest";
import { SETTINGS_KEY, loadSettings } from "./settings";
import { autoTitle, createUiStore, gapMessage, type UiStore } from "./store";
import type { UiSegment } from "./types";
import { flush, ManualClock, MockBridge } from "../test/mockBridge";
import { FakeEngine } from "../test/fakeEngine";

const seg = (id: string, translation: string, speaker = "them"): UiSegment => ({
  id, speaker, startMs: 0, sourceLang: "en", targetLang: "ru", source: "x", translation, stableChars: 0, final: false,
});

let stores: UiStore[] = [];
afterEach(() => {
  for (const s of stores) s.dispose();
  stores = [];
});

function setup(o: { path?: string; host?: boolean; stored?: unknown; browserLang?: string } = {}) {
  const engine = new FakeEngine();
  const clock = new ManualClock();
  const host = o.host === false ? undefined : new MockBridge();
  if (o.stored !== undefined) localStorage.setItem(SETTINGS_KEY, typeof o.stored === "string" ? o.stored : JSON.stringify(o.stored));
  const store = createUiStore({ engine, clock, host, path: o.path ?? "/index.html", storage: localStorage, browserLang: o.browserLang ?? "en" });
  stores.push(store);
  return { engine, clock, host: host as MockBridge, store, s: () => store.getState(), a: store.uiActions };
}

describe("settings", () => {
  it.each([
    ["no stored settings", undefined, { yourLang: "de", theirLang: "auto", voicesVolume: 25, captionSize: "l" }],
    ["developer options reset", { translationUrl: "http://x", testMode: true }, { translationUrl: "", testMode: false }],
    ["legacy remove", { originalVoices: "remove", voicesVolume: 40 }, { voicesVolume: 0 }],
    ["legacy keep", { originalVoices: "keep" }, { voicesVolume: 100 }],
    ["unknown languages", { yourLang: "xx", theirLang: "yy" }, { yourLang: "en", theirLang: "auto" }],
    ["pt_br", { yourLang: "pt_br" }, { yourLang: "pt-BR" }],
    ["bad JSON", "{not json", { yourLang: "de", voicesVolume: 25 }],
    ["an array", "[1,2]", { yourLang: "de" }],
    ["mistyped values", { voicesVolume: "loud", captionSize: "huge", alwaysApps: "zoom", onboarded: 1 }, { voicesVolume: 25, captionSize: "l", alwaysApps: [], onboarded: false }],
  ])("%s", (_, stored, expected) => {
    if (stored !== undefined) localStorage.setItem(SETTINGS_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    const loaded = loadSettings(localStorage, "de");
    expect(loaded).toMatchObject(expected);
    expect(loaded).not.toHaveProperty("originalVoices");
  });

  it("nothing is written until the first update; the legacy key is gone from it", () => {
    const { a } = setup({ stored: { originalVoices: "remove" } });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toHaveProperty("originalVoices");
    a.updateSettings({ captionSize: "xl" });
    const written = JSON.parse(localStorage.getItem(SETTINGS_KEY)!);
    expect(written).not.toHaveProperty("originalVoices");
    expect(written).toMatchObject({ captionSize: "xl", voicesVolume: 0 });
  });

  it("the intro and other pages inside the program never write; the preview does", () => {
    for (const path of ["/intro.html", "/panel.html"]) {
      localStorage.clear();
      setup({ path }).a.updateSettings({ captionSize: "m" });
      expect(localStorage.getItem(SETTINGS_KEY)).toBeNull();
    }
    setup({ path: "/panel.html", host: false }).a.updateSettings({ captionSize: "m" });
    expect(localStorage.getItem(SETTINGS_KEY)).not.toBeNull();
  });
});

describe("runs", () => {
  it("double Start starts one run; a new theirLang restarts it with the same kind and captions", async () => {
    const { engine, s, a } = setup();
    await a.start("call");
    await a.start("call");
    expect(engine.starts).toHaveLength(1);
    expect(s().captionsOpen).toBe(true);
    const switching = a.switchLanguage({ theirLang: "de" });
    void switching;
    await flush();
    expect(engine.stops).toBe(1);
    engine.emit({ type: "status", state: "idle" });
    await flush();
    expect(engine.starts).toHaveLength(2);
    expect(engine.starts[1]).toMatchObject({ kind: "call", theirLang: "de" });
    expect(s().captionsOpen).toBe(true);
  });

  it.each([["en", "es"], ["de", "en"]])("kind me with auto and yourLang %s sends %s", async (yourLang, theirLang) => {
    const { engine, a } = setup();
    a.updateSettings({ yourLang });
    await a.start("me");
    expect(engine.starts[0]).toMatchObject({ theirLang, targetName: theirLang === "es" ? "Spanish" : "English" });
  });

  it("a stop never answered finishes after 45 s with its segments final", async () => {
    const { engine, clock, s, a } = setup();
    await a.start("call");
    engine.emit({ type: "segment", segment: seg("1", "one two three four") });
    a.stop();
    clock.advance(44_999);
    expect(s().liveId).not.toBeNull();
    clock.advance(1);
    expect(s().liveId).toBeNull();
    const run = s().sessions[0];
    expect(run.segments.every((x) => x.final && x.stableChars === x.translation.length)).toBe(true);
    expect(run.durationMs).toBe(0);
  });

  it("a run without segments is removed and the window goes home", async () => {
    const { engine, s, a } = setup();
    await a.start("call");
    expect(s().view).toBe("session");
    engine.emit({ type: "status", state: "idle" });
    expect(s().sessions).toEqual([]);
    expect(s()).toMatchObject({ view: "home", activeId: null, liveId: null });
  });

  it("a failed start shows the error without its prefix and removes the run", async () => {
    const { engine, s, a } = setup();
    engine.failStart = "Error: no microphone";
    await a.start("call");
    expect(s().notice).toEqual({ text: "no microphone", kind: "error" });
    expect(s().engine).toMatchObject({ state: "error", message: "no microphone" });
    expect(s().sessions).toEqual([]);
  });

  it("a failed stop finishes at once", async () => {
    const { engine, s, a } = setup();
    engine.failStop = true;
    await a.start("media");
    a.stop();
    await flush();
    expect(s().liveId).toBeNull();
  });

  it("segments replace by id and are titled at the end", async () => {
    const { engine, s, a } = setup();
    await a.start("call");
    engine.emit({ type: "segment", segment: seg("1", "Hello") });
    engine.emit({ type: "segment", segment: seg("1", "Hello there, my good old friend from far away, welcome.") });
    engine.emit({ type: "status", state: "idle" });
    expect(s().sessions[0].segments).toHaveLength(1);
    expect(s().sessions[0].title).toBe("Hello there, my good old friend from…");
  });
});

describe("texts", () => {
  it.each([
    [[seg("1", "a b"), seg("2", "one two three four five six seven eight nine ten eleven,")], "one two three four five six seven…"],
    [[seg("1", "Good morning to you all.")], "Good morning to you all"],
    [[seg("1", "too short")], null],
  ])("autoTitle %#", (segments, title) => expect(autoTitle(segments)).toBe(title));

  it.each([
    [{ droppedMs: 2500, confirmed: true, possible: true }, "2.5 s of audio skipped."],
    [{ droppedMs: 300, confirmed: false, possible: false }, "300 ms of audio skipped."],
    [{ droppedMs: 1000, confirmed: false, possible: false }, "1.0 s of audio skipped."],
    [{ droppedMs: 0, confirmed: true, possible: false }, "Some audio was skipped during translation."],
    [{ droppedMs: 0, confirmed: false, possible: true }, "Some audio may be missing."],
    [{ droppedMs: 0, confirmed: false, possible: false }, null],
  ])("gapMessage %#", (gap, text) => expect(gapMessage(gap)).toBe(text));

  it("only a run's first gap report raises a notice, which clears after 6 s", async () => {
    const { engine, clock, s, a } = setup();
    await a.start("call");
    engine.emit({ type: "input_gap", droppedMs: 300, confirmed: true, possible: false });
    expect(s().notice?.text).toBe("300 ms of audio skipped.");
    a.dismissNotice();
    engine.emit({ type: "input_gap", droppedMs: 2500, confirmed: true, possible: false });
    expect(s().notice).toBeNull();
    expect(s().inputGap?.droppedMs).toBe(2500);
    engine.emit({ type: "notice", message: "hello" });
    clock.advance(5999);
    expect(s().notice?.text).toBe("hello");
    clock.advance(1);
    expect(s().notice).toBeNull();
  });

  it("a reconnecting message stays until the next status, unless another notice replaced it", async () => {
    const { engine, clock, s, a } = setup();
    await a.start("call");
    engine.emit({ type: "status", state: "reconnecting", message: "Reconnecting…" });
    clock.advance(60_000);
    expect(s().notice?.text).toBe("Reconnecting…");
    engine.emit({ type: "status", state: "live" });
    expect(s().notice).toBeNull();
    engine.emit({ type: "status", state: "reconnecting", message: "Reconnecting…" });
    engine.emit({ type: "notice", message: "other" });
    engine.emit({ type: "status", state: "live" });
    expect(s().notice?.text).toBe("other");
  });
});

describe("broadcasts", () => {
  it("identical captions state is sent once; a caption size change sends captions and panel once", async () => {
    const { host, store, a } = setup();
    await flush();
    const captions = host.emits("captions://state").length;
    const panel = host.emits("panel://state").length;
    store.setState({});
    expect(host.emits("captions://state")).toHaveLength(captions);
    a.updateSettings({ captionSize: "xl" });
    expect(host.emits("captions://state")).toHaveLength(captions + 1);
    expect(host.emits("panel://state")).toHaveLength(panel + 1);
  });

  it("a failed tray_state or set_watch is retried on the next update", async () => {
    const { host, store, a } = setup();
    host.fail("tray_state", "busy").fail("set_watch", "busy");
    await a.start("call");
    await flush();
    const tray = host.commands("tray_state").length;
    const watch = host.commands("set_watch").length;
    host.answer("tray_state", null).answer("set_watch", null);
    store.setState({});
    await flush();
    expect(host.commands("tray_state")).toHaveLength(tray + 1);
    expect(host.commands("set_watch")).toHaveLength(watch + 1);
    store.setState({});
    await flush();
    expect(host.commands("tray_state")).toHaveLength(tray + 1);
    expect(host.commands("set_watch")).toHaveLength(watch + 1);
  });

  it("set_watch sends no rules before onboarding", async () => {
    const { host, a } = setup({ stored: { alwaysApps: [{ id: "zoom", name: "Zoom" }], alwaysLangs: ["de"] } });
    await flush();
    expect(host.commands("set_watch").at(-1)).toMatchObject({ cfg: { alwaysApps: [], alwaysLangs: [], calls: false } });
    a.updateSettings({ onboarded: true });
    expect(host.commands("set_watch").at(-1)).toMatchObject({ cfg: { alwaysApps: ["zoom"], alwaysLangs: ["de"], calls: true } });
    expect((host.commands("set_watch").at(-1)!.cfg as { languages: string[] }).languages).toHaveLength(76);
  });

  it("only the main page broadcasts", async () => {
    const { host, a } = setup({ path: "/panel.html" });
    a.updateSettings({ captionSize: "m" });
    await flush();
    expect(host.emitted).toEqual([]);
    expect(host.commands("set_watch")).toEqual([]);
  });

  it("captions toggles: a failed one reverts and shows the error", async () => {
    const { host, s, a } = setup();
    host.fail("toggle_captions", "Error: no window");
    await a.start("call");
    await flush();
    expect(s().captionsOpen).toBe(false);
    expect(s().notice).toEqual({ text: "no window", kind: "error" });
  });

  it("settings sync from the intro page updates the main page", async () => {
    const { host, s } = setup();
    host.fire("settings://sync", { yourLang: "fr", onboarded: true });
    expect(s().settings).toMatchObject({ yourLang: "fr", onboarded: true });
    host.fire("settings://sync", "garbage");
    expect(s().settings.yourLang).toBe("fr");
  });

  it("an update waiting shows its notice", async () => {
    const { host, s } = setup();
    host.fire("app://update-ready", "0.2.0");
    expect(s().notice).toEqual({ text: "Omvi 0.2.0 is ready to install", kind: "info", update: true });
    expect(s().update).toBe("0.2.0");
  });
});

describe("balance", () => {
  it("fetched account status turns into a billing notice and the panel is shown", async () => {
    const { engine, host, s, a } = setup();
    host.answer("auth_status", {
      signedIn: true, billingUrl: "https://billing.test/",
      billing: { plan: "free", status: "none", available: true, canTrial: false, periodMinutes: 300 },
    });
    await a.start("call");
    engine.emit({ type: "status", state: "error", code: "balance_exhausted", message: "balance" });
    await flush();
    expect(s().notice).toMatchObject({
      kind: "error",
      text: "You’ve used today’s free translation time, upgrade for 5 hours a month",
      billing: { label: "Upgrade", url: "https://billing.test/" },
    });
    expect(host.commands("show_panel")).toHaveLength(1);
  });
});
