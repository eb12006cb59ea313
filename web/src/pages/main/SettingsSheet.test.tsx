import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSignal, Show } from "solid-js";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import type { AccountStatus } from "../../lib/account";
import { SETTINGS_KEY } from "../../lib/settings";
import { createUiStore, type UiStore } from "../../lib/store";
import { FakeEngine } from "../../test/fakeEngine";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";
import { ACCOUNT_LOAD_DELAY_MS, editTerm, GLOSSARY_LIMIT, micOptions, SettingsSheet, voicesDescription } from "./SettingsSheet";

const signedOut: AccountStatus = {
  signedIn: false, email: null, plan: null, minutesLeft: null, minutesIncluded: null, dubMinutesLeft: null,
  dubMinutesIncluded: null, periodEnd: null, billingUrl: null, billing: null,
};
const signedIn: AccountStatus = {
  ...signedOut, signedIn: true, email: "ana@example.com", plan: "free", minutesLeft: 42, minutesIncluded: 60,
  billingUrl: "https://billing.example.invalid/",
  billing: {
    plan: "free", status: "none", trialEndsAt: null, periodEndsAt: null, cancelAtPeriodEnd: false, canTrial: true,
    trialMinutes: 120, periodMinutes: 300, available: true,
  },
};

let stores: UiStore[] = [];
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  for (const s of stores) s.dispose();
  stores = [];
  vi.useRealTimers();
});

async function settle(ms = ACCOUNT_LOAD_DELAY_MS) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

function setup(o: { stored?: Record<string, unknown>; account?: AccountStatus | Error; mics?: string[] | Error; version?: string } = {}) {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ onboarded: true, ...(o.stored ?? {}) }));
  const engine = new FakeEngine();
  engine.mics = o.mics ?? ["Built-in", "USB headset"];
  const host = new MockBridge();
  Object.defineProperty(host, "version", { value: o.version ?? "1.4.2" });
  const account = o.account ?? signedOut;
  if (account instanceof Error) host.fail("auth_status", account.message);
  else host.answer("auth_status", account);
  const store = createUiStore({ engine, clock: new ManualClock(), host, path: "/index.html", storage: localStorage, browserLang: "en" });
  stores.push(store);
  store.uiActions.openSettings(true);
  const [open, setOpen] = createSignal(true);
  store.subscribe((s) => setOpen(s.settingsOpen));
  const opener = document.createElement("button");
  document.body.append(opener);
  opener.focus();
  const view = render(() => (
    <Show when={open()}>
      <SettingsSheet store={store} host={host} engine={engine} />
    </Show>
  ));
  return { engine, host, store, view, opener, s: () => store.getState() };
}

const accountRow = () => screen.getByTestId("account-row");
const button = (name: string) => screen.getByRole("button", { name });

describe("pure helpers", () => {
  it.each([
    [100, "As they are, under the translation"],
    [0, "Silent while the translation speaks"],
    [35, "At 35% while the translation speaks"],
  ])("voices %d", (v, text) => expect(voicesDescription(v)).toBe(text));

  it("an emptied glossary target is removed, not stored empty; texts are cut at 40", () => {
    const list = [{ source: "Acme", target: "Akme" }, { source: "" }];
    expect(editTerm(list, 0, "target", "")).toEqual([{ source: "Acme" }, { source: "" }]);
    expect(editTerm(list, 1, "source", "x".repeat(50))[1].source).toHaveLength(40);
  });

  it.each([
    [["A", "B"], null, ["", "A", "B"], ["System default", "A", "B"]],
    [["A"], "Gone mic", ["", "Gone mic", "A"], ["System default", "Gone mic (unavailable)", "A"]],
    [[], "A", ["", "A"], ["System default", "A (unavailable)"]],
  ])("microphones %j with %j stored", (names, stored, values, labels) => {
    const opts = micOptions(names, stored);
    expect(opts.map((o) => o.value)).toEqual(values);
    expect(opts.map((o) => o.label)).toEqual(labels);
  });
});

