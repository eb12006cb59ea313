import { describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@solidjs/testing-library";
import { LanguagePicker } from "./LanguagePicker";
import { LANGUAGES } from "./languages";

function open(props: Partial<Parameters<typeof LanguagePicker>[0]> = {}) {
  const onChange = vi.fn();
  const onOpenChange = vi.fn();
  const r = render(() => <LanguagePicker value="de" onChange={onChange} onOpenChange={onOpenChange} label="Your language" {...props} />);
  const button = r.container.querySelector("button")!;
  fireEvent.click(button);
  const input = r.getByRole("combobox") as HTMLInputElement;
  return { ...r, button, input, onChange, onOpenChange };
}
const key = (el: Element, k: string) => fireEvent.keyDown(el, { key: k });

describe("LanguagePicker", () => {
  it("is a labelled button for a list box that opens with a focused search", () => {
    const { button, input, container, onOpenChange } = open();
    expect(button.getAttribute("aria-haspopup")).toBe("listbox");
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(button.textContent).toContain("German");
    expect(button.textContent).toContain("Deutsch");
    expect(document.activeElement).toBe(input);
    expect(container.querySelectorAll("[role=option]")).toHaveLength(LANGUAGES.length);
    expect(container.querySelector("[aria-selected=true]")?.textContent).toContain("German");
    expect(onOpenChange).toHaveBeenCalledWith(true);
  });

  it("Down past the end stops at the last entry; Enter chooses it and closes", () => {
    const { input, onChange, button } = open({ only: ["pt"] });
    for (let i = 0; i < 5; i++) key(input, "ArrowDown");
    expect(input.getAttribute("aria-activedescendant")).toMatch(/-opt-1$/);
    key(input, "Enter");
    expect(onChange).toHaveBeenCalledWith("pt-PT");
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });

  it("searching narrows the list; Enter on no result does nothing; Escape closes", () => {
    const { input, container, onChange, button } = open({ allowAuto: true });
    fireEvent.input(input, { target: { value: "deu" } });
    expect([...container.querySelectorAll("[role=option]")].map((o) => o.textContent)).toEqual([expect.stringContaining("German")]);
    fireEvent.input(input, { target: { value: "zzz" } });
    expect(container.textContent).toContain("Nothing matches “zzz”");
    key(input, "Enter");
    expect(onChange).not.toHaveBeenCalled();
    key(input, "Escape");
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });

  it("a press outside closes it", () => {
    const { button } = open();
    fireEvent.mouseDown(document.body);
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });
});
