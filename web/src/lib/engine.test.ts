import { describe, expect, it } from "vitest";
import { DemoPlayer, DIALOGUE, MONOLOGUE } from "./demo";
import { HostEngine, mapEnginePayload, ownSpeechTarget, WebEngine } from "./engine";
import type { StartOptions, UiEngineEvent, UiSegment } from "./types";
import { ManualClock, MockBridge } from "../test/mockBridge";

const opts = (o: Partial<StartOptions> = {}): StartOptions => ({
  runId: "s-1", kind: "call", yourLang: "en", theirLang: "auto", speakForMe: false, micDevice: null, file: null,
  translationUrl: "", testMode: false, targetName: "English", voicesVolume: 25, context: "", glossary: [], ...o,
});
const segments = (events: UiEngineEvent[]) =>
  events.filter((e): e is { type: "segment"; segment: UiSegment } => e.type === "segment").map((e) => e.segment);

describe("ownSpeechTarget", () => {
  it.each([["en", "auto", "es"], ["de", "auto", "en"], ["en", "fr", "fr"]])("%s/%s → %s", (y, t, r) =>
    expect(ownSpeechTarget(y, t)).toBe(r));
});

describe("mapEnginePayload", () => {
  it.each([
    [{ type: "segment", id: "a", speaker: "them", source_language: "en", target_language: "ru", source: "hi", translation: "привет", stable_chars: 3, final: false },
      { type: "segment", segment: { id: "a", speaker: "them", startMs: 0, sourceLang: "en", targetLang: "ru", source: "hi", translation: "привет", stableChars: 3, final: false } }],
    [{ type: "levels", mic: 0.5, system: 0.2 }, { type: "levels", mic: 0.5, system: 0.2, voice: 0 }],
    [{ type: "error", code: "balance_exhausted" }, { type: "status", state: "error", message: "balance_exhausted" }],
    [{ type: "input_gap", dropped_ms: 300, confirmed: true, possible: false }, { type: "input_gap", droppedMs: 300, confirmed: true, possible: false }],
    [{ type: "network", state: "weak", voice_held: true }, { type: "network", state: "weak", voiceHeld: true }],
    [{ type: "mystery" }, null],
    ["not an object", null],
    [null, null],
  ])("%#", (payload, expected) => {
    const got = mapEnginePayload(payload);
    if (expected && got && got.type === "status") expect(got).toMatchObject(expected);
    else expect(got).toEqual(expected);
  });
});

describe("HostEngine", () => {
  function setup() {
    const host = new MockBridge();
    const clock = new ManualClock();
    const engine = new HostEngine(host, clock, () => 0);
    const events: UiEngineEvent[] = [];
    engine.on((e) => events.push(e));
    return { host, clock, engine, events };
  }

  it("a repeated demo live status starts one player; idle stops it and drops the run's late events", async () => {
    const { host, clock, engine, events } = setup();
    await engine.start(opts({ runId: "r1" }));
    expect(host.commands("start_session")).toEqual([{ opts: opts({ runId: "r1" }) }]);
    host.fire("engine://event", { type: "status", state: "live", demo: true, run_id: "r1" });
    host.fire("engine://event", { type: "status", state: "live", demo: true, run_id: "r1" });
    clock.advance(900 + 120);
    expect(segments(events)).toHaveLength(1); // one player: one first word
    host.fire("engine://event", { type: "status", state: "idle", run_id: "r1" });
    const before = events.length;
    clock.advance(60_000);
    host.fire("engine://event", { type: "segment", id: "x", run_id: "r1" });
    expect(events.length).toBe(before);
    expect(clock.pending()).toBe(0);
  });

  it("events of another run are dropped; events without run_id pass", async () => {
    const { host, engine, events } = setup();
    await engine.start(opts({ runId: "r2" }));
    host.fire("engine://event", { type: "notice", message: "old", run_id: "r1" });
    host.fire("engine://event", { type: "notice", message: "any" });
    expect(events).toEqual([{ type: "notice", message: "any" }]);
  });

  it("a failed start clears the run and passes the failure on", async () => {
    const { host, engine, events } = setup();
    host.fail("start_session", "no microphone");
    await expect(engine.start(opts({ runId: "r3" }))).rejects.toThrow("no microphone");
    host.fire("engine://event", { type: "notice", message: "late", run_id: "r3" });
    expect(events).toEqual([]);
  });

  it("sends the commands with their arguments", async () => {
    const { host, engine } = setup();
    await engine.setVoices(33.6);
    await engine.setPaused(true);
    await engine.setSpeakForMe(true);
    await engine.myVoice.status("");
    expect(host.calls.map((c) => [c.command, c.args])).toEqual([
      ["set_voices", { volume: 34 }],
      ["set_paused", { paused: true }],
      ["set_speak_for_me", { on: true, opts: null }],
      ["my_voice_status", { translationUrl: null }],
    ]);
  });
});