describe("frame", () => {
  it("is a modal dialog labelled Settings that takes focus, keeps Tab inside and gives focus back", async () => {
    const env = setup();
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent).toBe("Settings");
    expect(dialog.contains(document.activeElement)).toBe(true);
    const focusables = [...dialog.querySelectorAll<HTMLElement>("button:not(:disabled), input, select")];
    focusables.at(-1)!.focus();
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.activeElement).toBe(focusables[0]);
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(focusables.at(-1));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(env.s().settingsOpen).toBe(false);
    expect(document.activeElement).toBe(env.opener);
  });

  it("a press on the scrim closes, a press inside does not; Close closes", () => {
    const env = setup();
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(env.s().settingsOpen).toBe(true);
    fireEvent.mouseDown(screen.getByTestId("settings"));
    expect(env.s().settingsOpen).toBe(false);
    env.store.uiActions.openSettings(true);
    fireEvent.click(button("Close"));
    expect(env.s().settingsOpen).toBe(false);
  });

  it("toggle rows are buttons with aria-pressed that flip their setting", () => {
    const env = setup();
    const row = button(/Stop when the call ends/ as unknown as string);
    expect(row.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(row);
    expect(env.s().settings.stopWhenCallEnds).toBe(false);
    expect(row.getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByText(/Zoom, Meet, Teams or WhatsApp/)).toBeTruthy();
  });
});

describe("account", () => {
  it.each([
    ["signed out", signedOut, "Omvi account", "Sign in to translate your own calls", "Sign in"],
    ["signed in", signedIn, "ana@example.com", "Translation runs on your account", "Sign out"],
    ["signed in without e-mail", { ...signedIn, email: null }, "Signed in", "Translation runs on your account", "Sign out"],
    ["failing", new Error("offline"), "Omvi account", "Couldn't check your Omvi account. Try reopening Settings.", "Try again"],
  ] as const)("%s", async (_n, account, title, desc, control) => {
    setup({ account });
    expect(accountRow().textContent).toContain("Checking your account…");
    expect(accountRow().querySelector("button")).toBeNull();
    await settle();
    expect(accountRow().textContent).toContain(title);
    expect(accountRow().textContent).toContain(desc);
    expect(accountRow().querySelector("button")?.textContent).toBe(control);
  });

  it("signed in with a plan shows minutes and plan rows; the plan button opens billing", async () => {
    const env = setup({ account: signedIn });
    await settle();
    expect(screen.getByTestId("minutes-row").textContent).toContain("Translation time left today");
    const plan = screen.getByTestId("plan-row");
    expect(plan.textContent).toContain("Omvi Pro");
    fireEvent.click(plan.querySelector("button")!);
    expect(env.host.commands("open_external")).toEqual([{ url: signedIn.billingUrl }]);
  });

  it("loads 300 ms after opening and again 300 ms after the window gains focus", async () => {
    const env = setup();
    await settle(ACCOUNT_LOAD_DELAY_MS - 1);
    expect(env.host.commands("auth_status")).toHaveLength(0);
    await settle(1);
    expect(env.host.commands("auth_status")).toEqual([{ translationUrl: null }]);
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("focus"));
    await settle(ACCOUNT_LOAD_DELAY_MS - 1);
    expect(env.host.commands("auth_status")).toHaveLength(1);
    await settle(1);
    // Two focus events within the wait make one load.
    expect(env.host.commands("auth_status")).toHaveLength(2);
  });

  it("Try again clears the error and loads again", async () => {
    const env = setup({ account: new Error("offline") });
    await settle();
    env.host.answer("auth_status", signedOut);
    fireEvent.click(button("Try again"));
    expect(accountRow().textContent).toContain("Checking your account…");
    await settle();
    expect(accountRow().textContent).toContain("Sign in to translate your own calls");
  });

  const outcomes = [
    [{ state: "approved", email: "new@example.com", minutesLeft: 30 }, "new@example.com", "Sign out"],
    [{ state: "denied" }, "Sign-in was declined", "Sign in"],
    [{ state: "expired" }, "The code expired, try again", "Sign in"],
    [{ state: "error", message: "Service unavailable" }, "Service unavailable", "Sign in"],
  ] as const;
  it.each(outcomes)("sign-in ending %j", async (event, text, control) => {
    const env = setup();
    env.host.answer("auth_start", { userCode: "WDJBMJHT", verificationUri: "https://x.invalid/d", expiresIn: 900 });
    await settle();
    fireEvent.click(button("Sign in"));
    expect(accountRow().textContent).toContain("Getting a sign-in code…");
    await flush();
    expect(accountRow().textContent).toContain("Approve WDJB-MJHT in your browser");
    expect(accountRow().querySelector("button")).toBeNull();
    // The account is not reloaded while the sign-in waits.
    await settle(5 * ACCOUNT_LOAD_DELAY_MS);
    expect(env.host.commands("auth_status")).toHaveLength(1);
    env.host.fire("auth://status", event);
    await flush();
    expect(accountRow().textContent).toContain(text);
    expect(accountRow().querySelector("button")?.textContent).toBe(control);
    // Minutes come only with the next full load.
    expect(screen.queryByTestId("minutes-row")).toBeNull();
    if (event.state === "approved") {
      env.host.answer("auth_status", signedIn);
      await settle();
      expect(screen.getByTestId("minutes-row")).toBeTruthy();
    } else {
      await settle();
      expect(accountRow().textContent).toContain(text);
    }
  });

  it("a failing auth_start shows its message without the Error prefix", async () => {
    const env = setup();
    env.host.fail("auth_start", "Error: not available yet");
    await settle();
    fireEvent.click(button("Sign in"));
    await flush();
    expect(accountRow().textContent).toContain("not available yet");
    expect(accountRow().textContent).not.toContain("Error:");
    expect(button("Sign in")).toBeTruthy();
  });

  it("closing while a code is shown cancels the sign-in; reopening shows no code", async () => {
    const env = setup();
    env.host.answer("auth_start", { userCode: "ABCDEFGH", verificationUri: "u", expiresIn: 900 });
    await settle();
    fireEvent.click(button("Sign in"));
    await flush();
    expect(accountRow().textContent).toContain("ABCD-EFGH");
    env.store.uiActions.openSettings(false);
    expect(env.host.commands("auth_cancel")).toHaveLength(1);
    expect(env.host.listening("auth://status")).toBe(0);
    env.store.uiActions.openSettings(true);
    await settle();
    expect(accountRow().textContent).not.toContain("ABCD-EFGH");
    expect(accountRow().textContent).toContain("Sign in to translate your own calls");
  });

  it("signing out shows Signing out…, then the signed-out account", async () => {
    const env = setup({ account: signedIn });
    let release: () => void = () => {};
    env.host.answer("auth_sign_out", () => new Promise<void>((r) => (release = r)));
    await settle();
    fireEvent.click(button("Sign out"));
    expect(accountRow().textContent).toContain("Signing out…");
    expect(button("Sign out").hasAttribute("disabled")).toBe(true);
    release();
    await flush();
    expect(accountRow().textContent).toContain("Omvi account");
    expect(button("Sign in")).toBeTruthy();
  });
});

