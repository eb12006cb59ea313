import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createRoot } from "solid-js";
import { Onboarding, PERMISSIONS, PermissionRow, stepList, usePermissions, type PermissionState } from "./Onboarding";
import { createUiStore, type UiStore } from "./store";
import { WebEngine } from "./engine";
import { flush, ManualClock, MockBridge } from "../test/mockBridge";
import { fakeFilmEnv } from "../test/fakeFilm";

let stores: UiStore[] = [];
afterEach(() => {
  cleanup();
  for (const s of stores) s.dispose();
  stores = [];
});

function setup(o: { signedIn?: boolean; overlay?: boolean; host?: MockBridge; withFinish?: boolean } = {}) {
  const host = (o.host ?? new MockBridge()).answer("auth_status", { signedIn: !!o.signedIn, email: o.signedIn ? "ana@example.com" : null });
  Object.defineProperty(host, "videoHomeUrl", { value: "https://video.example/home" });
  const clock = new ManualClock();
  const st = createUiStore({ engine: new WebEngine(clock), clock, host, path: "/index.html", storage: localStorage, browserLang: "en" });
  stores.push(st);
  const finished: boolean[] = [];
  render(() => (
    <Onboarding host={host} store={st} clock={clock} overlay={o.overlay} onFinish={o.withFinish ? (y) => finished.push(y) : undefined} />
  ));
  const step = () => screen.getByTestId("onb-step").dataset.step;
  const click = (text: string) => fireEvent.click(screen.getByText(text));
  const tracked = (event: string) => host.commands("track_event").filter((a) => a.event === event).map((a) => a.properties);
  return { host, clock, st, finished, step, click, tracked, settings: () => st.getState().settings };
}

// A signed-in user from the first card to the calls card (the account card moves on by itself).
async function toCalls(o: ReturnType<typeof setup>) {
  await flush();
  o.click("Continue");
  await flush();
  o.clock.advance(1100);
}

describe("onboarding steps", () => {
  it("runs four steps on this desktop and never shows permissions", async () => {
    expect(stepList(false)).toEqual(["language", "account", "calls", "done"]);
    expect(stepList(true)).toEqual(["language", "permissions", "account", "calls", "done"]);
    const o = setup();
    await flush();
    const dots = () => [...screen.getByTestId("onb-progress").children].map((d) => d.classList.contains("on"));
    expect(dots()).toEqual([true, false, false, false]);
    expect(o.step()).toBe("language");
    o.click("Continue");
    expect(o.step()).toBe("account");
    expect(dots()).toEqual([true, true, false, false]);
    expect(screen.getByText("Omvi is free to use")).toBeTruthy();
  });

  it("a signed-in user sees Signed in with the e-mail and moves on after 1100 ms", async () => {
    const o = setup({ signedIn: true });
    await flush();
    o.click("Continue");
    await flush();
    expect(screen.getByTestId("onb-signed").textContent).toBe("Signed in as ana@example.com");
    o.clock.advance(1099);
    expect(o.step()).toBe("account");
    o.clock.advance(1);
    expect(o.step()).toBe("calls");
  });

  it("the call step's switch inverts the call offer", async () => {
    const o = setup({ signedIn: true });
    await toCalls(o);
    expect(o.step()).toBe("calls");
    const before = o.settings().callPrompt;
    fireEvent.click(screen.getByTestId("onb-call-toggle"));
    expect(o.settings().callPrompt).toBe(!before);
    expect(screen.getByTestId("onb-call-toggle").getAttribute("aria-checked")).toBe(String(!before));
  });

  it.each([
    ["Escape before sign-in does nothing", false, "language", null],
    ["Escape after sign-in skips from language", true, "language", { step: "language", skipped: true, youtube: false }],
  ])("%s", async (_n, signedIn, _at, want) => {
    const o = setup({ signedIn, withFinish: true });
    await flush();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(o.tracked("onboarding_finished")).toEqual(want ? [want] : []);
    expect(o.settings().onboarded).toBe(!!want);
    expect(o.finished).toEqual(want ? [false] : []);
  });

  it("overlay mode stops floating and shrinks the intro window", async () => {
    const o = setup({ overlay: true, withFinish: true });
    await flush();
    expect(o.host.commands("intro_float")).toEqual([{ on: false }]);
    expect(o.host.commands("intro_compact")).toEqual([{}]);
  });
});

