import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import type { PanelState } from "../../lib/store";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";
import { elapsedText, languageRoute, PanelPage, voicesHint, voicesValueText } from "./PanelPage";

afterEach(() => cleanup());

const idle: PanelState = {
  runId: null, live: false, finishing: false, kind: null, paused: false, startedAt: null, yourLang: "en", theirLang: "auto",
  engine: "idle", network: null, message: null, billing: null, gap: null, originalVoicesUnavailable: false, captionsOpen: false,
  voices: null, captions: { size: "l", color: "white", bg: 80 }, speak: null, speakFrom: "en", talkLang: null, talkLangs: null,
};

function setup() {
  const host = new MockBridge();
  const clock = new ManualClock();
  render(() => <PanelPage host={host} clock={clock} />);
  const state = (s: Partial<PanelState>) => host.fire("panel://state", { ...idle, ...s });
  const emitted = (action: string) => host.emits("app://panel").filter((p) => (p as { action: string }).action === action);
  const prompts = () => host.emits("app://prompt");
  return { host, clock, state, emitted, prompts };
}

const live = (o: Partial<PanelState> = {}): Partial<PanelState> => ({
  runId: "r1", live: true, kind: "call", engine: "live", startedAt: 1_700_000_000_000 - 65_000, voices: 40, ...o,
});

const pointer = (el: Element, type: "pointerDown" | "pointerMove" | "pointerUp", x: number, y: number) =>
  fireEvent[type](el, { button: 0, pointerId: 1, screenX: x, screenY: y });

describe("helpers", () => {
  it.each([
    [null, 0, ""],
    [0, 9_999, "0:09"],
    [0, 65_000, "1:05"],
    [0, 3_725_000, "62:05"],
  ])("elapsed from %j to %d", (start, now, text) => expect(elapsedText(start, now)).toBe(text));

  it.each([
    [{ live: false, kind: null, yourLang: "en", theirLang: "auto" }, { source: null, target: "en", field: "yourLang" }],
    [{ live: true, kind: "call", yourLang: "de", theirLang: "fr" }, { source: "fr", target: "de", field: "yourLang" }],
    [{ live: true, kind: "me", yourLang: "en", theirLang: "auto" }, { source: "en", target: "es", field: "theirLang" }],
    [{ live: true, kind: "me", yourLang: "ru", theirLang: "auto" }, { source: "ru", target: "en", field: "theirLang" }],
  ] as const)("route %j", (s, want) => expect(languageRoute(s as PanelState)).toEqual(want));

  it.each([
    [0, "Off", "Only the game sound, music and effects stay"],
    [100, "Full", "The original as it is, under the translation"],
    [40, "40%", "The other sounds stay as they are"],
  ])("voices %d", (v, value, hint) => {
    expect(voicesValueText(v)).toBe(value);
    expect(voicesHint(v)).toBe(hint);
  });
});

