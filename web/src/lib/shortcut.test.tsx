import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { applyShortcut, classifyShortcutKey, keyLabel, shortcutCaps, ShortcutRecorder } from "./shortcut";
import { createUiStore, type UiStore } from "./store";
import { WebEngine } from "./engine";
import { flush, ManualClock, MockBridge } from "../test/mockBridge";

const key = (code: string, mods = "") => ({
  code,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

describe("classifyShortcutKey", () => {
  const cases: [string, ReturnType<typeof key>, ReturnType<typeof classifyShortcutKey>][] = [
    ["Escape alone cancels", key("Escape"), { kind: "cancel" }],
    ["Backspace alone clears", key("Backspace"), { kind: "clear" }],
    ["Delete alone clears", key("Delete"), { kind: "clear" }],
    ["Ctrl held alone", key("ControlLeft", "c"), { kind: "held", keys: ["Ctrl"] }],
    ["Ctrl and Shift held", key("ShiftLeft", "cs"), { kind: "held", keys: ["Ctrl", "Shift"] }],
    ["F13 has no label", key("F13", "cs"), { kind: "held", keys: ["Ctrl", "Shift"] }],
    ["T alone", key("KeyT"), { kind: "invalid", reason: "Include Ctrl, so typing can't set it off" }],
    ["Alt+T", key("KeyT", "a"), { kind: "invalid", reason: "Include Ctrl, so typing can't set it off" }],
    ["Ctrl+T", key("KeyT", "c"), { kind: "invalid", reason: "Add Alt or Shift, apps use Ctrl and one key for their own commands" }],
    ["Ctrl+Shift+T", key("KeyT", "cs"), { kind: "invalid", reason: "Browsers use it to reopen a closed tab" }],
    ["Ctrl+Shift+N", key("KeyN", "cs"), { kind: "invalid", reason: "Browsers use it for a private window" }],
    ["Ctrl+Shift+C", key("KeyC", "cs"), { kind: "invalid", reason: "Browsers already use it" }],
    ["Ctrl+Shift+Escape", key("Escape", "cs"), { kind: "invalid", reason: "Your desktop may use it for its system monitor" }],
    ["Ctrl+Alt+T", key("KeyT", "ca"), { kind: "done", accel: "Control+Alt+KeyT" }],
    ["Super+T", key("KeyT", "m"), { kind: "done", accel: "Super+KeyT" }],
    ["all four with a digit", key("Digit5", "msca"), { kind: "done", accel: "Control+Alt+Shift+Super+Digit5" }],
    ["Ctrl+Shift+Slash", key("Slash", "sc"), { kind: "done", accel: "Control+Shift+Slash" }],
    ["Ctrl+Escape is no main key", key("Escape", "c"), { kind: "held", keys: ["Ctrl"] }],
  ];
  it.each(cases)("%s", (_name, e, want) => expect(classifyShortcutKey(e)).toEqual(want));
});

describe("key caps", () => {
  it.each([
    ["Control+Shift+Digit5", ["Ctrl", "Shift", "5"]],
    ["Control+Alt+KeyT", ["Ctrl", "Alt", "T"]],
    ["Shift+Control+F7", ["Ctrl", "Shift", "F7"]],
    ["Super+Backquote", ["Super", "`"]],
    ["Control+Alt+Numpad1", ["Ctrl", "Alt", "Numpad1"]],
  ])("%s", (accel, caps) => expect(shortcutCaps(accel)).toEqual(caps));

  it.each([
    ["KeyZ", "Z"], ["Digit0", "0"], ["F12", "F12"], ["Enter", "↩"], ["ArrowLeft", "←"], ["Backslash", "\\"],
    ["F13", null], ["Escape", null], ["Tab", null], ["Numpad5", null], ["ShiftLeft", null],
  ])("keyLabel(%s)", (code, label) => expect(keyLabel(code)).toBe(label));
});

describe("applyShortcut", () => {
  it("passes the accelerator, null releases, and failures reach the caller", async () => {
    const host = new MockBridge();
    await applyShortcut("Control+Alt+KeyT", host);
    await applyShortcut(null, host);
    expect(host.commands("set_global_shortcut")).toEqual([{ shortcut: "Control+Alt+KeyT" }, { shortcut: null }]);
    host.fail("set_global_shortcut", "Another app is using that shortcut");
    await expect(applyShortcut("Control+Alt+KeyT", host)).rejects.toThrow("Another app is using that shortcut");
    await expect(applyShortcut("Control+Alt+KeyT", undefined)).resolves.toBeUndefined();
  });
});

describe("ShortcutRecorder", () => {
  let stores: UiStore[] = [];
  afterEach(() => {
    cleanup();
    for (const s of stores) s.dispose();
    stores = [];
  });

  function setup(stored: string | null, host = new MockBridge()) {
    const clock = new ManualClock();
    const st = createUiStore({ engine: new WebEngine(clock), clock, host, path: "/index.html", storage: localStorage, browserLang: "en" });
    st.uiActions.updateSettings({ anywhereShortcut: stored });
    stores.push(st);
    const view = render(() => <ShortcutRecorder host={host} store={st} title="Keyboard shortcut" desc="Optional" />);
    const btn = () => screen.getByTestId("sc-btn");
    const caps = () => [...btn().querySelectorAll("kbd")].map((k) => k.textContent);
    const desc = () => screen.getByTestId("sc-desc").textContent;
    const down = (code: string, mods = "", repeat = false) => fireEvent.keyDown(window, { ...key(code, mods), repeat });
    const up = (code: string, mods = "") => fireEvent.keyUp(window, key(code, mods));
    const startRecording = async () => {
      fireEvent.click(btn());
      await flush();
      expect(btn().classList.contains("on")).toBe(true);
    };
    const shortcutCalls = () => host.commands("set_global_shortcut").map((a) => a.shortcut);
    return { host, st, view, btn, caps, desc, down, up, startRecording, shortcutCalls, stored: () => st.getState().settings.anywhereShortcut };
  }

  it("shows the stored shortcut as caps and an empty one as Set shortcut", () => {
    const a = setup("Control+Shift+Digit5");
    expect(a.caps()).toEqual(["Ctrl", "Shift", "5"]);
    expect(a.btn().classList.contains("has")).toBe(true);
    cleanup();
    const b = setup(null);
    expect(b.btn().textContent).toBe("Set shortcut");
    expect(screen.queryByTestId("sc-clear")).toBeNull();
  });

  it("releases the old shortcut, shows held keys, keeps recording on refusals and stores Ctrl+Alt+T", async () => {
    const r = setup("Control+Shift+KeyK");
    await r.startRecording();
    expect(r.shortcutCalls()).toEqual([null]);
    expect(r.desc()).toBe("Press the keys, or Esc to cancel");
    expect(r.btn().textContent).toBe("Press keys");
    r.down("ControlLeft", "c");
    r.down("ShiftLeft", "cs");
    expect(r.caps()).toEqual(["Ctrl", "Shift"]);
    r.up("ShiftLeft", "c");
    expect(r.caps()).toEqual(["Ctrl"]);
    r.down("KeyT", "c");
    expect(r.desc()).toBe("Add Alt or Shift, apps use Ctrl and one key for their own commands");
    expect(screen.getByTestId("sc-desc").classList.contains("is-error")).toBe(true);
    expect(r.caps()).toEqual([]);
    r.down("Escape", "cs");
    expect(r.desc()).toBe("Your desktop may use it for its system monitor");
    r.down("KeyT", "ca");
    await flush();
    expect(r.shortcutCalls()).toEqual([null, "Control+Alt+KeyT"]);
    expect(r.stored()).toBe("Control+Alt+KeyT");
    expect(r.caps()).toEqual(["Ctrl", "Alt", "T"]);
    expect(r.desc()).toBe("Optional");
  });

  it("keeps the keys it records from other listeners and ignores auto-repeat", async () => {
    const r = setup(null);
    const seen: string[] = [];
    const other = (e: KeyboardEvent) => seen.push(e.code);
    window.addEventListener("keydown", other);
    try {
      await r.startRecording();
      r.down("ControlLeft", "c");
      r.down("ControlLeft", "", true);
      expect(r.caps()).toEqual(["Ctrl"]);
      expect(seen).toEqual([]);
    } finally {
      window.removeEventListener("keydown", other);
    }
  });

  it.each([
    ["Escape restores the stored shortcut", "Escape", "Control+Shift+KeyK"],
    ["Backspace turns it off", "Backspace", null],
    ["Delete turns it off", "Delete", null],
  ])("%s", async (_name, code, want) => {
    const r = setup("Control+Shift+KeyK");
    await r.startRecording();
    r.down(code);
    await flush();
    expect(r.shortcutCalls()).toEqual([null, want]);
    expect(r.stored()).toBe(want);
    expect(r.btn().classList.contains("on")).toBe(false);
  });

  it("a click or losing focus while recording cancels", async () => {
    for (const end of ["click", "blur"] as const) {
      const r = setup("Control+Alt+KeyK");
      await r.startRecording();
      if (end === "click") fireEvent.click(r.btn());
      else fireEvent.blur(r.btn());
      await flush();
      expect(r.shortcutCalls()).toEqual([null, "Control+Alt+KeyK"]);
      expect(r.btn().classList.contains("on")).toBe(false);
      cleanup();
    }
  });

  it("a refused registration restores the previous shortcut and shows the core's text", async () => {
    const host = new MockBridge();
    host.answer("set_global_shortcut", (a: Record<string, unknown>) => {
      if (a.shortcut === "Control+Alt+KeyT") throw new Error("Error: Another app is using that shortcut");
      return null;
    });
    const r = setup("Control+Alt+KeyK", host);
    await r.startRecording();
    r.down("KeyT", "ca");
    await flush();
    expect(r.shortcutCalls()).toEqual([null, "Control+Alt+KeyT", "Control+Alt+KeyK"]);
    expect(r.stored()).toBe("Control+Alt+KeyK");
    expect(r.desc()).toBe("Another app is using that shortcut");
  });

  it("shows the restore's failure when the restore fails too", async () => {
    const host = new MockBridge();
    let n = 0;
    host.answer("set_global_shortcut", () => {
      n += 1;
      if (n === 2) throw new Error("That shortcut can't be used");
      if (n === 3) throw new Error("Couldn't change the shortcut");
      return null;
    });
    const r = setup("Control+Alt+KeyK", host);
    await r.startRecording();
    r.down("KeyT", "ca");
    await flush();
    expect(r.desc()).toBe("Couldn't change the shortcut");
  });

  it("a failed release keeps the recorder idle with the text", async () => {
    const host = new MockBridge().fail("set_global_shortcut", "Couldn't change the shortcut");
    const r = setup("Control+Alt+KeyK", host);
    fireEvent.click(r.btn());
    await flush();
    expect(r.btn().classList.contains("on")).toBe(false);
    expect(r.desc()).toBe("Couldn't change the shortcut");
  });

  it("the clear button turns the shortcut off", async () => {
    const r = setup("Control+Alt+KeyK");
    fireEvent.click(screen.getByTestId("sc-clear"));
    await flush();
    expect(r.shortcutCalls()).toEqual([null]);
    expect(r.stored()).toBeNull();
  });

  it("unmounting while recording registers the stored shortcut again", async () => {
    const r = setup("Control+Alt+KeyK");
    await r.startRecording();
    r.view.unmount();
    await flush();
    expect(r.shortcutCalls()).toEqual([null, "Control+Alt+KeyK"]);
    r.down("KeyT", "ca");
    await flush();
    expect(r.stored()).toBe("Control+Alt+KeyK");
  });
});