describe("account step", () => {
  async function toAccount(host = new MockBridge()) {
    const o = setup({ host, withFinish: true });
    await flush();
    o.click("Continue");
    await flush();
    return o;
  }

  it("shows the code, then Signed in on approval and moves on after 1300 ms", async () => {
    const host = new MockBridge().answer("auth_start", { userCode: "ABCD2345", verificationUri: "https://example.com/device", expiresIn: 900 });
    const o = await toAccount(host);
    o.click("Sign in or create account");
    await flush();
    expect(screen.getByTestId("onb-code").textContent).toBe("ABCD-2345");
    o.click("Open the page again");
    expect(host.commands("open_external")).toEqual([{ url: "https://example.com/device" }]);
    host.fire("auth://status", { state: "approved", email: "bo@example.com" });
    expect(screen.getByTestId("onb-signed").textContent).toBe("Signed in as bo@example.com");
    o.clock.advance(1299);
    expect(o.step()).toBe("account");
    o.clock.advance(1);
    expect(o.step()).toBe("calls");
    // Signed in now: Escape leaves.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(o.finished).toEqual([false]);
  });

  it.each([
    ["denied", { state: "denied" }, "Sign-in was declined in the browser"],
    ["expired", { state: "expired" }, "The code expired, get a new one"],
    ["error", { state: "error", message: "The service is busy" }, "The service is busy"],
  ])("a %s status fails with its text and offers Try again", async (_n, status, text) => {
    const host = new MockBridge().answer("auth_start", { userCode: "ABCD2345", verificationUri: "https://example.com/d", expiresIn: 900 });
    const o = await toAccount(host);
    o.click("Sign in or create account");
    await flush();
    host.fire("auth://status", status);
    expect(screen.getByTestId("onb-message").textContent).toBe(text);
    expect(screen.getByText("Try again")).toBeTruthy();
    expect(o.step()).toBe("account");
  });

  it("a failed start shows the error without its prefix", async () => {
    const host = new MockBridge().fail("auth_start", "Error: not available yet");
    await toAccount(host);
    fireEvent.click(screen.getByText("Sign in or create account"));
    await flush();
    expect(screen.getByTestId("onb-message").textContent).toBe("not available yet");
  });

  it("Cancel tells the core and a late status of that attempt is ignored", async () => {
    const host = new MockBridge().answer("auth_start", { userCode: "ABCD2345", verificationUri: "https://example.com/d", expiresIn: 900 });
    const o = await toAccount(host);
    o.click("Sign in or create account");
    await flush();
    o.click("Cancel");
    expect(host.commands("auth_cancel")).toEqual([{}]);
    host.fire("auth://status", { state: "approved", email: "late@example.com" });
    expect(screen.queryByTestId("onb-signed")).toBeNull();
    expect(screen.getByText("Sign in or create account")).toBeTruthy();
  });
});

