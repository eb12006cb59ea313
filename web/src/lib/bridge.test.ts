import { describe, expect, it } from "vitest";
import { MockBridge } from "../test/mockBridge";
import { errorText, isOpenAtLogin, messageBox, setOpenAtLogin } from "./bridge";

describe("desktop commands through the bridge", () => {
  it("asks the message box with defaults and reads only a true answer as OK", async () => {
    const host = new MockBridge().install();
    host.answer("dialog.message", (a: Record<string, unknown>) => (a.buttons === "OkCancel" ? true : "yes"));
    expect(await messageBox("Delete it?", { buttons: "OkCancel", kind: "warning" })).toBe(true);
    expect(await messageBox("Saved")).toBe(false);
    expect(host.commands("dialog.message")).toEqual([
      { message: "Delete it?", title: "Omvi", kind: "warning", buttons: "OkCancel" },
      { message: "Saved", title: "Omvi", kind: "info", buttons: "Ok" },
    ]);
  });

  it.each([
    [true, "autostart.enable"],
    [false, "autostart.disable"],
  ])("start at login %s calls %s", async (on, command) => {
    const host = new MockBridge().install();
    await setOpenAtLogin(on);
    expect(host.calls.map((c) => c.command)).toEqual([command]);
  });

  it("reads start at login, and a refused command reaches the caller", async () => {
    const host = new MockBridge().install();
    host.answer("autostart.isEnabled", true);
    expect(await isOpenAtLogin()).toBe(true);
    host.fail("autostart.enable", "autostart:enable not allowed on window tab");
    await expect(setOpenAtLogin(true)).rejects.toThrow("not allowed");
  });

  it("does nothing in the browser preview", async () => {
    expect(await messageBox("x")).toBe(false);
    expect(await isOpenAtLogin()).toBeUndefined();
    await expect(setOpenAtLogin(true)).resolves.toBeUndefined();
  });

  it.each([
    [new Error("boom"), "boom"],
    ["Error: gone", "gone"],
    [{ message: "object" }, "object"],
    [42, "42"],
  ])("error text of %o", (err, text) => {
    expect(errorText(err)).toBe(text);
  });
});
