import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { PromptPage, promptTexts, type PromptOffer } from "./PromptPage";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";

afterEach(cleanup);

const offer = (o: Partial<PromptOffer> = {}): PromptOffer => ({
  kind: "call", app: "Zoom", browser: false, lang: "es", target: "en", canAlways: true, ...o,
});

describe("prompt texts", () => {
  it.each([
    ["call", offer(), "Zoom call started", "Translate it into English", "Always translate Zoom"],
    ["call in a browser", offer({ app: "Firefox", browser: true }), "Call started in Firefox", "Translate it into English", "Always translate Firefox"],
    ["media in a browser", offer({ kind: "media", app: "Firefox", browser: true }), "This video is in Spanish", "Translate it into English", "Always translate Spanish"],
    ["media from a listed player", offer({ kind: "media", app: "VLC" }), "This video is in Spanish", "Translate it into English", "Always translate Spanish"],
    ["media from VLC media player", offer({ kind: "media", app: "VLC media player" }), "This audio is in Spanish", "Translate it into English", "Always translate Spanish"],
    ["media from Podcasts", offer({ kind: "media", app: "Podcasts", lang: "de", target: "fr" }), "This podcast is in German", "Translate it into French", "Always translate German"],
    ["media without a heard language", offer({ kind: "media", app: "Rhythmbox", lang: null }), "This audio is in Auto-detect", "Translate it into English", "Always translate Auto-detect"],
    ["ended", offer({ kind: "ended" }), "Call ended", "Omvi stopped translating", null],
  ])("%s", (_name, o, title, sub, always) => {
    const t = promptTexts(o);
    expect([t.title, t.subtitle, t.always?.label ?? null]).toEqual([title, sub, always]);
  });
});

function setup() {
  const host = new MockBridge();
  const clock = new ManualClock();
  render(() => <PromptPage host={host} clock={clock} />);
  const answers = () => host.commands("prompt_answer").map((a) => a.action);
  const card = () => screen.getByTestId("prompt");
  const buttons = () => [...card().querySelectorAll("button")].map((b) => b.textContent);
  return { host, clock, answers, card, buttons };
}

describe("prompt page", () => {
  it("draws nothing before an offer, then an alert dialog named by its title", () => {
    const p = setup();
    expect(screen.queryByTestId("prompt")).toBeNull();
    p.host.fire("prompt://show", offer());
    expect(p.card().getAttribute("role")).toBe("alertdialog");
    expect(p.card().getAttribute("aria-label")).toBe("Zoom call started");
    expect(p.buttons()).toEqual(["Always translate Zoom", "Not now", "Translate"]);
  });

  it.each([
    ["call, canAlways false", offer({ canAlways: false }), ["Not now", "Translate"]],
    ["media without a heard language", offer({ kind: "media", app: "Rhythmbox", lang: null }), ["Always translate Auto-detect", "Not now", "Translate"]],
    ["ended", offer({ kind: "ended" }), ["Keep translating", "Open Omvi"]],
  ])("buttons: %s", (_name, o, want) => {
    const p = setup();
    p.host.fire("prompt://show", o);
    expect(p.buttons()).toEqual(want);
  });

  it.each([
    ["Translate", offer(), "translate"],
    ["Not now", offer(), "dismiss"],
    ["Always translate Zoom", offer(), "always"],
    ["Open Omvi", offer({ kind: "ended" }), "open"],
    ["Keep translating", offer({ kind: "ended" }), "resume"],
  ])("%s answers %s once and stops the count", (label, o, action) => {
    const p = setup();
    p.host.fire("prompt://show", o);
    fireEvent.click(screen.getByText(label));
    p.clock.advance(60_000);
    expect(p.answers()).toEqual([action]);
  });

  it.each([
    ["call", 30_000],
    ["media", 20_000],
    ["ended", 9_000],
  ] as const)("%s times out after %i ms", (kind, ms) => {
    const p = setup();
    p.host.fire("prompt://show", offer({ kind }));
    p.clock.advance(ms - 250);
    expect(p.answers()).toEqual([]);
    p.clock.advance(250);
    expect(p.answers()).toEqual(["timeout"]);
    p.clock.advance(60_000);
    expect(p.answers()).toEqual(["timeout"]);
  });

  it("the pointer on the card pauses the count; leaving resumes without a reset", () => {
    const p = setup();
    p.host.fire("prompt://show", offer({ kind: "ended" }));
    p.clock.advance(5_000);
    fireEvent.pointerEnter(p.card());
    p.clock.advance(120_000);
    expect(p.answers()).toEqual([]);
    fireEvent.pointerLeave(p.card());
    p.clock.advance(3_750);
    expect(p.answers()).toEqual([]);
    p.clock.advance(250);
    expect(p.answers()).toEqual(["timeout"]);
  });

  it("a new offer restarts the count from its own kind's time and clears the hover", () => {
    const p = setup();
    p.host.fire("prompt://show", offer({ kind: "call" }));
    fireEvent.pointerEnter(p.card());
    p.clock.advance(25_000);
    p.host.fire("prompt://show", offer({ kind: "ended" }));
    p.clock.advance(8_750);
    expect(p.answers()).toEqual([]);
    p.clock.advance(250);
    expect(p.answers()).toEqual(["timeout"]);
  });

  it("the same offer shown again counts from the start", () => {
    const p = setup();
    p.host.fire("prompt://show", offer({ kind: "ended" }));
    p.clock.advance(8_000);
    p.host.fire("prompt://show", offer({ kind: "ended" }));
    p.clock.advance(8_000);
    expect(p.answers()).toEqual([]);
  });

  it("a hide stops the count and keeps the card drawn", async () => {
    const p = setup();
    p.host.fire("prompt://show", offer({ kind: "ended" }));
    p.host.fire("prompt://hide", null);
    p.clock.advance(60_000);
    expect(p.answers()).toEqual([]);
    expect(p.clock.pending()).toBe(0);
    expect(screen.getByTestId("prompt-title").textContent).toBe("Call ended");
  });

  it("a failing answer is not reported", async () => {
    const p = setup();
    p.host.fail("prompt_answer", "not available yet");
    p.host.fire("prompt://show", offer());
    fireEvent.click(screen.getByText("Translate"));
    await flush();
    expect(p.answers()).toEqual(["translate"]);
    expect(screen.getByTestId("prompt")).toBeTruthy();
  });
});
