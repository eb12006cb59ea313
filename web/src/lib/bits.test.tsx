import { describe, expect, it, vi } from "vitest";
import { createSignal } from "solid-js";
import { fireEvent, render } from "@solidjs/testing-library";
import { dragRegion, RangeSlider, StableText, stablePieces } from "./bits";
import { captionColor, speakerColor } from "./format";
import { applyPlatformClass, detectPlatform } from "./platform";
import { MockBridge } from "../test/mockBridge";

describe("StableText", () => {
  it.each([
    [7, [false, false, true]],
    [0, [true, true, true]],
    [13, [false, false, false]],
    [9, [false, false, true]], // stable ends inside "three": all of it is ghostly
  ])("one two three, stable %d", (stable, ghosts) => {
    const words = stablePieces("one two three", stable).filter((p) => p.word);
    expect(words.map((w) => w.ghost)).toEqual(ghosts);
  });

  it("keeps whitespace as text and earlier word nodes as the line grows", () => {
    const [text, setText] = createSignal("one two");
    const { container } = render(() => <StableText text={text()} stable={3} live />);
    const first = container.querySelector(".w");
    expect(container.textContent).toBe("one two");
    expect([...container.querySelectorAll(".w")].map((w) => w.className)).toEqual(["w fresh", "w ghost fresh"]);
    setText("one two three");
    expect(container.textContent).toBe("one two three");
    expect(container.querySelector(".w")).toBe(first);
  });

  it("renders outside text as text, never markup", () => {
    const { container } = render(() => <StableText text={'<img src=x onerror="alert(1)">'} stable={100} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("<img");
  });
});

describe("RangeSlider", () => {
  it("fills to its value and reports numbers", () => {
    const onChange = vi.fn();
    const { getByLabelText } = render(() => <RangeSlider value={25} onChange={onChange} label="Original voices" />);
    const input = getByLabelText("Original voices") as HTMLInputElement;
    expect(input.style.getPropertyValue("--fill")).toBe("25%");
    input.value = "26";
    fireEvent.input(input);
    expect(onChange).toHaveBeenCalledWith(26);
  });
});

describe("platform", () => {
  it.each([
    ["linux", "Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", true, "computer", "Ctrl", "Shift"],
    [undefined, "Win32", "Mozilla/5.0 (Windows NT 10.0)", true, "computer", "Ctrl", "Shift"],
    [undefined, "MacIntel", "Mozilla/5.0 (Macintosh)", false, "Mac", "⌘", "⇧"],
  ])("host %s", (host, plat, ua, pc, device, mod, shift) => {
    const info = detectPlatform(host, plat, ua);
    expect([info.isWindows, info.deviceWord, info.modifierLabel, info.shiftLabel]).toEqual([pc, device, mod, shift]);
    const root = document.createElement("html");
    applyPlatformClass(root, info);
    expect(root.classList.contains("os-windows")).toBe(pc);
    expect(root.classList.contains("os-mac")).toBe(!pc);
  });
  it("speaker and caption colours", () => {
    expect(speakerColor("you")).toBe("var(--you)");
    expect(speakerColor("them")).toBe("var(--them)");
    expect(speakerColor("speaker-2")).toBe("var(--other)");
    expect(captionColor("cyan")).toBe("#7fe3ff");
    expect(captionColor("purple")).toBe("#f3f5f1");
  });
});

describe("dragRegion", () => {
  it("drags on a primary press on a marked element, not on its controls", () => {
    const host = new MockBridge().install();
    document.body.innerHTML = `<div class="drag"><span id="t">title</span><button id="b">x</button></div><p id="o">o</p>`;
    const press = (id: string, button = 0) => {
      const e = new MouseEvent("mousedown", { button, bubbles: true });
      Object.defineProperty(e, "target", { value: document.getElementById(id) });
      return dragRegion(e);
    };
    expect([press("t"), press("b"), press("o"), press("t", 2)]).toEqual([true, false, false, false]);
    expect(host.commands("window.startDragging")).toHaveLength(1);
  });
});