describe("names and terms", () => {
  it("the 24th entry removes the add button; removing one brings it back", () => {
    const glossary = Array.from({ length: GLOSSARY_LIMIT - 1 }, (_, i) => ({ source: `t${i}` }));
    const env = setup({ stored: { glossary } });
    fireEvent.click(button("Add a name or term"));
    expect(env.s().settings.glossary).toHaveLength(24);
    expect(env.s().settings.glossary[23]).toEqual({ source: "" });
    expect(screen.queryByRole("button", { name: "Add a name or term" })).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]);
    expect(env.s().settings.glossary).toHaveLength(23);
    expect(env.s().settings.glossary[0].source).toBe("t1");
    expect(button("Add a name or term")).toBeTruthy();
  });

  it("clearing a translation drops the target key; the context is limited to 250", () => {
    const env = setup({ stored: { glossary: [{ source: "Acme", target: "Akme" }] } });
    fireEvent.input(screen.getByLabelText("Translation, optional"), { target: { value: "" } });
    expect(env.s().settings.glossary).toEqual([{ source: "Acme" }]);
    expect("target" in env.s().settings.glossary[0]).toBe(false);
    const context = screen.getByLabelText("What your calls are about") as HTMLInputElement;
    expect(context.maxLength).toBe(250);
    fireEvent.input(context, { target: { value: "y".repeat(300) } });
    expect(env.s().settings.context).toHaveLength(250);
  });
});

describe("video offers and the language model", () => {
  const row = () => screen.getByTestId("media-row");

  it("a model already in place stores the setting without download or progress", async () => {
    const env = setup();
    env.host.answer("language_model_ready", true);
    fireEvent.click(row());
    await flush();
    expect(env.host.commands("get_language_model")).toHaveLength(0);
    expect(env.s().settings.mediaPrompt).toBe(true);
    expect(row().textContent).not.toContain("Getting the language model");
    fireEvent.click(row());
    expect(env.s().settings.mediaPrompt).toBe(false);
  });

  it("downloads with progress, ignores presses meanwhile, and turns on at the end", async () => {
    const env = setup();
    let done: () => void = () => {};
    env.host.answer("language_model_ready", false);
    env.host.answer("get_language_model", () => new Promise<void>((r) => (done = r)));
    fireEvent.click(row());
    await flush();
    expect(row().textContent).toContain("Getting the language model, 0 of 44 MB");
    expect(row().hasAttribute("disabled")).toBe(true);
    env.host.fire("lid://progress", { received: 12_600_000, total: 43_537_433 });
    expect(row().textContent).toContain("Getting the language model, 13 of 44 MB");
    env.host.fire("lid://progress", { received: "lots" });
    expect(row().textContent).toContain("13 of 44 MB");
    fireEvent.click(row());
    expect(env.host.commands("language_model_ready")).toHaveLength(1);
    done();
    await flush();
    expect(env.s().settings.mediaPrompt).toBe(true);
    expect(env.host.listening("lid://progress")).toBe(0);
    expect(row().textContent).toContain("Omvi listens to a few seconds of what starts playing to tell its language, on your computer");
  });

  it("a failing download leaves the setting off and shows the message", async () => {
    const env = setup();
    env.host.answer("language_model_ready", false).fail("get_language_model", "Error: not available yet");
    fireEvent.click(row());
    await flush();
    expect(env.s().settings.mediaPrompt).toBe(false);
    expect(row().textContent).toContain("not available yet");
    expect(row().classList.contains("is-error")).toBe(true);
    expect(env.host.listening("lid://progress")).toBe(0);
  });
});

