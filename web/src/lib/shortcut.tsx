// The global shortcut: which key combinations may be recorded, how a stored
// accelerator is drawn as key caps, and `ShortcutRecorder`, the control that
// records one and hands it to the core (`set_global_shortcut`).
import { createSignal, For, onCleanup, Show, type JSX } from "solid-js";
import { X } from "./icons";
import { bridge, errorText, type OmviBridge } from "./bridge";
import { store, type UiStore } from "./store";
import { useStore } from "./useStore";
import "./onboarding.css";

export type Modifier = "Control" | "Alt" | "Shift" | "Super";
const MODIFIERS: readonly Modifier[] = ["Control", "Alt", "Shift", "Super"];

/** Key cap labels of the modifiers; "Super" is the key's name on this desktop. */
export const MODIFIER_LABELS: Record<Modifier, string> = { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super" };

const NAMED_KEYS: Record<string, string> = {
  Space: "Space",
  Enter: "↩",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backquote: "`",
};

/** The cap label of a main key, or null when the key cannot be the main key. */
export function keyLabel(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^F([1-9]|1[0-2])$/.test(code)) return code;
  return NAMED_KEYS[code] ?? null;
}

/** Combinations other programs on this desktop already use, with the reason shown. */
export const TAKEN_SHORTCUTS: Record<string, string> = {
  "Control+Shift+KeyT": "Browsers use it to reopen a closed tab",
  "Control+Shift+KeyN": "Browsers use it for a private window",
  "Control+Shift+KeyC": "Browsers already use it",
  "Control+Shift+Escape": "Your desktop may use it for its system monitor",
};

export type ShortcutKey =
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "held"; keys: string[] }
  | { kind: "invalid"; reason: string }
  | { kind: "done"; accel: string };

export type KeyLike = Pick<KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

export function classifyShortcutKey(e: KeyLike): ShortcutKey {
  const flags: Record<Modifier, boolean> = { Control: e.ctrlKey, Alt: e.altKey, Shift: e.shiftKey, Super: e.metaKey };
  const mods = MODIFIERS.filter((m) => flags[m]);
  if (mods.length === 0 && e.code === "Escape") return { kind: "cancel" };
  if (mods.length === 0 && (e.code === "Backspace" || e.code === "Delete")) return { kind: "clear" };
  const accel = [...mods, e.code].join("+");
  const taken = TAKEN_SHORTCUTS[accel];
  if (taken) return { kind: "invalid", reason: taken };
  if (keyLabel(e.code) === null) return { kind: "held", keys: mods.map((m) => MODIFIER_LABELS[m]) };
  const L = MODIFIER_LABELS;
  if (!flags.Control && !flags.Super) return { kind: "invalid", reason: `Include ${L.Control}, so typing can't set it off` };
  if (mods.length === 1 && mods[0] === "Control")
    return { kind: "invalid", reason: `Add ${L.Alt} or ${L.Shift}, apps use ${L.Control} and one key for their own commands` };
  return { kind: "done", accel };
}

/** The caps of a stored accelerator: its modifiers in the fixed order, then the main key. */
export function shortcutCaps(accel: string): string[] {
  const parts = accel.split("+").filter((p) => p !== "");
  if (parts.length === 0) return [];
  const last = parts[parts.length - 1];
  const mods = MODIFIERS.filter((m) => parts.slice(0, -1).includes(m)).map((m) => MODIFIER_LABELS[m]);
  return [...mods, keyLabel(last) ?? last];
}

/** Registers the global shortcut (null releases it); does nothing outside the program. */
export async function applyShortcut(accel: string | null, host: OmviBridge | undefined = bridge()): Promise<void> {
  if (!host) return;
  await host.invoke("set_global_shortcut", { shortcut: accel });
}

export function KeyCaps(props: { keys: readonly string[] }): JSX.Element {
  return (
    <span class="shortcut">
      <For each={props.keys}>{(k) => <kbd>{k}</kbd>}</For>
    </span>
  );
}

export interface ShortcutRecorderProps {
  className?: string;
  title: string;
  desc: string;
  /** The bridge; the page's own when not given, none for null. */
  host?: OmviBridge | null;
  store?: UiStore;
  /** Where the key listeners go; the window when not given. */
  target?: EventTarget;
}

