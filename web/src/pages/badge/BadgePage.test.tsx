import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { BadgePage, type SwipeAnimator } from "./BadgePage";
import { bannerTexts, PillActivity, swipeAlpha, swipeOffset, type BadgeState } from "./badgeModel";
import { ManualClock, MockBridge } from "../../test/mockBridge";

afterEach(cleanup);

const state = (o: Partial<BadgeState> = {}): BadgeState => ({
  appId: "zoom", app: "Zoom", kind: "call", browser: false, lang: "es", target: "en",
  live: false, paused: false, started: null, voicesVolume: 60, ...o,
});

describe("banner texts", () => {
  const at = new Date(2026, 0, 5, 9, 7).getTime();
  it.each([
    ["call with a heard language", state({ started: at }), "Zoom call", "In Spanish · started 09:07", "Always translate Zoom calls", "Hide for this call"],
    ["call without a start or language", state({ lang: null }), "Zoom call", "Just started", "Always translate Zoom calls", "Hide for this call"],
    ["call in a browser", state({ app: "Firefox", browser: true }), "Call in Firefox", "In Spanish · just started", null, "Hide for this call"],
    ["media from VLC media player", state({ kind: "media", app: "VLC media player" }), "Video in Spanish", "Playing in VLC media player", "Always translate Spanish", "Hide for this video"],
    ["media from an unlisted app", state({ kind: "media", app: "Rhythmbox" }), "Audio in Spanish", "Playing in Rhythmbox", "Always translate Spanish", "Hide for this video"],
    ["media in a browser without a language", state({ kind: "media", app: "Firefox", browser: true, lang: null }), "Video in another language", "Playing in Firefox", null, "Hide for this video"],
  ])("%s", (_n, s, title, sub, always, hide) => {
    const t = bannerTexts(s);
    expect([t.title, t.subtitle, t.always, t.hide, t.actionLine]).toEqual([title, sub, always, hide, "into English"]);
  });
});

describe("swipe arithmetic", () => {
  it.each([
    [60, 60], [0, 0], [-10, -10 * Math.tanh(0.25)], [-1000, -10],
  ])("offset for %i px", (dx, want) => expect(swipeOffset(dx)).toBeCloseTo(want, 6));
  it("a left pull never passes -10 px", () => {
    for (let dx = 0; dx > -5000; dx -= 37) expect(swipeOffset(dx)).toBeGreaterThanOrEqual(-10);
  });
  it.each([[0, 1], [-10, 1], [120, 0.5], [240, 0], [440, 0]])("alpha at %i px", (x, a) => expect(swipeAlpha(x)).toBeCloseTo(a, 6));
});

describe("pill activity", () => {
  it.each([
    ["starts as starting", [], 0, "starting"],
    ["connecting", [{ type: "status", state: "connecting" }], 0, "starting"],
    ["reconnecting", [{ type: "status", state: "reconnecting" }], 0, "offline"],
    ["live", [{ type: "status", state: "live" }], 0, "listening"],
    ["segment just now", [{ type: "status", state: "live" }, { type: "segment", id: "1" }], 1499, "translating"],
    ["segment 1.5 s ago", [{ type: "status", state: "live" }, { type: "segment", id: "1" }], 1500, "listening"],
    ["voice 0.04 is no activity", [{ type: "status", state: "live" }, { type: "levels", mic: 0, system: 0, voice: 0.04 }], 0, "listening"],
    ["voice 0.05 is activity", [{ type: "status", state: "live" }, { type: "levels", mic: 0, system: 0, voice: 0.05 }], 0, "translating"],
    ["activity while offline", [{ type: "status", state: "reconnecting" }, { type: "segment", id: "1" }], 0, "offline"],
  ])("%s", (_n, events, after, want) => {
    const clock = new ManualClock();
    const a = new PillActivity(clock);
    for (const e of events) a.onPayload(e);
    clock.advance(after);
    expect(a.shown()).toBe(want);
  });
});

// An animator the test drives: each animation is recorded and finished by hand.
class FakeAnimator implements SwipeAnimator {
  runs: { kind: "spring" | "tween"; from: number; to: number; arg: number; update: (v: number) => void; done: () => void; stopped: boolean }[] = [];
  spring(from: number, to: number, velocity: number, update: (v: number) => void, done: () => void) {
    return this.add("spring", from, to, velocity, update, done);
  }
  tween(from: number, to: number, seconds: number, update: (v: number) => void, done: () => void) {
    return this.add("tween", from, to, seconds, update, done);
  }
  private add(kind: "spring" | "tween", from: number, to: number, arg: number, update: (v: number) => void, done: () => void) {
    const run = { kind, from, to, arg, update, done, stopped: false };
    this.runs.push(run);
    return () => (run.stopped = true);
  }
  last() {
    return this.runs[this.runs.length - 1];
  }
  finish() {
    const r = this.last();
    r.update(r.to);
    r.done();
  }
}