describe("captions, audio, about, privacy, shortcuts", () => {
  it("caption size, colour radio group and background write their settings", () => {
    const env = setup();
    fireEvent.click(button("Large"));
    expect(env.s().settings.captionSize).toBe("xl");
    const group = screen.getByRole("radiogroup", { name: "Caption color" });
    const radios = [...group.querySelectorAll("[role=radio]")];
    expect(radios.map((r) => r.getAttribute("aria-label"))).toEqual(["White", "Yellow", "Cyan", "Green"]);
    expect(radios.map((r) => r.getAttribute("title"))).toEqual(["White", "Yellow", "Cyan", "Green"]);
    fireEvent.click(radios[2]);
    expect(env.s().settings.captionColor).toBe("cyan");
    expect(radios[2].getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(radios[2], { key: "ArrowRight" });
    expect(env.s().settings.captionColor).toBe("green");
    fireEvent.input(screen.getByLabelText("Caption background"), { target: { value: "30" } });
    expect(env.s().settings.captionBg).toBe(30);
  });

  it("an unplugged stored microphone shows as unavailable and stays chosen", async () => {
    const env = setup({ stored: { micDevice: "Old USB" } });
    await flush();
    const select = screen.getByLabelText("Microphone") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["System default", "Old USB (unavailable)", "Built-in", "USB headset"]);
    expect(select.value).toBe("Old USB");
    fireEvent.change(select, { target: { value: "" } });
    expect(env.s().settings.micDevice).toBeNull();
  });

  it("a failing microphone list shows only the default and the stored one", async () => {
    setup({ stored: { micDevice: "Mic A" }, mics: new Error("not available yet") });
    await flush();
    const select = screen.getByLabelText("Microphone") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["System default", "Mic A (unavailable)"]);
  });

  it("the voices slider sets the level and the text follows", () => {
    const env = setup();
    fireEvent.input(screen.getByLabelText("Original voices volume"), { target: { value: "0" } });
    expect(env.s().settings.voicesVolume).toBe(0);
    expect(screen.getByText("Silent while the translation speaks")).toBeTruthy();
  });

  it("version from the bridge, update offer, usage switch and shortcut rows", async () => {
    const env = setup();
    env.host.answer("analytics_enabled", false);
    expect(screen.getByText("Version 1.4.2")).toBeTruthy();
    expect(screen.getByText("Omvi updates itself when a new version is out")).toBeTruthy();
    env.store.setState({ update: "1.5.0" });
    expect(screen.getByText("Omvi 1.5.0 is ready to install")).toBeTruthy();
    fireEvent.click(button("Restart to update"));
    expect(env.host.commands("install_update")).toHaveLength(1);
    const usage = button(/Share usage data/ as unknown as string);
    expect(usage.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(usage);
    expect(usage.getAttribute("aria-pressed")).toBe("false");
    expect(env.host.commands("set_analytics_enabled")).toEqual([{ on: false }]);
    expect(screen.getByText("Works while another app is in front, off until you set one")).toBeTruthy();
    const keys = [...document.querySelectorAll(".shortcut")].map((k) => [...k.querySelectorAll("kbd")].map((c) => c.textContent).join(" "));
    expect(keys).toEqual(["Ctrl Shift T", "Ctrl Shift C", "Ctrl N", "Ctrl ,"]);
  });

  it("the stored usage choice is read when the sheet opens", async () => {
    const engine = new FakeEngine();
    const host = new MockBridge().answer("analytics_enabled", false).answer("auth_status", signedOut);
    const store = createUiStore({ engine, clock: new ManualClock(), host, path: "/index.html", storage: localStorage });
    stores.push(store);
    render(() => <SettingsSheet store={store} host={host} engine={engine} />);
    await flush();
    expect(button(/Share usage data/ as unknown as string).getAttribute("aria-pressed")).toBe("false");
  });
});