describe("done step", () => {
  it.each([
    ["Finish in the intro window", true, true, "Finish", false, "plugin:autostart|enable"],
    ["Open YouTube in the intro window", true, false, "Open YouTube", true, "plugin:autostart|disable"],
  ])("%s", async (_n, withFinish, login, button, youtube, autostart) => {
    const host = new MockBridge().answer("auth_status", { signedIn: true, email: "a@b.c" });
    const o = setup({ host, withFinish, signedIn: true });
    await toCalls(o);
    o.click("Continue");
    expect(o.step()).toBe("done");
    if (!login) fireEvent.click(screen.getByTestId("onb-login"));
    o.click(button);
    await flush();
    expect(host.calls.map((c) => c.command).filter((c) => c.startsWith("plugin:autostart"))).toEqual([autostart]);
    expect(o.finished).toEqual([youtube]);
    expect(o.settings().onboarded).toBe(true);
    expect(o.tracked("onboarding_finished")).toEqual([{ step: "done", skipped: false, youtube }]);
    expect(o.tracked("onboarding_step").map((p) => (p as { step: string }).step)).toEqual(["language", "account", "calls", "done"]);
  });

  it("in the main window Open YouTube goes home and opens the program's video address", async () => {
    const o = setup({ signedIn: true });
    await toCalls(o);
    o.click("Continue");
    expect(screen.getByText("Keyboard shortcut")).toBeTruthy();
    o.st.setState({ view: "session" } as never);
    o.click("Open YouTube");
    await flush();
    expect(o.host.commands("open_external")).toEqual([{ url: "https://video.example/home" }]);
    expect(o.st.getState().view).toBe("home");
    expect(o.settings().onboarded).toBe(true);
  });
});

describe("permissions", () => {
  it.each<[string, PermissionState | undefined, boolean, string, boolean]>([
    ["granted", "granted", false, "Allowed", false],
    ["denied", "denied", false, "Open System Settings", true],
    ["not asked", "not_asked", false, "Allow", false],
    ["asking", "unknown", true, "Waiting for macOS", false],
  ])("row %s", (_n, state, busy, text, hint) => {
    render(() => <PermissionRow perm={PERMISSIONS[0]} state={state} busy={busy} disabled={false} onAsk={() => {}} />);
    const row = screen.getByTestId("perm-row");
    expect(row.textContent).toContain(text);
    expect(row.classList.contains("with-hint")).toBe(hint);
  });

  it("compact denied rows name the settings pane", () => {
    render(() => <PermissionRow perm={PERMISSIONS[1]} state="denied" busy={false} disabled={false} onAsk={() => {}} compact />);
    expect(screen.getByTestId("perm-row").textContent).toContain("Turned off, switch on Omvi under Screen & System Audio Recording");
  });

  it("polls, asks the undetermined ones in order, opens settings for a denied one, and reports failures", async () => {
    const host = new MockBridge()
      .answer("permission_status", { microphone: "not_asked", systemAudio: "denied" })
      .answer("request_permission", { microphone: "granted", systemAudio: "denied" })
      .fail("open_privacy_settings", "no");
    const clock = new ManualClock();
    await createRoot(async (dispose) => {
      const p = usePermissions(1000, host, clock);
      await flush();
      expect(p.status()).toEqual({ microphone: "not_asked", systemAudio: "denied" });
      await p.askAll();
      expect(host.commands("request_permission")).toEqual([{ kind: "microphone" }]);
      expect(host.commands("open_privacy_settings")).toEqual([]);
      expect(p.allGranted()).toBe(false);
      await p.ask(PERMISSIONS[1]);
      expect(host.commands("open_privacy_settings")).toEqual([{ pane: "system-audio" }]);
      expect(p.error()).toBe("Couldn't open System Settings for system audio access.");
      clock.advance(1000);
      await flush();
      expect(host.commands("permission_status").length).toBe(2);
      dispose();
    });
  });
});

describe("onboarding outside the program", () => {
  it("the film plays first; the card and its first step report follow it", async () => {
    const clock = new ManualClock();
    const st = createUiStore({ engine: new WebEngine(clock), clock, path: "/index.html", storage: localStorage, browserLang: "en" });
    stores.push(st);
    const { env } = fakeFilmEnv({ reduced: true });
    render(() => <Onboarding host={null} store={st} clock={clock} filmEnv={env} />);
    await flush();
    expect(screen.getByTestId("film")).toBeTruthy();
    expect(screen.queryByTestId("onb-card")).toBeNull();
    // Escape leaves the film, never the onboarding.
    fireEvent.keyDown(window, { key: "Escape" });
    clock.advance(600);
    await flush();
    expect(screen.getByTestId("onb-step").dataset.step).toBe("language");
    expect(st.getState().settings.onboarded).toBe(false);
  });
});