function setup(first: BadgeState | null = state()) {
  const host = new MockBridge();
  const clock = new ManualClock();
  const animator = new FakeAnimator();
  const frames: (() => void)[] = [];
  render(() => <BadgePage host={host} clock={clock} animator={animator} raf={(fn) => frames.push(fn)} />);
  if (first) host.fire("badge://state", first);
  const frame = () => frames.splice(0).forEach((f) => f());
  const actions = () => host.commands("badge_action").map((a) => a.action);
  const swipeEl = () => screen.getByTestId("badge-swipe");
  // A pointer swipe: moves of `step` px every `dt` ms up to `dx`, then `hold` ms still, then release.
  const swipe = (dx: number, step: number, dt: number, hold = 0) => {
    fireEvent.pointerDown(swipeEl(), { pointerId: 1, button: 0, screenX: 500 });
    for (let x = step; Math.abs(x) <= Math.abs(dx); x += step) {
      clock.advance(dt);
      fireEvent.pointerMove(swipeEl(), { pointerId: 1, screenX: 500 + x });
    }
    clock.advance(hold);
    fireEvent.pointerUp(swipeEl(), { pointerId: 1, screenX: 500 + dx });
  };
  return { host, clock, animator, frame, actions, swipe, swipeEl };
}

describe("badge swipes", () => {
  it.each([
    ["60 px released slowly dismisses", 60, 5, 200, 0, "tween"],
    ["40 px at 500 px/s dismisses", 40, 10, 20, 0, "tween"],
    ["40 px held still 100 ms springs back", 40, 10, 20, 100, "spring"],
    ["40 px slowly springs back", 40, 5, 200, 0, "spring"],
  ])("%s", (_n, dx, step, dt, hold, kind) => {
    const b = setup();
    b.swipe(dx, step, dt, hold);
    const run = b.animator.last();
    expect(run.kind).toBe(kind);
    expect(run.to).toBe(kind === "tween" ? 440 : 0);
  });

  it("a fast release flies off in 0.14 s, a slower one in 0.22 s", () => {
    const fast = setup();
    fast.swipe(100, 50, 20);
    expect(fast.animator.last().arg).toBe(0.14);
    cleanup();
    const slow = setup();
    slow.swipe(60, 5, 200);
    expect(slow.animator.last().arg).toBe(0.22);
  });

  it("shifts the window at most once per frame with the latest offset", () => {
    const b = setup();
    b.frame();
    fireEvent.pointerDown(b.swipeEl(), { pointerId: 1, button: 0, screenX: 500 });
    for (const x of [510, 520, 530]) fireEvent.pointerMove(b.swipeEl(), { pointerId: 1, screenX: x });
    expect(b.host.commands("badge_shift")).toEqual([]);
    b.frame();
    expect(b.host.commands("badge_shift")).toEqual([{ dx: 30, alpha: 1 - 30 / 240 }]);
    fireEvent.pointerMove(b.swipeEl(), { pointerId: 1, screenX: 300 });
    b.frame();
    const last = b.host.commands("badge_shift").at(-1)!;
    expect(last.dx as number).toBeGreaterThanOrEqual(-10);
    expect(last.alpha).toBe(1);
  });

  it("moves under 5 px are no swipe and the click still goes through", () => {
    const b = setup();
    fireEvent.pointerDown(b.swipeEl(), { pointerId: 1, button: 0, screenX: 500 });
    fireEvent.pointerMove(b.swipeEl(), { pointerId: 1, screenX: 504 });
    fireEvent.pointerUp(b.swipeEl(), { pointerId: 1, screenX: 504 });
    fireEvent.click(screen.getByTestId("banner-go"));
    expect(b.animator.runs).toEqual([]);
    expect(b.actions()).toEqual(["translate"]);
  });

  it("the click that ends a swipe is swallowed", () => {
    const b = setup();
    b.swipe(20, 5, 200);
    fireEvent.click(screen.getByTestId("banner-go"));
    expect(b.actions()).toEqual([]);
  });

  it("a dismissal sends close once when the fly-off ends, then springs back after 1.2 s", () => {
    const b = setup();
    b.swipe(60, 5, 200);
    expect(b.actions()).toEqual([]);
    b.swipe(100, 10, 20); // ignored while the dismissal is pending
    expect(b.animator.runs.length).toBe(1);
    b.animator.finish();
    expect(b.host.commands("badge_action")).toEqual([{ action: "close", appId: "zoom", live: false, started: null }]);
    b.clock.advance(1199);
    expect(b.animator.runs.length).toBe(1);
    b.clock.advance(1);
    expect(b.animator.last()).toMatchObject({ kind: "spring", from: 440, to: 0 });
  });

  it("a new state with another key cancels a pending dismissal at once", () => {
    const b = setup();
    b.swipe(60, 5, 200);
    const fly = b.animator.last();
    b.host.fire("badge://state", state({ appId: "teams", app: "Teams" }));
    expect(fly.stopped).toBe(true);
    b.frame();
    expect(b.host.commands("badge_shift").at(-1)).toEqual({ dx: 0, alpha: 1 });
    fly.done();
    b.clock.advance(5000);
    expect(b.actions()).toEqual([]);
  });

  it("a wheel swipe releases 140 ms after its last event", () => {
    const b = setup();
    for (let i = 0; i < 4; i++) fireEvent.wheel(b.swipeEl(), { deltaX: 20, deltaY: 2 });
    fireEvent.wheel(b.swipeEl(), { deltaX: 1, deltaY: 30 }); // mostly vertical: not a swipe
    b.frame();
    expect(b.host.commands("badge_shift").at(-1)!.dx).toBe(80);
    b.clock.advance(139);
    expect(b.animator.runs).toEqual([]);
    b.clock.advance(1);
    expect(b.animator.last()).toMatchObject({ kind: "tween", to: 440 });
  });

  it("the close button and the hide entry dismiss", () => {
    for (const how of ["close", "hide"]) {
      const b = setup();
      if (how === "close") {
        b.host.fire("badge://hover", true);
        fireEvent.click(screen.getByTestId("banner-close"));
      } else {
        fireEvent.click(screen.getByTestId("banner-more"));
        fireEvent.click(screen.getByText("Hide for this call"));
        expect(screen.queryByTestId("banner-menu")).toBeNull();
      }
      expect(b.animator.last()).toMatchObject({ kind: "tween", to: 440, arg: 0.22 });
      cleanup();
    }
  });
});