export function ShortcutRecorder(props: ShortcutRecorderProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const st = props.store ?? store();
  const target = props.target ?? window;
  const stored = useStore((s) => s.settings.anywhereShortcut, st);
  const [recording, setRecording] = createSignal(false);
  const [held, setHeld] = createSignal<string[]>([]);
  const [message, setMessage] = createSignal("");
  let mounted = true;
  let suspended = false;
  let busy = false;
  let button: HTMLButtonElement | undefined;

  const onKeyDown = (e: Event) => {
    const k = e as KeyboardEvent;
    k.preventDefault();
    k.stopImmediatePropagation();
    if (k.repeat) return;
    const c = classifyShortcutKey(k);
    switch (c.kind) {
      case "held":
        setHeld(c.keys);
        break;
      case "invalid":
        setMessage(c.reason);
        setHeld([]);
        break;
      case "cancel":
        void commit(stored());
        break;
      case "clear":
        void commit(null);
        break;
      case "done":
        void commit(c.accel);
        break;
    }
  };
  const onKeyUp = (e: Event) => {
    const k = e as KeyboardEvent;
    k.stopImmediatePropagation();
    const c = classifyShortcutKey(k);
    if (c.kind === "held") setHeld(c.keys);
  };
  const listen = (on: boolean) => {
    if (on) {
      target.addEventListener("keydown", onKeyDown, true);
      target.addEventListener("keyup", onKeyUp, true);
    } else {
      target.removeEventListener("keydown", onKeyDown, true);
      target.removeEventListener("keyup", onKeyUp, true);
    }
  };
  const stopRecording = () => {
    if (recording()) listen(false);
    setRecording(false);
  };

  async function start() {
    if (busy) return;
    busy = true;
    setMessage("");
    setHeld([]);
    try {
      await applyShortcut(null, host);
      if (!mounted) {
        await applyShortcut(stored(), host).catch(() => {});
      } else {
        suspended = true;
        setRecording(true);
        listen(true);
        button?.focus();
      }
    } catch (err) {
      if (mounted) setMessage(errorText(err));
    }
    busy = false;
  }

  async function commit(accel: string | null) {
    if (busy) return;
    busy = true;
    suspended = false;
    stopRecording();
    setHeld([]);
    try {
      await applyShortcut(accel, host);
      st.uiActions.updateSettings({ anywhereShortcut: accel });
      if (mounted) setMessage("");
    } catch (first) {
      let text = errorText(first);
      try {
        await applyShortcut(stored(), host);
      } catch (again) {
        text = errorText(again);
      }
      if (mounted) setMessage(text);
    }
    busy = false;
  }

  onCleanup(() => {
    mounted = false;
    if (recording()) listen(false);
    if (suspended) void applyShortcut(stored(), host).catch(() => {});
  });

  const desc = () => message() || (recording() ? "Press the keys, or Esc to cancel" : props.desc);
  return (
    <div class={`set-row sc-row ${props.className ?? ""}`.trim()}>
      <div class="set-row-text">
        <div class="set-row-title">{props.title}</div>
        <div class={message() ? "set-row-desc is-error" : "set-row-desc"} data-testid="sc-desc">
          {desc()}
        </div>
      </div>
      <div class="sc-rec">
        <button
          ref={button}
          type="button"
          class="sc-btn"
          classList={{ on: recording(), has: !recording() && !!stored() }}
          data-testid="sc-btn"
          aria-label={props.title}
          onClick={() => (recording() ? void commit(stored()) : void start())}
          onBlur={() => {
            if (recording()) void commit(stored());
          }}
        >
          <Show
            when={recording()}
            fallback={<Show when={stored()} fallback="Set shortcut">{(s) => <KeyCaps keys={shortcutCaps(s())} />}</Show>}
          >
            <Show when={held().length > 0} fallback="Press keys">
              <KeyCaps keys={held()} />
            </Show>
          </Show>
        </button>
        <Show when={stored() && !recording()}>
          <button type="button" class="sc-clear" title="Turn off" aria-label="Turn off" data-testid="sc-clear" onClick={() => void commit(null)}>
            <X size={13} />
          </button>
        </Show>
      </div>
    </div>
  );
}
