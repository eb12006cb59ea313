import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import type { CaptionsState } from "../../lib/store";
import type { UiSegment } from "../../lib/types";
import { MockBridge } from "../../test/mockBridge";
import { CaptionsPage, captionsView, HIT_FALLBACK_MS, hitRegions, INITIAL_CAPTIONS, stepSize } from "./CaptionsPage";

afterEach(() => cleanup());

const seg = (id: string, translation: string, stableChars = translation.length, speaker = "them"): UiSegment => ({
  id, speaker, startMs: 0, sourceLang: "de", targetLang: "en", source: "x", translation, stableChars, final: false,
});

const live = (o: Partial<CaptionsState> = {}): CaptionsState => ({
  ...INITIAL_CAPTIONS, runId: "r1", live: true, engine: "live", voices: 25, ...o,
});

function setup() {
  const host = new MockBridge();
  const frames: (() => void)[] = [];
  render(() => <CaptionsPage host={host} frame={(fn) => frames.push(fn)} />);
  const card = () => screen.getByTestId("cap-card");
  const state = (s: CaptionsState) => host.fire("captions://state", s);
  const runFrames = () => {
    for (const f of frames.splice(0)) f();
  };
  return { host, card, state, frames, runFrames };
}

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRectReadOnly;

describe("derived view", () => {
  it.each([
    [3, "bare"],
    [30, "thin"],
    [80, ""],
  ])("bg %d", (bg, look) => {
    const v = captionsView(live({ bg }));
    expect(v.bare ? "bare" : v.thin ? "thin" : "").toBe(look);
  });

  it.each([
    ["not live", INITIAL_CAPTIONS, "Captions appear here when a translation starts", false],
    ["connecting", live({ engine: "connecting" }), "Starting", false],
    ["listening", live(), "Listening", true],
    ["paused", live({ paused: true, segments: [seg("a", "hello")] }), "Paused", true],
    ["reconnecting", live({ engine: "reconnecting", message: "Reconnecting to Ulmar…" }), "Reconnecting to Ulmar…", false],
    ["reconnecting without text", live({ engine: "reconnecting" }), "Reconnecting", false],
  ] as const)("%s", (_n, s, text, pulsing) => {
    const v = captionsView(s);
    expect(v.showingLines).toBe(false);
    expect(v.idleText).toBe(text);
    expect(v.pulsing).toBe(pulsing);
  });

  it("three translated segments show the last two; empty translations are skipped", () => {
    const v = captionsView(live({ segments: [seg("a", "one"), seg("b", "two"), seg("c", ""), seg("d", "three")] }));
    expect(v.lines.map((l) => l.id)).toEqual(["b", "d"]);
  });

  it.each([
    ["m", -1, "m"],
    ["m", 1, "l"],
    ["xl", 1, "xl"],
    ["l", -1, "m"],
    ["odd", 1, "xl"],
  ] as const)("size %s step %d", (from, step, to) => expect(stepSize(from, step)).toBe(to));

  it("the bar's region reaches the card on either side", () => {
    const card = rect(22, 100, 700, 80);
    // Bar above with a 7 px gap: from its top down to the card's top.
    expect(hitRegions(card, rect(200, 57, 300, 36))).toEqual({ card: [22, 100, 700, 80], bar: [200, 57, 300, 43] });
    // Bar below: from the card's bottom down to the bar's bottom.
    expect(hitRegions(card, rect(200, 187, 300, 36))).toEqual({ card: [22, 100, 700, 80], bar: [200, 180, 300, 43] });
  });
});

