// Small controls shared by the pages: caption words, switch, slider, the
// original-voices icon, and window dragging.
import { createMemo, For, type JSX } from "solid-js";
import { MessageSquare } from "./icons";
import { bridge } from "./bridge";
import { CAPTION_COLORS } from "./format";

export type CaptionColorId = (typeof CAPTION_COLORS)[number]["id"];

export { MessageSquare as SpeechIcon, Square as StopIcon } from "./icons";

export interface Piece {
  text: string;
  word: boolean;
  ghost: boolean;
}

/** Words and whitespace runs of `text`; a word is ghostly when it reaches past `stable`. */
export function stablePieces(text: string, stable: number): Piece[] {
  const out: Piece[] = [];
  let offset = 0;
  for (const part of text.split(/(\s+)/)) {
    const start = offset;
    offset += part.length;
    if (!part) continue;
    const word = !/^\s+$/.test(part);
    out.push({ text: part, word, ghost: word && start + part.length > stable });
  }
  return out;
}

export function StableText(props: { text: string; stable: number; live?: boolean }): JSX.Element {
  // Keyed by position: as a line grows, earlier word nodes stay in place.
  // Split once per change, not once per piece read.
  const pieces = createMemo(() => stablePieces(props.text, props.stable));
  const positions = createMemo(
    () => pieces().map((_, i) => i),
    [],
    { equals: (a, b) => a.length === b.length },
  );
  return (
    <For each={positions()}>
      {(i) => {
        const piece = () => pieces()[i];
        return (
          <>
            {piece()?.word ? (
              <span class="w" classList={{ ghost: piece()?.ghost, fresh: !!props.live }}>
                {piece()?.text}
              </span>
            ) : (
              piece()?.text
            )}
          </>
        );
      }}
    </For>
  );
}

export function Switch(props: { on: boolean }): JSX.Element {
  return (
    <span class="switch" classList={{ on: props.on }} aria-hidden="true">
      <span class="knob" />
    </span>
  );
}

export function RangeSlider(props: { value: number; onChange: (v: number) => void; label: string; dark?: boolean }): JSX.Element {
  return (
    <input
      type="range"
      min="0"
      max="100"
      step="1"
      class="range"
      classList={{ dark: !!props.dark }}
      aria-label={props.label}
      value={props.value}
      style={{ "--fill": `${props.value}%` }}
      onInput={(e) => props.onChange(Number(e.currentTarget.value))}
    />
  );
}

export function VoicesIcon(props: { off?: boolean; size?: number }): JSX.Element {
  return (
    <span class="voices-ico" classList={{ off: !!props.off }} aria-hidden="true">
      <MessageSquare size={props.size ?? 16} />
    </span>
  );
}

const CONTROLS = "button, input, select, textarea, a[href], [role=button], [role=slider], [role=switch], [contenteditable], [data-no-drag]";

/**
 * Drags the window when a primary press lands on an element marked "drag"
 * (or a data-drag element), unless the press is on a control inside it.
 */
export function dragRegion(e: MouseEvent): boolean {
  if (e.button !== 0) return false;
  const target = e.target as Element | null;
  if (!target || typeof target.closest !== "function") return false;
  if (target.closest(CONTROLS)) return false;
  if (!target.closest(".drag, [data-drag]")) return false;
  bridge()?.startDragging().catch(() => {});
  return true;
}

export function installDragRegions(doc: Document = document): () => void {
  const handler = (e: MouseEvent) => void dragRegion(e);
  doc.addEventListener("mousedown", handler);
  return () => doc.removeEventListener("mousedown", handler);
}

export function Typing(): JSX.Element {
  return (
    <span class="typing" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

/** A row of buttons of which one is chosen ("seg-ctl"). */
export function Segmented<T extends string>(props: {
  options: readonly { value: T; label: string }[];
  value: T;
  onChange: (v: T) => void;
  label: string;
}): JSX.Element {
  return (
    <div class="seg-ctl" role="group" aria-label={props.label}>
      <For each={props.options}>
        {(o) => (
          <button
            type="button"
            classList={{ on: o.value === props.value }}
            aria-pressed={o.value === props.value}
            onClick={() => props.onChange(o.value)}
          >
            {o.label}
          </button>
        )}
      </For>
    </div>
  );
}

/** The caption colours as a labelled radio group of round swatches. */
export function CaptionSwatches(props: { value: string; onChange: (id: CaptionColorId) => void }): JSX.Element {
  const pick = (i: number) => props.onChange(CAPTION_COLORS[(i + CAPTION_COLORS.length) % CAPTION_COLORS.length].id);
  return (
    <div class="pn-swatches" role="radiogroup" aria-label="Caption color">
      <For each={CAPTION_COLORS}>
        {(c, i) => (
          <button
            type="button"
            role="radio"
            class="pn-swatch"
            classList={{ on: c.id === props.value }}
            aria-checked={c.id === props.value}
            aria-label={c.name}
            title={c.name}
            tabIndex={c.id === props.value || (i() === 0 && !CAPTION_COLORS.some((x) => x.id === props.value)) ? 0 : -1}
            style={{ background: c.color }}
            onClick={() => props.onChange(c.id)}
            onKeyDown={(e) => {
              if (e.key === "ArrowRight" || e.key === "ArrowDown") {
                e.preventDefault();
                pick(i() + 1);
              } else if (e.key === "ArrowLeft" || e.key === "ArrowUp") {
                e.preventDefault();
                pick(i() - 1);
              }
            }}
          />
        )}
      </For>
    </div>
  );
}

export const CAPTION_SIZES = [
  { value: "m", label: "Small" },
  { value: "l", label: "Medium" },
  { value: "xl", label: "Large" },
] as const;

/**
 * The original-voices pair of the panel and the captions bar: a button that
 * turns them off (or back on at 0) and the 0-100 volume slider.
 */
export function VoicesControls(props: {
  value: number;
  onToggle: () => void;
  onChange: (v: number) => void;
  buttonClass: string;
  sliderClass?: string;
  iconSize?: number;
  dark?: boolean;
}): JSX.Element {
  const label = () => (props.value > 0 ? "Turn the original voices off" : "Turn the original voices on");
  return (
    <>
      <button
        type="button"
        class={props.buttonClass}
        classList={{ on: props.value === 0 }}
        aria-label={label()}
        title={label()}
        onClick={() => props.onToggle()}
      >
        <VoicesIcon off={props.value === 0} size={props.iconSize} />
      </button>
      <div class={props.sliderClass ?? "voices-slider"}>
        <RangeSlider dark={props.dark} label="Original voices volume" value={props.value} onChange={props.onChange} />
      </div>
    </>
  );
}
