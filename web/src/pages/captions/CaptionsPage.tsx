// The captions window: the live run's last two translated lines over what the
// user watches, and a small bar that shows while the pointer is over it. It
// draws the `CaptionsState` the main window broadcasts, reports its card and
// bar rectangles for click-through, and drags the window by the card.
import { batch, createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Pause, Play, X } from "../../lib/icons";
import { StableText, VoicesControls } from "../../lib/bits";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { captionColor, MinusIcon, PlusIcon, speakerColor } from "../../lib/format";
import { setGlassDark, useGlassPane } from "../../lib/glass";
import { weakConnectionText } from "../../lib/languages";
import { createPointerDrag } from "../../lib/pointerDrag";
import type { CaptionsState } from "../../lib/store";
import type { UiSegment } from "../../lib/types";
import "./captions.css";

export const SIZES = ["m", "l", "xl"] as const;
/** Longest wait for a frame before the hit regions go out anyway. */
export const HIT_FALLBACK_MS = 100;
export type CaptionSize = (typeof SIZES)[number];

export const INITIAL_CAPTIONS: CaptionsState = {
  runId: null,
  segments: [],
  size: "l",
  color: "white",
  bg: 80,
  paused: false,
  live: false,
  voices: null,
  engine: "idle",
  network: null,
  message: null,
};

export function stepSize(size: string, step: -1 | 1): CaptionSize {
  const i = SIZES.indexOf(size as CaptionSize);
  return SIZES[Math.min(SIZES.length - 1, Math.max(0, (i < 0 ? 1 : i) + step))];
}

export interface CaptionsView {
  lines: UiSegment[];
  connecting: boolean;
  reconnecting: boolean;
  weakText: string | null;
  showingLines: boolean;
  statusLine: string | null;
  idleText: string;
  pulsing: boolean;
  ink: string;
  bgAlpha: number;
  bare: boolean;
  thin: boolean;
}

/** Everything the page derives from one state. */
export function captionsView(s: CaptionsState): CaptionsView {
  const lines = (Array.isArray(s.segments) ? s.segments : []).filter((x) => x && typeof x.translation === "string" && x.translation !== "").slice(-2);
  const connecting = s.engine === "connecting";
  const reconnecting = s.engine === "reconnecting";
  const weakText = s.live ? weakConnectionText(s.network) : null;
  const showingLines = s.live && !s.paused && lines.length > 0;
  const statusLine = weakText ?? (reconnecting ? s.message || "Reconnecting" : null);
  let idleText: string;
  if (weakText) idleText = weakText;
  else if (!s.live) idleText = "Captions appear here when a translation starts";
  else if (s.paused) idleText = "Paused";
  else if (reconnecting) idleText = s.message || "Reconnecting";
  else if (connecting) idleText = "Starting";
  else idleText = "Listening";
  const bg = typeof s.bg === "number" && Number.isFinite(s.bg) ? s.bg : 80;
  const bgAlpha = Math.min(100, Math.max(0, bg)) / 100;
  return {
    lines,
    connecting,
    reconnecting,
    weakText,
    showingLines,
    statusLine,
    idleText,
    pulsing: s.live && !connecting && !reconnecting,
    ink: captionColor(s.color),
    bgAlpha,
    bare: bgAlpha < 0.04,
    thin: bgAlpha < 0.4,
  };
}

type Rect = [number, number, number, number];

/** The card's rectangle, and the bar's stretched to reach the card. */
export function hitRegions(card: DOMRectReadOnly, bar: DOMRectReadOnly): { card: Rect; bar: Rect } {
  const below = bar.top >= card.bottom;
  const barRect: Rect = below
    ? [bar.left, card.bottom, bar.width, Math.max(0, bar.bottom - card.bottom)]
    : [bar.left, bar.top, bar.width, Math.max(0, card.top - bar.top)];
  return { card: [card.left, card.top, card.width, card.height], bar: barRect };
}

const isCaptionsState = (v: unknown): v is CaptionsState =>
  !!v && typeof v === "object" && typeof (v as CaptionsState).live === "boolean" && Array.isArray((v as CaptionsState).segments);

export interface CaptionsPageProps {
  host?: OmviBridge | null;
  /** Runs a callback at the next animation frame. */
  frame?: (fn: () => void) => void;
}

