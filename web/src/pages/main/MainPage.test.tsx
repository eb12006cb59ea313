import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@solidjs/testing-library";
import { MainPage } from "./MainPage";
import { createUiStore, type UiStore } from "../../lib/store";
import { SETTINGS_KEY } from "../../lib/settings";
import { FakeEngine } from "../../test/fakeEngine";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";

let stores: UiStore[] = [];
afterEach(() => {
  cleanup();
  for (const s of stores) s.dispose();
  stores = [];
});

function setup(stored: Record<string, unknown>, ready: unknown) {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(stored));
  const clock = new ManualClock();
  const host = new MockBridge()
    .answer("app_ready", ready)
    .answer("system_languages", [])
    .answer("auth_status", { signedIn: false, email: null });
  const st = createUiStore({ engine: new FakeEngine(), clock, host, path: "/index.html", storage: localStorage, browserLang: "en" });
  stores.push(st);
  render(() => <MainPage host={host} store={st} />);
  return { host, st };
}

describe("main page and onboarding", () => {
  it.each([
    ["the core plays the intro: the cards wait here, nothing of the shell", false, true, "onb-card"],
    ["the core skipped the intro: onboarded, the welcome card", false, false, "main-root"],
    ["an onboarded user: the welcome card", true, false, "main-root"],
  ])("%s", async (_name, onboarded, ready, shown) => {
    const t = setup({ onboarded }, ready);
    await flush();
    await flush();
    expect(screen.queryByTestId(shown)).toBeTruthy();
    const other = shown === "main-root" ? "onb-card" : "main-root";
    expect(screen.queryByTestId(other)).toBeNull();
    expect(t.host.commands("app_ready")).toEqual([{ intro: !onboarded, lang: "en" }]);
  });

  it("finishing the cards in the main window marks onboarded and shows the shell", async () => {
    const t = setup({ onboarded: false }, true);
    await flush();
    expect(screen.getByTestId("onb-card")).toBeTruthy();
    t.st.uiActions.updateSettings({ onboarded: true });
    await flush();
    expect(screen.getByText("Omvi is up and running")).toBeTruthy();
  });
});