describe("badge faces", () => {
  it("the menu closes after 8 s and the window shrinks back to 92 px", () => {
    const b = setup();
    expect(b.host.commands("badge_resize")).toEqual([{ width: 406, height: 92 }]);
    fireEvent.click(screen.getByTestId("banner-more"));
    expect(screen.getByTestId("banner-more").getAttribute("aria-expanded")).toBe("true");
    expect(b.host.commands("badge_resize").at(-1)).toEqual({ width: 406, height: 176 });
    b.clock.advance(7999);
    expect(screen.getByTestId("banner-menu")).toBeTruthy();
    b.clock.advance(1);
    expect(screen.queryByTestId("banner-menu")).toBeNull();
    expect(b.host.commands("badge_resize").at(-1)).toEqual({ width: 406, height: 92 });
  });

  it("the menu closes when the start changes and after the always choice", () => {
    const b = setup();
    fireEvent.click(screen.getByTestId("banner-more"));
    b.host.fire("badge://state", state({ started: 1000 }));
    expect(screen.queryByTestId("banner-menu")).toBeNull();
    fireEvent.click(screen.getByTestId("banner-more"));
    fireEvent.click(screen.getByText("Always translate Zoom calls"));
    expect(screen.queryByTestId("banner-menu")).toBeNull();
    expect(b.host.commands("badge_action")).toEqual([{ action: "always", appId: "zoom", live: false, started: 1000 }]);
  });

  it("the pill shows Translating until 1.5 s after a segment, seen at the 250 ms tick", () => {
    const b = setup(state({ live: true }));
    expect(b.host.commands("badge_resize").at(-1)).toEqual({ width: 380, height: 62 });
    const text = () => screen.getByTestId("pill-state").textContent;
    expect(text()).toBe("Starting");
    b.host.fire("engine://event", { type: "status", state: "live" });
    b.clock.advance(250);
    expect(text()).toBe("Listening");
    b.host.fire("engine://event", { type: "segment", id: "s1" });
    expect(text()).toBe("Listening");
    b.clock.advance(250);
    expect(text()).toBe("Translating");
    b.clock.advance(1000);
    expect(text()).toBe("Translating");
    b.clock.advance(250);
    expect(text()).toBe("Listening");
  });

  it("the pill's buttons, elapsed time and paused look", () => {
    const host0 = setup(null);
    const start = host0.clock.now() - 65_000;
    host0.host.fire("badge://state", state({ live: true, started: start, voicesVolume: 0 }));
    expect(screen.getByTestId("pill-time").textContent).toBe("1:05");
    host0.clock.advance(1000);
    expect(screen.getByTestId("pill-time").textContent).toBe("1:06");
    for (const label of ["Pause", "Turn the original voices on", "Show captions", "Stop translating"]) fireEvent.click(screen.getByLabelText(label));
    expect(host0.actions()).toEqual(["pause", "voices", "captions", "stop"]);
    host0.host.fire("badge://state", state({ live: true, started: start, paused: true }));
    expect(screen.getByTestId("pill-state").textContent).toBe("Paused");
    expect(screen.getByTestId("pill").classList.contains("paused")).toBe(true);
    fireEvent.click(screen.getByLabelText("Resume"));
    expect(host0.actions().at(-1)).toBe("resume");
  });

  it("nothing is drawn without a state and bad states are ignored", () => {
    const b = setup(null);
    b.host.fire("badge://state", { appId: 3 });
    expect(screen.getByTestId("badge-root").children.length).toBe(0);
    expect(b.host.commands("badge_resize")).toEqual([]);
  });
});
