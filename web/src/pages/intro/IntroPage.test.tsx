import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { changedSettings, IntroPage } from "./IntroPage";
import { createUiStore, type UiStore } from "../../lib/store";
import { defaultSettings } from "../../lib/settings";
import { WebEngine } from "../../lib/engine";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";
import { fakeFilmEnv } from "../../test/fakeFilm";

let stores: UiStore[] = [];
afterEach(() => {
  cleanup();
  for (const s of stores) s.dispose();
  stores = [];
});

function setup(o: { pending?: unknown; signedIn?: boolean } = {}) {
  const host = new MockBridge().answer("intro_request", o.pending ?? null).answer("auth_status", { signedIn: !!o.signedIn, email: null });
  const clock = new ManualClock();
  const st = createUiStore({ engine: new WebEngine(clock), clock, host, path: "/intro.html", storage: localStorage, browserLang: "en" });
  stores.push(st);
  // Animations off: each film opens on its end card.
  const { env } = fakeFilmEnv({ reduced: true });
  render(() => <IntroPage host={host} store={st} clock={clock} filmEnv={env} />);
  return { host, clock, st };
}

describe("changedSettings", () => {
  const base = defaultSettings("en");
  it.each([
    ["nothing changed", {}, {}],
    ["a primitive", { onboarded: true }, { onboarded: true }],
    ["the same primitive again", { yourLang: "en" }, {}],
    ["an equal but new list", { alwaysLangs: [...base.alwaysLangs] }, { alwaysLangs: [...base.alwaysLangs] }],
  ])("%s", (_n, change, want) => expect(changedSettings(base, { ...base, ...change })).toEqual(want));
});

describe("intro page", () => {
  it("a play from both the event and intro_request plays once, and an early play still plays", async () => {
    const t = setup({ pending: { id: 1, lang: "de", onboarding: false } });
    await flush();
    expect(screen.getByTestId("fm-headline")).toBeTruthy();
    t.host.fire("intro://play", { id: 1, lang: "de", onboarding: false });
    expect(t.host.commands("intro_float")).toEqual([{ on: true }]);
    expect(t.st.getState().settings.yourLang).toBe("de");
  });

  it("a film-only play ends with finish_intro {youtube: null} and no sync, 600 ms after Get started", async () => {
    const t = setup();
    await flush();
    t.host.fire("intro://play", { id: 2, lang: "en", onboarding: false });
    fireEvent.click(screen.getByText("Get started"));
    t.clock.advance(599);
    expect(t.host.commands("finish_intro")).toEqual([]);
    t.clock.advance(1);
    await flush();
    expect(t.host.commands("finish_intro")).toEqual([{ youtube: null }]);
    expect(t.host.emits("settings://sync")).toEqual([]);
    expect(screen.queryByTestId("film")).toBeNull();
  });

  it.each(["Enter", "Escape"])("%s leaves the film", async (key) => {
    const t = setup();
    await flush();
    t.host.fire("intro://play", { id: 1, lang: "en", onboarding: false });
    fireEvent.keyDown(window, { key });
    t.clock.advance(600);
    await flush();
    expect(t.host.commands("finish_intro")).toEqual([{ youtube: null }]);
  });

  it("a first start goes from the film to the cards; Escape after sign-in syncs onboarded and finishes", async () => {
    const t = setup({ signedIn: true });
    await flush();
    t.host.fire("intro://play", { id: 1, lang: "ar", onboarding: true });
    expect(screen.getByTestId("fm-headline").getAttribute("dir")).toBe("rtl");
    fireEvent.click(screen.getByText("Get started"));
    t.clock.advance(600);
    await flush();
    expect(screen.getByTestId("onb-card").classList.contains("glass")).toBe(true);
    expect(t.host.commands("intro_float")).toEqual([{ on: true }, { on: false }]);
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(t.host.emits("settings://sync")).toEqual([{ onboarded: true }]);
    expect(t.host.commands("finish_intro")).toEqual([{ youtube: false }]);
    expect(screen.queryByTestId("onb-card")).toBeNull();
  });

  it("an older or repeated id is ignored", async () => {
    const t = setup();
    await flush();
    t.host.fire("intro://play", { id: 3, lang: "en", onboarding: false });
    t.host.fire("intro://play", { id: 2, lang: "fr", onboarding: true });
    expect(t.host.commands("intro_float").length).toBe(1);
    expect(t.st.getState().settings.yourLang).toBe("en");
  });
});