describe("panel page", () => {
  it("says hello when listening and stays empty until the first state; mistyped states are ignored", () => {
    const env = setup();
    expect(env.host.listening("panel://state")).toBe(1);
    expect(env.emitted("hello")).toHaveLength(1);
    expect(screen.queryByTestId("route")).toBeNull();
    env.host.fire("panel://state", { live: "yes" });
    expect(screen.queryByTestId("route")).toBeNull();
    env.state({});
    expect(screen.getByTestId("route").textContent).toContain("Any language");
  });

  it("start emits once, hides the panel, and shows Finishing translation while finishing", async () => {
    const env = setup();
    env.state({});
    const start = screen.getByRole("button", { name: /Start translating/ });
    fireEvent.click(start);
    fireEvent.click(start);
    await flush();
    expect(env.emitted("start")).toEqual([{ action: "start", kind: "call" }]);
    expect(env.host.commands("hide_panel")).toHaveLength(1);
    env.state({ finishing: true });
    expect(screen.getByRole("button", { name: /Finishing translation/ }).hasAttribute("disabled")).toBe(true);
  });

  it("live: status chip with its clock, voices, captions and run controls", () => {
    const env = setup();
    env.state(live());
    const status = screen.getAllByRole("status").find((s) => s.classList.contains("pn-status"))!;
    expect(status.textContent).toBe("Translating1:05");
    env.clock.advance(1000);
    expect(status.textContent).toBe("Translating1:06");
    env.state(live({ paused: true }));
    expect(status.textContent).toContain("Paused");
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    env.state(live({ engine: "connecting" }));
    expect(status.textContent).toContain("Starting");
    expect(screen.getByRole("button", { name: "Pause" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    fireEvent.click(screen.getByRole("button", { name: "Turn the original voices off" }));
    fireEvent.input(screen.getByLabelText("Original voices volume"), { target: { value: "70" } });
    expect(env.prompts()).toEqual([
      { action: "resume", runId: "r1" },
      { action: "stop", runId: "r1" },
      { action: "voices-toggle", runId: "r1" },
      { action: "voices", runId: "r1", volume: 70 },
    ]);
    // The clock stops with the run.
    env.state({});
    expect(env.clock.pending()).toBe(0);
  });

  it("no voices level during a live run hides only the voices section", () => {
    const env = setup();
    env.state(live({ voices: null }));
    expect(screen.queryByTestId("voices")).toBeNull();
    expect(screen.getByRole("button", { name: /Captions/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
  });

  it("captions switch and style rows emit their actions", () => {
    const env = setup();
    env.state(live());
    fireEvent.click(screen.getByRole("button", { name: /Captions/ }));
    expect(env.emitted("captions")).toEqual([{ action: "captions", open: true, runId: "r1" }]);
    env.state(live({ captionsOpen: true }));
    fireEvent.click(screen.getByRole("button", { name: "Small" }));
    fireEvent.click(screen.getByRole("radio", { name: "Yellow" }));
    fireEvent.input(screen.getByLabelText("Caption background"), { target: { value: "3" } });
    expect(env.emitted("captions-style").map((p) => (p as { style: unknown }).style)).toEqual([{ size: "m" }, { color: "yellow" }, { bg: 3 }]);
  });

  it("a held voices slider keeps its value against new states; the next state after release applies", () => {
    const env = setup();
    env.state(live({ voices: 40 }));
    const slider = screen.getByLabelText("Original voices volume") as HTMLInputElement;
    fireEvent.pointerDown(slider.parentElement!);
    fireEvent.input(slider, { target: { value: "80" } });
    env.state(live({ voices: 55 }));
    expect(slider.value).toBe("80");
    fireEvent.pointerUp(slider.parentElement!);
    env.state(live({ voices: 20 }));
    expect(slider.value).toBe("20");
  });

  it("the me route puts your language first; picking French emits theirLang; the same target emits nothing", async () => {
    const env = setup();
    env.state(live({ kind: "me", yourLang: "en", theirLang: "auto" }));
    const route = screen.getByTestId("route");
    expect(route.querySelector(".pn-from")!.textContent).toContain("English");
    expect(route.querySelector(".pn-route-name")!.textContent).toBe("Spanish");
    const pick = (name: string) => {
      fireEvent.click(route.querySelector("button")!);
      const option = [...document.querySelectorAll("[role=option]")].find((o) => o.querySelector(".pop-name")?.textContent === name)!;
      fireEvent.click(option);
    };
    pick("Spanish");
    expect(env.emitted("lang")).toHaveLength(0);
    pick("French");
    expect(env.emitted("lang")).toEqual([{ action: "lang", theirLang: "fr" }]);
  });

  it("Escape closes only the language list when it is open, else hides the panel", () => {
    const env = setup();
    env.state({});
    fireEvent.click(screen.getByTestId("route").querySelector("button")!);
    const search = screen.getByRole("combobox");
    fireEvent.keyDown(search, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(env.host.commands("hide_panel")).toHaveLength(0);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(env.host.commands("hide_panel")).toHaveLength(1);
  });

  it("head drag: 2 px sends start and drop only; further moves are relative to the press; a press on Close never drags", () => {
    const env = setup();
    env.state({});
    const head = screen.getByTestId("panel-head");
    pointer(head, "pointerDown", 100, 100);
    pointer(head, "pointerMove", 102, 100);
    pointer(head, "pointerUp", 102, 100);
    pointer(head, "pointerUp", 102, 100);
    expect(env.host.calls.map((c) => c.command).filter((c) => c.startsWith("panel_drag") || c === "panel_drop")).toEqual([
      "panel_drag_start",
      "panel_drop",
    ]);
    pointer(head, "pointerDown", 10, 10);
    pointer(head, "pointerMove", 12, 12);
    pointer(head, "pointerMove", 13, 10);
    pointer(head, "pointerMove", 11, 11);
    pointer(head, "pointerMove", 30, 5);
    fireEvent.lostPointerCapture(head, { pointerId: 1 });
    expect(env.host.commands("panel_drag")).toEqual([
      { dx: 3, dy: 0 },
      { dx: 1, dy: 1 },
      { dx: 20, dy: -5 },
    ]);
    expect(env.host.commands("panel_drop")).toHaveLength(2);
    const close = screen.getByRole("button", { name: "Close" });
    pointer(close, "pointerDown", 0, 0);
    pointer(close, "pointerMove", 50, 0);
    expect(env.host.commands("panel_drag_start")).toHaveLength(2);
  });

  it("the setup note survives the next run's start and goes when that run ends", () => {
    const env = setup();
    env.state({});
    env.host.fire("panel://setup-done", null);
    expect(screen.getByText("Setup is complete")).toBeTruthy();
    env.state(live());
    expect(screen.getByText("Setup is complete")).toBeTruthy();
    env.state({});
    expect(screen.queryByText("Setup is complete")).toBeNull();
  });

  it("lower notes: weak network first, then the message with its billing button, then the gap", () => {
    const env = setup();
    env.state(live({ network: { state: "weak", voiceHeld: false }, message: "Out of time", gap: "1.2 s of audio skipped." }));
    const notes = () => [...document.querySelectorAll(".pn-note")].map((n) => n.textContent);
    expect(notes()).toHaveLength(1);
    expect(notes()[0]).not.toContain("Out of time");
    env.state(live({ message: "Out of time", billing: { label: "Upgrade now", url: "https://b.invalid/" }, gap: "x" }));
    fireEvent.click(screen.getByRole("button", { name: "Upgrade now" }));
    expect(env.host.commands("open_external")).toEqual([{ url: "https://b.invalid/" }]);
    expect(env.host.commands("hide_panel")).toHaveLength(1);
    env.state(live({ gap: "1.2 s of audio skipped." }));
    expect(notes()).toEqual(["1.2 s of audio skipped."]);
  });

  it("Settings shows the app then asks the main window; the Upgrade link comes from the account", async () => {
    const host = new MockBridge().answer("auth_status", {
      signedIn: true, email: "a@b.c", plan: "free", minutesLeft: 1, minutesIncluded: 60, dubMinutesLeft: null,
      dubMinutesIncluded: null, periodEnd: null, billingUrl: "https://billing.invalid/",
      billing: { plan: "free", status: "none", trialEndsAt: null, periodEndsAt: null, cancelAtPeriodEnd: false, canTrial: false, trialMinutes: null, periodMinutes: null, available: true },
    });
    render(() => <PanelPage host={host} clock={new ManualClock()} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await flush();
    expect(host.calls.map((c) => c.command).filter((c) => c === "show_app")).toHaveLength(1);
    expect(host.emits("app://settings")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Upgrade" }));
    expect(host.commands("open_external")).toEqual([{ url: "https://billing.invalid/" }]);
    expect(host.commands("auth_status")[0]).toEqual({ translationUrl: null });
  });
});
