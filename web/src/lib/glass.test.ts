import { describe, expect, it } from "vitest";
import { applyAlpha, GlassPanes } from "./glass";
import { flush, MockBridge } from "../test/mockBridge";

function setup(dark = false) {
  const host = new MockBridge();
  let prefersDark = dark;
  const panes = new GlassPanes(host, () => prefersDark);
  const el = () => {
    const e = document.createElement("div");
    document.body.appendChild(e);
    return e;
  };
  return { host, panes, el, setDark: (d: boolean) => (prefersDark = d) };
}

describe("GlassPanes", () => {
  it("ten changes within one task send one command", async () => {
    const { host, panes, el } = setup();
    const e = el();
    const id = panes.nextId();
    for (let i = 0; i < 10; i++) panes.set(id, { element: e, options: () => ({ radius: i }) });
    await flush();
    expect(host.commands("glass")).toHaveLength(1);
    expect(host.commands("glass")[0]).toMatchObject({ panes: [{ r: 9, hidden: false }], dark: false });
  });

  it("off leaves a pane out, hidden keeps it; unchanged layouts send nothing more", async () => {
    const { host, panes, el } = setup();
    const a = panes.nextId();
    const b = panes.nextId();
    panes.set(b, { element: el(), options: () => ({ radius: 20, hidden: true }) });
    panes.set(a, { element: el(), options: () => ({ radius: 10, off: true }) });
    await flush();
    expect(host.commands("glass")[0].panes).toEqual([{ x: 0, y: 0, w: 0, h: 0, r: 20, hidden: true }]);
    panes.schedule();
    await flush();
    expect(host.commands("glass")).toHaveLength(1);
  });

  it("removing every pane sends an empty list; dark resends; the override wins", async () => {
    const { host, panes, el, setDark } = setup();
    const id = panes.nextId();
    panes.set(id, { element: el(), options: () => ({ radius: 24 }) });
    await flush();
    setDark(true);
    panes.schedule();
    await flush();
    expect(host.commands("glass").at(-1)).toMatchObject({ dark: true });
    panes.remove(id);
    await flush();
    expect(host.commands("glass").at(-1)).toEqual({ panes: [], dark: true });
    setDark(false);
    panes.setDark(true);
    await flush();
    expect(host.commands("glass").at(-1)).toEqual({ panes: [], dark: true });
  });

  it("without the host nothing is sent", async () => {
    const panes = new GlassPanes(undefined);
    panes.set(panes.nextId(), { element: document.body, options: () => ({ radius: 1 }) });
    await flush();
    expect(panes.active).toBe(false);
  });
});

describe("glass://alpha", () => {
  it.each([
    [0, 0.5, "none"],
    [0.24, 0, "opacity 0.24s ease"],
  ])("secs %s", (secs, to, transition) => {
    const root = document.createElement("div");
    applyAlpha(root, to, secs);
    expect(root.style.transition).toBe(transition);
    expect(root.style.opacity).toBe(String(to));
  });
});
