// The searchable language list used for every language choice: a combobox
// button opening a list box with a search field.
import { createEffect, createMemo, createSignal, createUniqueId, For, onCleanup, Show, type JSX } from "solid-js";
import { Check, ChevronDown, Search } from "./icons";
import { useGlassPane } from "./glass";
import { languageEntry, languageFlag, searchLanguages } from "./languages";

export interface LanguagePickerProps {
  value: string;
  onChange: (code: string) => void;
  allowAuto?: boolean;
  placement?: "down" | "up";
  label?: string;
  buttonLabel?: string;
  variant?: "field" | "route" | "pill" | "link";
  prefix?: string;
  align?: "start" | "end";
  onOpenChange?: (open: boolean) => void;
  glass?: boolean;
  only?: readonly string[];
}

export function LanguagePicker(props: LanguagePickerProps): JSX.Element {
  const id = createUniqueId();
  const [open, setOpen] = createSignal(false);
  const [query, setQuery] = createSignal("");
  const [hl, setHl] = createSignal(0);
  let wrap: HTMLDivElement | undefined;
  let input: HTMLInputElement | undefined;
  let list: HTMLDivElement | undefined;
  const [popEl, setPopEl] = createSignal<HTMLDivElement>();

  const items = createMemo(() => searchLanguages(query(), !!props.allowAuto, props.only));
  const entry = () => languageEntry(props.value);
  const variant = () => props.variant ?? "field";

  const setOpenState = (v: boolean) => {
    if (open() === v) return;
    setOpen(v);
    if (v) setHl(0);
    else setQuery("");
    props.onOpenChange?.(v);
  };
  const choose = (code: string | undefined) => {
    if (!code) return;
    props.onChange(code);
    setOpenState(false);
  };

  createEffect(() => {
    query();
    setHl(0);
  });
  createEffect(() => {
    if (!open()) return;
    input?.focus({ preventScroll: true });
    const current = list?.querySelector<HTMLElement>("[aria-selected=true]");
    if (current && list) list.scrollTop = current.offsetTop - list.clientHeight / 2 + current.clientHeight / 2;
    const outside = (e: MouseEvent) => {
      if (wrap && !wrap.contains(e.target as Node)) setOpenState(false);
    };
    document.addEventListener("mousedown", outside);
    onCleanup(() => document.removeEventListener("mousedown", outside));
  });

  useGlassPane(popEl, () => ({ radius: 16, off: !props.glass || !open() }));

  const onKey = (e: KeyboardEvent) => {
    const n = items().length;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setHl((h) => Math.min(Math.max(n - 1, 0), h + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHl((h) => Math.max(0, h - 1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(items()[hl()]?.code);
    } else if (e.key === "Escape") {
      e.preventDefault();
      setOpenState(false);
    }
  };

  const name = () => props.buttonLabel ?? entry()?.name ?? props.value;
  const buttonClass = () =>
    ({ route: "pn-route-to", pill: "dock-pill", link: "ghost-btn", field: "lang-btn" })[variant()];
  const popClass = () =>
    ["pop", props.placement ?? "down", props.align === "end" ? "end" : "", props.glass ? "glass" : ""].filter(Boolean).join(" ");

  return (
    <div class="pop-wrap" ref={wrap}>
      <Show when={props.label}>
        <div class="lang-label" id={`${id}-label`}>
          {props.label}
        </div>
      </Show>
      <button
        type="button"
        class={buttonClass()}
        aria-haspopup="listbox"
        aria-expanded={open()}
        aria-controls={`${id}-list`}
        aria-labelledby={props.label ? `${id}-label ${id}-btn` : undefined}
        id={`${id}-btn`}
        onClick={() => setOpenState(!open())}
      >
        <Show when={variant() === "pill" && props.prefix}>
          <span class="muted">{props.prefix}</span>
        </Show>
        <Show when={(variant() === "route" || (variant() === "field" && !props.buttonLabel)) && entry()}>
          <span class="pn-flag" aria-hidden="true">
            {languageFlag(props.value)}
          </span>
        </Show>
        <span class={variant() === "route" ? "pn-route-name" : "name"}>
          {variant() === "route" ? (entry()?.name ?? props.buttonLabel ?? props.value) : name()}
        </span>
        <Show
          when={
            (variant() === "field" || variant() === "link") && !props.buttonLabel && entry() && props.value !== "auto" &&
            entry()!.native !== entry()!.name
          }
        >
          <span class="native">{entry()!.native}</span>
        </Show>
        <ChevronDown class="chev" size={variant() === "pill" ? 12 : 14} aria-hidden="true" />
      </button>
      <Show when={open()}>
        <div class={popClass()} ref={setPopEl}>
          <div class="pop-search">
            <Search size={14} aria-hidden="true" />
            <input
              ref={input}
              type="text"
              role="combobox"
              aria-label="Search languages"
              aria-expanded="true"
              aria-controls={`${id}-list`}
              aria-activedescendant={items().length ? `${id}-opt-${hl()}` : undefined}
              aria-autocomplete="list"
              placeholder="Search languages"
              value={query()}
              onInput={(e) => setQuery(e.currentTarget.value)}
              onKeyDown={onKey}
            />
          </div>
          <div class="pop-list" role="listbox" id={`${id}-list`} ref={list} aria-label={props.label ?? "Languages"}>
            <For each={items()} fallback={<div class="pop-section">{`Nothing matches “${query().trim()}”`}</div>}>
              {(l, i) => (
                <div
                  class="pop-item"
                  classList={{ hl: hl() === i() }}
                  role="option"
                  id={`${id}-opt-${i()}`}
                  aria-selected={l.code === props.value}
                  onMouseMove={() => setHl(i())}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => choose(l.code)}
                >
                  <span class="pn-flag" aria-hidden="true">
                    {languageFlag(l.code)}
                  </span>
                  <span class="pop-name">{l.name}</span>
                  <Show when={l.native !== l.name}>
                    <span class="native">{l.native}</span>
                  </Show>
                  <Show when={l.code === props.value}>
                    <Check size={14} class="check" aria-hidden="true" />
                  </Show>
                </div>
              )}
            </For>
          </div>
        </div>
      </Show>
    </div>
  );
}
