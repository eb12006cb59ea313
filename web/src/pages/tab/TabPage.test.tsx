import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { TabPage } from "./TabPage";
import { HintPage, HINT_TEXT } from "../hint/HintPage";
import { flush, MockBridge } from "../../test/mockBridge";

afterEach(cleanup);

function tab() {
  const host = new MockBridge();
  render(() => <TabPage host={host} />);
  const btn = screen.getByTestId("tab");
  const sent = () => host.calls.map((c) => c.command);
  return { host, btn, sent };
}

describe("tab presses", () => {
  // [name, button, moves (screen offsets from the press), commands sent]
  const cases: [string, number, [number, number][], string[]][] = [
    ["still press toggles", 0, [], ["tab_drag_start", "toggle_panel"]],
    ["3 px is still a click", 0, [[3, 0]], ["tab_drag_start", "toggle_panel"]],
    ["diagonal under 4 px is still a click", 0, [[2, 2]], ["tab_drag_start", "toggle_panel"]],
    ["4 px drags and drops", 0, [[4, 0]], ["tab_drag_start", "tab_drag", "tab_drop"]],
    ["back under 4 px after moving still drops", 0, [[0, 6], [0, 1]], ["tab_drag_start", "tab_drag", "tab_drag", "tab_drop"]],
    ["right button click toggles", 2, [], ["tab_drag_start", "toggle_panel"]],
    ["right button drag drops", 2, [[0, -10]], ["tab_drag_start", "tab_drag", "tab_drop"]],
  ];
  it.each(cases)("%s", (_name, button, moves, want) => {
    const t = tab();
    fireEvent.pointerDown(t.btn, { pointerId: 1, button, screenX: 100, screenY: 200 });
    for (const [dx, dy] of moves) fireEvent.pointerMove(t.btn, { pointerId: 1, screenX: 100 + dx, screenY: 200 + dy });
    fireEvent.pointerUp(t.btn, { pointerId: 1, button, screenX: 100, screenY: 200 });
    expect(t.sent()).toEqual(want);
  });

  it("drags carry the offset from the press point and show the dragging look until release", () => {
    const t = tab();
    fireEvent.pointerDown(t.btn, { pointerId: 7, screenX: 50, screenY: 50 });
    fireEvent.pointerMove(t.btn, { pointerId: 7, screenX: 55, screenY: 48 });
    fireEvent.pointerMove(t.btn, { pointerId: 8, screenX: 90, screenY: 90 });
    fireEvent.pointerMove(t.btn, { pointerId: 7, screenX: 40, screenY: 70 });
    expect(t.btn.classList.contains("dragging")).toBe(true);
    expect(t.host.commands("tab_drag")).toEqual([{ dx: 5, dy: -2 }, { dx: -10, dy: 20 }]);
    fireEvent.pointerCancel(t.btn, { pointerId: 7 });
    expect(t.btn.classList.contains("dragging")).toBe(false);
    expect(t.sent().at(-1)).toBe("tab_drop");
  });

  it("follows the dock edge, the panel and the run's live flag", () => {
    const t = tab();
    const root = screen.getByTestId("tab-root");
    expect(root.classList.contains("dock-right")).toBe(true);
    t.host.fire("tab://edge", "left");
    expect(root.classList.contains("dock-left")).toBe(true);
    t.host.fire("tab://edge", "top");
    expect(root.classList.contains("dock-left")).toBe(true);
    t.host.fire("tab://open", true);
    expect(t.btn.classList.contains("open")).toBe(true);
    expect(screen.queryByTestId("tab-live")).toBeNull();
    t.host.fire("panel://state", { live: true, yourLang: "en" });
    expect(screen.getByTestId("tab-live")).toBeTruthy();
    t.host.fire("tab://open", false);
    expect(t.btn.classList.contains("open")).toBe(false);
    expect(screen.getByTestId("tab-live")).toBeTruthy();
    t.host.fire("panel://state", { live: false });
    expect(screen.queryByTestId("tab-live")).toBeNull();
    expect(t.btn.getAttribute("aria-label")).toBe("Open Omvi");
    expect(t.host.calls).toEqual([]);
  });
});

describe("hint", () => {
  it.each([
    ["answer left", "left", [], "left"],
    ["answer right then event left", "right", ["left"], "left"],
    ["no answer keeps right", null, [], "right"],
    ["a bad event is ignored", "left", ["middle"], "left"],
  ])("%s", async (_name, answer, events, want) => {
    const host = new MockBridge().answer("hint_edge", answer);
    render(() => <HintPage host={host} />);
    await flush();
    for (const e of events) host.fire("hint://edge", e);
    const root = screen.getByTestId("hint-root");
    expect(root.classList.contains(`dock-${want}`)).toBe(true);
    expect(screen.queryByTestId(`hint-arrow-${want}`)).toBeTruthy();
    expect(screen.queryByTestId(`hint-arrow-${want === "left" ? "right" : "left"}`)).toBeNull();
    // The arrow is before the text on the left and after it on the right.
    const kids = [...screen.getByTestId("hint").children].map((c) => (c.textContent === HINT_TEXT ? "text" : "arrow"));
    expect(kids).toEqual(want === "left" ? ["arrow", "text"] : ["text", "arrow"]);
  });

  it("a failed hint_edge keeps right, a click toggles the panel", async () => {
    const host = new MockBridge().fail("hint_edge", "not available yet");
    render(() => <HintPage host={host} />);
    await flush();
    expect(screen.getByTestId("hint-root").classList.contains("dock-right")).toBe(true);
    fireEvent.click(screen.getByTestId("hint"));
    expect(host.commands("toggle_panel")).toEqual([{}]);
  });

  it("unmounting stops listening, also with hint_edge still unanswered", async () => {
    let resolve!: (v: unknown) => void;
    const host = new MockBridge();
    host.invoke = (command: string) => (command === "hint_edge" ? new Promise((r) => (resolve = r)) : Promise.resolve(null));
    const view = render(() => <HintPage host={host} />);
    view.unmount();
    resolve("left");
    await flush();
    expect(host.listening("hint://edge")).toBe(0);
  });
});