describe("captions page", () => {
  it("at mount: dark glass, three listeners, top asked, hello sent; only a boolean top counts", async () => {
    const host = new MockBridge().answer("captions_top_now", "yes");
    render(() => <CaptionsPage host={host} frame={() => {}} />);
    for (const e of ["captions://state", "captions://hover", "captions://top"]) expect(host.listening(e)).toBe(1);
    expect(host.commands("captions_top_now")).toHaveLength(1);
    expect(host.emits("captions://hello")).toHaveLength(1);
    await Promise.resolve();
    expect(document.querySelector(".cap-wrap")!.classList.contains("below")).toBe(false);
    host.fire("captions://top", true);
    expect(document.querySelector(".cap-wrap")!.classList.contains("below")).toBe(true);
  });

  it("shows the idle hint before any state, then lines with faint unstable words, older at half opacity", () => {
    const env = setup();
    expect(env.card().textContent).toBe("Captions appear here when a translation starts");
    expect(env.card().className).toContain("cap-l");
    expect(env.card().className).toContain("idle");
    env.state(live({ segments: [seg("a", "first line"), seg("b", "second"), seg("c", "we will sign it", 8)] }));
    const lines = [...env.card().querySelectorAll(".cap-line")];
    expect(lines.map((l) => l.textContent)).toEqual(["second", "we will sign it"]);
    expect(lines.map((l) => l.classList.contains("older"))).toEqual([true, false]);
    expect([...lines[1].querySelectorAll(".w")].map((w) => w.classList.contains("ghost"))).toEqual([false, false, true, true]);
    expect(env.card().classList.contains("idle")).toBe(false);
  });

  it("a growing line keeps its node and its earlier words", () => {
    const env = setup();
    env.state(live({ segments: [seg("a", "we will", 2)] }));
    const first = env.card().querySelector(".w");
    const line = env.card().querySelector(".cap-line");
    env.state(live({ segments: [seg("a", "we will sign", 7)] }));
    expect(env.card().querySelector(".cap-line")).toBe(line);
    expect(env.card().querySelector(".w")).toBe(first);
    expect(env.card().querySelectorAll(".w")).toHaveLength(3);
  });

  it("paused replaces the lines; a weak network adds a status line and with-network", () => {
    const env = setup();
    env.state(live({ segments: [seg("a", "hello there")], paused: true }));
    expect(env.card().textContent).toBe("Paused");
    env.state(live({ segments: [seg("a", "hello there")], network: { state: "weak", voiceHeld: false } }));
    expect(env.card().classList.contains("with-network")).toBe(true);
    expect(env.card().querySelector(".cap-status")!.textContent).not.toBe("");
    expect(env.card().querySelector(".cap-line")!.textContent).toBe("hello there");
  });

  it.each([
    [3, "bare", "transparent"],
    [30, "thin", "rgba(12, 12, 14, 0.186)"],
    [80, "", "rgba(12, 12, 14, 0.496)"],
  ])("card look at bg %d", (bg, look, background) => {
    const env = setup();
    env.state(live({ bg }));
    expect(env.card().classList.contains("bare")).toBe(look === "bare");
    expect(env.card().classList.contains("thin")).toBe(look === "thin");
    expect(env.card().style.background).toBe(background);
  });

  it("size buttons show the step at once and emit it; Bigger at xl emits xl again", () => {
    const env = setup();
    env.state(live({ size: "xl" }));
    fireEvent.click(screen.getByRole("button", { name: "Bigger text" }));
    expect(env.host.emits("captions://size")).toEqual(["xl"]);
    expect(env.card().className).toContain("cap-xl");
    fireEvent.click(screen.getByRole("button", { name: "Smaller text" }));
    expect(env.card().className).toContain("cap-l");
    expect(env.host.emits("captions://size")).toEqual(["xl", "l"]);
    // The next state confirms (or overrides) the local step.
    env.state(live({ size: "m" }));
    expect(env.card().className).toContain("cap-m");
  });

  it("bar actions carry the run id; the voices control follows the state", () => {
    const env = setup();
    env.state(live({ voices: 0 }));
    expect(screen.getByText("Off")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Turn the original voices on" }));
    fireEvent.input(screen.getByLabelText("Original voices volume"), { target: { value: "35" } });
    expect(screen.getByText("35%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    fireEvent.click(screen.getByRole("button", { name: "Hide captions" }));
    expect(env.host.emits("app://prompt")).toEqual([
      { action: "voices-toggle", runId: "r1" },
      { action: "voices", runId: "r1", volume: 35 },
      { action: "pause", runId: "r1" },
      { action: "stop", runId: "r1" },
    ]);
    expect(env.host.emits("captions://closed")).toEqual([{ runId: "r1" }]);
    env.state(live({ voices: null }));
    expect(screen.queryByLabelText("Original voices volume")).toBeNull();
    env.state(live({ engine: "connecting" }));
    expect(screen.getByRole("button", { name: "Pause" }).hasAttribute("disabled")).toBe(true);
  });

  it("the bar is shown only while hovered", () => {
    const env = setup();
    const bar = screen.getByTestId("cap-bar");
    expect(bar.classList.contains("shown")).toBe(false);
    env.host.fire("captions://hover", true);
    expect(bar.classList.contains("shown")).toBe(true);
    env.host.fire("captions://hover", "no");
    expect(bar.classList.contains("shown")).toBe(true);
  });

  it("drag: 2 px sends start and end only; past 3 px detaches once, then drags relative to the press", () => {
    const env = setup();
    const card = env.card();
    const p = (type: "pointerDown" | "pointerMove" | "pointerUp", x: number, y: number) =>
      fireEvent[type](card, { button: 0, pointerId: 1, screenX: x, screenY: y });
    const sent = () => env.host.calls.map((c) => c.command).filter((c) => c.startsWith("captions_d"));
    p("pointerDown", 50, 50);
    p("pointerMove", 52, 50);
    p("pointerUp", 52, 50);
    expect(sent()).toEqual(["captions_drag_start", "captions_drag_end"]);
    p("pointerDown", 50, 50);
    p("pointerMove", 50, 54);
    expect(card.classList.contains("dragging")).toBe(true);
    p("pointerMove", 51, 51);
    p("pointerUp", 51, 51);
    expect(card.classList.contains("dragging")).toBe(false);
    expect(sent()).toEqual([
      "captions_drag_start", "captions_drag_end",
      "captions_drag_start", "captions_detach", "captions_drag", "captions_drag", "captions_drag_end",
    ]);
    expect(env.host.commands("captions_drag")).toEqual([{ dx: 0, dy: 4 }, { dx: 1, dy: 1 }]);
    // A press on a bar button never drags.
    fireEvent.pointerDown(screen.getByRole("button", { name: "Bigger text" }), { button: 0, screenX: 0, screenY: 0 });
    expect(env.host.commands("captions_drag_start")).toHaveLength(2);
  });

  it("hit regions go out at most once per frame, or after a short wait when no frame comes", () => {
    vi.useFakeTimers();
    try {
      const env = setup();
      env.runFrames();
      const count = () => env.host.commands("captions_hit").length;
      const before = count();
      env.host.fire("captions://top", true);
      env.host.fire("captions://top", false);
      env.host.fire("captions://top", true);
      env.host.fire("captions://hover", true);
      env.runFrames();
      expect(count() - before).toBe(1);
      expect(Object.keys(env.host.commands("captions_hit").at(-1)!)).toEqual(["card", "bar"]);
      // The stand-in timer of that report is gone with it.
      vi.advanceTimersByTime(HIT_FALLBACK_MS);
      expect(count() - before).toBe(1);
      // No frame: the wait sends one report, and the late frame adds none.
      env.host.fire("captions://top", false);
      vi.advanceTimersByTime(HIT_FALLBACK_MS - 1);
      expect(count() - before).toBe(1);
      vi.advanceTimersByTime(1);
      expect(count() - before).toBe(2);
      env.runFrames();
      expect(count() - before).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