describe("WebEngine", () => {
  it("a stop within 450 ms leaves it idle without a demo", async () => {
    const clock = new ManualClock();
    const engine = new WebEngine(clock, () => 0);
    const events: UiEngineEvent[] = [];
    engine.on((e) => events.push(e));
    const started = engine.start(opts());
    clock.advance(200);
    await engine.stop();
    clock.advance(450);
    await started;
    clock.advance(10_000);
    expect(events.map((e) => (e.type === "status" ? e.state : e.type))).toEqual(["connecting", "idle"]);
  });
  it("starts a demo after 450 ms", async () => {
    const clock = new ManualClock();
    const engine = new WebEngine(clock, () => 0);
    const events: UiEngineEvent[] = [];
    engine.on((e) => events.push(e));
    const started = engine.start(opts());
    clock.advance(450);
    await started;
    expect(events.at(-1)).toEqual({ type: "status", state: "live", demo: true });
    clock.advance(900 + 120);
    expect(segments(events)).toHaveLength(1);
  });
});

describe("DemoPlayer", () => {
  function play(kind: "call" | "me" | "media", ms: number) {
    const clock = new ManualClock();
    const events: UiEngineEvent[] = [];
    const player = new DemoPlayer((e) => events.push(e), kind, clock, () => 0);
    player.start();
    clock.advance(ms);
    return { clock, events, player };
  }

  it("10-word source, 12-word translation: word by word, then the final copy 420 ms later", () => {
    const line = { source: "one two three four five six seven eight nine ten", translation: "a b c d e f g h i j k l" };
    expect(line.source.split(" ")).toHaveLength(10);
    const clock = new ManualClock();
    const events: UiEngineEvent[] = [];
    // A script of one such line: play it through the monologue's machinery by swapping the text.
    const original = MONOLOGUE[0];
    const saved = { ...original };
    Object.assign(original as object, line);
    try {
      const player = new DemoPlayer((e) => events.push(e), "media", clock, () => 0);
      player.start();
      clock.advance(900 + 120);
      const first = segments(events).at(-1)!;
      expect(first.translation.split(" ")).toHaveLength(2);
      expect(first.stableChars).toBe(0);
      clock.advance(9 * 270);
      const last = segments(events).at(-1)!;
      expect(last.source).toBe(line.source);
      expect(last.translation).toBe(line.translation);
      expect(last.stableChars).toBe(line.translation.length);
      expect(last.final).toBe(false);
      clock.advance(419);
      expect(segments(events).at(-1)!.final).toBe(false);
      clock.advance(1);
      expect(segments(events).at(-1)!.final).toBe(true);
      player.stop();
    } finally {
      Object.assign(original as object, saved);
    }
  });

  it("a call plays the ten lines and starts again; me plays only the user's five", () => {
    const firstOf = (events: UiEngineEvent[]) => {
      const seen: string[] = [];
      for (const s of segments(events)) if (s.final) seen.push(s.source);
      return seen;
    };
    const call = play("call", 5 * 60_000);
    const spoken = firstOf(call.events);
    expect(spoken.slice(0, 11)).toEqual([...DIALOGUE.map((l) => l.source), DIALOGUE[0].source]);
    call.player.stop();
    const me = play("me", 3 * 60_000);
    expect(firstOf(me.events).slice(0, 5)).toEqual(DIALOGUE.filter((l) => l.speaker === "you").map((l) => l.source));
    expect(new Set(segments(me.events).map((s) => s.speaker))).toEqual(new Set(["you"]));
    me.player.stop();
  });

  it("a pause freezes the words; resuming continues with the next word of the same line", () => {
    const { clock, events, player } = play("call", 900 + 120 + 270);
    const atPause = segments(events).at(-1)!;
    player.setPaused(true);
    clock.advance(10_000);
    expect(segments(events).at(-1)).toEqual(atPause);
    player.setPaused(false);
    clock.advance(200); // the put-off step comes within one retry period
    const next = segments(events).at(-1)!;
    expect(next.id).toBe(atPause.id);
    expect(next.source.split(" ")).toHaveLength(atPause.source.split(" ").length + 1);
    player.stop();
    expect(clock.pending()).toBe(0);
  });
});
