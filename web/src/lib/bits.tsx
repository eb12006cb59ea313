// Small controls shared by the pages: caption words, switch, slider, the
// original-voices icon, and window dragging.
import { For, type JSX } from "solid-js";
import { MessageSquare } from "lucide-solid";
import { bridge } from "./bridge";

export { MessageSquare as SpeechIcon, Square as StopIcon } from "lucide-solid";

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
  const pieces = () => stablePieces(props.text, props.stable);
  return (
    <For each={pieces().map((_, i) => i)}>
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