export function CaptionsPage(props: CaptionsPageProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const frame = props.frame ?? ((fn: () => void) => void requestAnimationFrame(() => fn()));
  const invoke = (cmd: string, args: Record<string, unknown> = {}) =>
    host ? host.invoke(cmd, args).catch(() => undefined) : Promise.resolve(undefined);
  const emit = (event: string, payload?: unknown) => (host ? host.emit(event, payload ?? null).catch(() => undefined) : Promise.resolve());

  const [state, setState] = createSignal<CaptionsState>(INITIAL_CAPTIONS);
  const [localSize, setLocalSize] = createSignal<CaptionSize | null>(null);
  const [hovered, setHovered] = createSignal(false);
  const [barBelow, setBarBelow] = createSignal(false);
  const [dragging, setDragging] = createSignal(false);
  const [voicesLocal, setVoicesLocal] = createSignal(0);
  const view = createMemo(() => captionsView(state()));
  // Lines keyed by segment id: a growing line keeps its node and its words.
  const lineIds = createMemo(
    () => view().lines.map((l) => l.id),
    [],
    { equals: (a, b) => a.length === b.length && a.every((x, i) => x === b[i]) },
  );
  const size = () => localSize() ?? (SIZES.includes(state().size as CaptionSize) ? (state().size as CaptionSize) : "l");
  const runId = () => state().runId;

  createEffect(
    on(
      () => state().voices,
      (v) => {
        if (typeof v === "number") setVoicesLocal(v);
      },
    ),
  );

  const [cardEl, setCardEl] = createSignal<HTMLDivElement>();
  const [barEl, setBarEl] = createSignal<HTMLDivElement>();
  useGlassPane(cardEl, () => ({ radius: 22, off: view().bare }));
  useGlassPane(barEl, () => ({ radius: 15, hidden: !hovered() }));

  // ---- hit regions, one report per animation frame. WebKit holds frames
  // back while it does not draw the window, so a short timer stands in then;
  // whichever comes first sends, and one report covers every change before it.
  let framePending = false;
  let fallback: ReturnType<typeof setTimeout> | null = null;
  const sendHit = () => {
    if (!framePending) return;
    framePending = false;
    if (fallback !== null) clearTimeout(fallback);
    fallback = null;
    const card = cardEl();
    const bar = barEl();
    if (!card || !bar) return;
    const r = hitRegions(card.getBoundingClientRect(), bar.getBoundingClientRect());
    void invoke("captions_hit", r);
  };
  const reportHit = () => {
    if (framePending) return;
    framePending = true;
    frame(sendHit);
    fallback = setTimeout(sendHit, HIT_FALLBACK_MS);
  };
  onCleanup(() => {
    if (fallback !== null) clearTimeout(fallback);
  });

  setGlassDark(true);

  onMount(() => {
    if (host) {
      const offs = [
        host.listen("captions://state", (e) => {
          if (!isCaptionsState(e.payload)) return;
          const next = e.payload;
          batch(() => {
            setLocalSize(null);
            setState(next);
          });
        }),
        host.listen("captions://hover", (e) => {
          if (typeof e.payload === "boolean") setHovered(e.payload);
        }),
        host.listen("captions://top", (e) => {
          if (typeof e.payload === "boolean") setBarBelow(e.payload);
        }),
      ];
      onCleanup(() => offs.forEach((off) => off()));
      void invoke("captions_top_now").then((top) => {
        if (typeof top === "boolean") setBarBelow(top);
      });
      void emit("captions://hello");
    }
    if (typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(reportHit);
      for (const el of [cardEl(), barEl(), document.body]) if (el) observer.observe(el);
      onCleanup(() => observer.disconnect());
    }
    reportHit();
  });
  // What the card shows and where the bar sits change the regions too.
  createEffect(on([view, size, barBelow, hovered], () => reportHit(), { defer: true }));

  const step = (dir: -1 | 1) => {
    const next = stepSize(size(), dir);
    setLocalSize(next);
    void emit("captions://size", next);
  };

  const drag = createPointerDrag({
    start: () => void invoke("captions_drag_start"),
    firstMove: () => {
      void invoke("captions_detach");
      setDragging(true);
    },
    move: (dx, dy) => void invoke("captions_drag", { dx, dy }),
    end: () => {
      setDragging(false);
      void invoke("captions_drag_end");
    },
  });

  const prompt = (action: string, extra: Record<string, unknown> = {}) => void emit("app://prompt", { action, runId: runId(), ...extra });
  const cardClass = () => {
    const v = view();
    return [
      "cap",
      `cap-${size()}`,
      v.bare ? "bare" : v.thin ? "thin" : "",
      v.showingLines && v.statusLine ? "with-network" : "",
      v.showingLines ? "" : "idle",
      dragging() ? "dragging" : "",
    ]
      .filter(Boolean)
      .join(" ");
  };

  const bar = (
    <div class="cap-bar" classList={{ shown: hovered() }} ref={setBarEl} data-testid="cap-bar">
      <Show when={state().live}>
        <button
          type="button"
          class="cap-bar-btn"
          disabled={view().connecting}
          onClick={() => prompt(state().paused ? "resume" : "pause")}
        >
          <Show when={state().paused} fallback={<Pause size={13} fill="currentColor" aria-hidden="true" />}>
            <Play size={13} fill="currentColor" aria-hidden="true" />
          </Show>
          {state().paused ? "Resume" : "Pause"}
        </button>
        <button type="button" class="cap-bar-btn" onClick={() => prompt("stop")}>
          <span class="cap-stop" aria-hidden="true">
            <i />
          </span>
          Stop
        </button>
        <Show when={typeof state().voices === "number"}>
          <i class="cap-bar-sep" aria-hidden="true" />
          <VoicesControls
            value={voicesLocal()}
            buttonClass="cap-bar-icon"
            sliderClass="cap-voices"
            iconSize={15}
            dark
            onToggle={() => prompt("voices-toggle")}
            onChange={(v) => {
              setVoicesLocal(v);
              prompt("voices", { volume: v });
            }}
          />
          <span class="cap-voices-val num">{voicesLocal() === 0 ? "Off" : `${voicesLocal()}%`}</span>
        </Show>
        <i class="cap-bar-sep" aria-hidden="true" />
      </Show>
      <button type="button" class="cap-bar-icon" title="Smaller text" aria-label="Smaller text" onClick={() => step(-1)}>
        <MinusIcon size={15} aria-hidden="true" />
      </button>
      <button type="button" class="cap-bar-icon" title="Bigger text" aria-label="Bigger text" onClick={() => step(1)}>
        <PlusIcon size={15} aria-hidden="true" />
      </button>
      <i class="cap-bar-sep" aria-hidden="true" />
      <button
        type="button"
        class="cap-bar-icon"
        title="Hide captions"
        aria-label="Hide captions"
        onClick={() => void emit("captions://closed", { runId: runId() })}
      >
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );

  const card = (
    <div
      class={cardClass()}
      ref={setCardEl}
      data-testid="cap-card"
      style={{
        color: view().ink,
        "--ink": view().ink,
        background: view().bare ? "transparent" : `rgba(12, 12, 14, ${(view().bgAlpha * 0.62).toFixed(3)})`,
      }}
      onPointerDown={drag.onPointerDown}
      onPointerMove={drag.onPointerMove}
      onPointerUp={drag.onPointerUp}
      onPointerCancel={drag.onPointerCancel}
      onLostPointerCapture={drag.onLostPointerCapture}
    >
      <Show
        when={view().showingLines}
        fallback={
          <div class="cap-idle" role="status">
            <i class="cap-live-dot" classList={{ pulse: view().pulsing }} aria-hidden="true" />
            <span>{view().idleText}</span>
          </div>
        }
      >
        <Show when={view().statusLine}>
          <div class="cap-status" role="status">
            {view().statusLine}
          </div>
        </Show>
        <div class="cap-lines" aria-live="polite">
          <For each={lineIds()}>
            {(id, i) => {
              const seg = () => view().lines.find((l) => l.id === id);
              return (
                <div class="cap-line" classList={{ older: i() < lineIds().length - 1 }} data-id={id}>
                  <i class="cap-dot" style={{ background: speakerColor(seg()?.speaker ?? "") }} aria-hidden="true" />
                  <span class="cap-text">
                    <StableText text={seg()?.translation ?? ""} stable={seg()?.stableChars ?? 0} live />
                  </span>
                </div>
              );
            }}
          </For>
        </div>
      </Show>
    </div>
  );

  return (
    <div class="cap-wrap" classList={{ below: barBelow() }}>
      {bar}
      {card}
    </div>
  );
}
