// The panel beside the edge tab: start a translation, pick the language, and
// while live pause, stop, set the original voices and the captions. It draws
// the `PanelState` the main window broadcasts and sends every wish back as an
// event; the core places the window, the page reports drags and its height.
import { createEffect, createSignal, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { ArrowRight, Check, Pause, Play, Settings as SettingsIcon, Sparkles, X } from "../../lib/icons";
import { getAccountStatus, openExternal, upgradeUrl } from "../../lib/account";
import { CAPTION_SIZES, CaptionSwatches, RangeSlider, Segmented, Switch, VoicesControls } from "../../lib/bits";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { systemClock, type Clock } from "../../lib/clock";
import { ownSpeechTarget } from "../../lib/engine";
import { useGlassPane } from "../../lib/glass";
import { LanguagePicker } from "../../lib/LanguagePicker";
import { languageFlag, languageName, originalVoicesText, weakConnectionText } from "../../lib/languages";
import { Logo } from "../../lib/Logo";
import type { PanelState } from "../../lib/store";
import { createPointerDrag } from "../../lib/pointerDrag";
import "./panel.css";

/** Minutes and two-digit seconds since `startedAt`; empty without a start. */
export function elapsedText(startedAt: number | null, now: number): string {
  if (startedAt === null) return "";
  const secs = Math.max(0, Math.floor((now - startedAt) / 1000));
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

/** What the route shows and which field a choice changes. */
export function languageRoute(s: Pick<PanelState, "live" | "kind" | "yourLang" | "theirLang">): {
  source: string | null;
  target: string;
  field: "yourLang" | "theirLang";
} {
  if (s.live && s.kind === "me")
    return { source: s.yourLang, target: ownSpeechTarget(s.yourLang, s.theirLang), field: "theirLang" };
  return { source: s.theirLang === "auto" ? null : s.theirLang, target: s.yourLang, field: "yourLang" };
}

export function voicesValueText(v: number): string {
  if (v <= 0) return "Off";
  if (v >= 100) return "Full";
  return `${v}%`;
}

export function voicesHint(v: number): string {
  if (v >= 100) return "The original as it is, under the translation";
  if (v <= 0) return "Only the game sound, music and effects stay";
  return "The other sounds stay as they are";
}

const isState = (v: unknown): v is PanelState =>
  !!v && typeof v === "object" && typeof (v as PanelState).live === "boolean" && typeof (v as PanelState).yourLang === "string";

export interface PanelPageProps {
  host?: OmviBridge | null;
  clock?: Clock;
}

export function PanelPage(props: PanelPageProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const clock = props.clock ?? systemClock;
  const invoke = (cmd: string, args: Record<string, unknown> = {}) =>
    host ? host.invoke(cmd, args).catch(() => undefined) : Promise.resolve(undefined);
  const emit = (event: string, payload?: unknown) => (host ? host.emit(event, payload ?? null).catch(() => undefined) : Promise.resolve());

  const [state, setState] = createSignal<PanelState | null>(null);
  const [setupDone, setSetupDone] = createSignal(false);
  const [pickerOpen, setPickerOpen] = createSignal(false);
  const [now, setNow] = createSignal(clock.now());
  const [upgradeLink, setUpgradeLink] = createSignal<string | null>(null);
  const [startPending, setStartPending] = createSignal(false);
  const [voicesLocal, setVoicesLocal] = createSignal(0);
  const [bgLocal, setBgLocal] = createSignal(80);
  let holdingVoices = false;
  let card: HTMLDivElement | undefined;
  const [cardEl, setCardEl] = createSignal<HTMLDivElement>();

  // The voices slider follows the state except while the pointer holds it.
  createEffect(
    on(
      () => state()?.voices,
      (v) => {
        if (typeof v === "number" && !holdingVoices) setVoicesLocal(v);
      },
    ),
  );
  createEffect(
    on(
      () => state()?.captions?.bg,
      (bg) => {
        if (typeof bg === "number") setBgLocal(bg);
      },
    ),
  );
  // The setup note lasts until the run that follows it ends.
  let sawLive = false;
  createEffect(
    on(
      () => state()?.live,
      (live) => {
        if (live) sawLive = true;
        else if (live === false && sawLive) {
          sawLive = false;
          setSetupDone(false);
        }
      },
    ),
  );
  // The clock ticks every second while live.
  createEffect(
    on(
      () => state()?.live === true,
      (live) => {
        setNow(clock.now());
        if (!live) return;
        let timer: unknown;
        const tick = () => {
          setNow(clock.now());
          timer = clock.setTimeout(tick, 1000);
        };
        timer = clock.setTimeout(tick, 1000);
        onCleanup(() => clock.clearTimeout(timer));
      },
    ),
  );

  const readAccount = () =>
    getAccountStatus("", host).then(
      (s) => setUpgradeLink(upgradeUrl(s)),
      () => {},
    );

  onMount(() => {
    if (host) {
      const offs = [
        host.listen("panel://state", (e) => {
          if (isState(e.payload)) setState(e.payload);
        }),
        host.listen("panel://setup-done", () => setSetupDone(true)),
      ];
      onCleanup(() => offs.forEach((off) => off()));
      void emit("app://panel", { action: "hello" });
      void readAccount();
    }
    const onFocus = () => void (host && readAccount());
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !pickerOpen() && !e.defaultPrevented) void invoke("hide_panel");
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("keydown", onKey);
    onCleanup(() => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("keydown", onKey);
    });
    // The core centres the card on the tab by its height.
    if (card && typeof ResizeObserver === "function") {
      let last = -1;
      const report = () => {
        const h = card!.offsetHeight;
        if (h === last) return;
        last = h;
        void invoke("panel_resize", { height: h });
      };
      const observer = new ResizeObserver(report);
      observer.observe(card);
      onCleanup(() => observer.disconnect());
      report();
    }
  });

  useGlassPane(cardEl, () => ({ radius: 24 }));

  const drag = createPointerDrag({
    start: () => void invoke("panel_drag_start"),
    move: (dx, dy) => void invoke("panel_drag", { dx, dy }),
    end: () => void invoke("panel_drop"),
  });

  const live = () => state()?.live === true;
  const runId = () => state()?.runId ?? null;
  const prompt = (action: string, extra: Record<string, unknown> = {}) => void emit("app://prompt", { action, runId: runId(), ...extra });
  const route = () => (state() ? languageRoute(state()!) : null);

  const start = async () => {
    if (startPending()) return;
    setStartPending(true);
    try {
      await emit("app://panel", { action: "start", kind: "call" });
      await invoke("hide_panel");
    } finally {
      setStartPending(false);
    }
  };

  const statusText = () => {
    const s = state()!;
    if (s.paused) return "Paused";
    if (s.engine === "connecting") return "Starting";
    return "Translating";
  };

  const MessageNote = (p: { s: PanelState }) => (
    <div class="pn-note" role="status">
      {p.s.message}
      <Show when={p.s.billing} keyed>
        {(b) => (
          <button
            type="button"
            class="primary pn-note-btn"
            onClick={() => {
              openExternal(b.url, host).catch(() => {});
              void invoke("hide_panel");
            }}
          >
            {b.label}
          </button>
        )}
      </Show>
    </div>
  );

  const lowerNote = (s: PanelState): JSX.Element => {
    const weak = weakConnectionText(s.network);
    if (weak)
      return (
        <div class="pn-note pn-network" role="status">
          {weak}
        </div>
      );
    if (s.message) return <MessageNote s={s} />;
    if (s.gap)
      return (
        <div class="pn-note pn-network" role="status">
          {s.gap}
        </div>
      );
    return null;
  };

  return (
    <div
      class="pn-wrap"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) void invoke("hide_panel");
      }}
    >
      <div
        class="pn"
        data-testid="panel-card"
        ref={(el) => {
          card = el;
          setCardEl(el);
        }}
      >
        <div
          class="pn-head"
          data-testid="panel-head"
          onPointerDown={drag.onPointerDown}
          onPointerMove={drag.onPointerMove}
          onPointerUp={drag.onPointerUp}
          onPointerCancel={drag.onPointerCancel}
          onLostPointerCapture={drag.onLostPointerCapture}
        >
          <Logo size={22} />
          <span class="pn-name">Omvi</span>
          <Show when={live()}>
            <span class="pn-status" classList={{ paused: !!state()?.paused }} role="status">
              <i class="pn-dot" aria-hidden="true" />
              <span>{statusText()}</span>
              <span class="pn-time num">{elapsedText(state()?.startedAt ?? null, now())}</span>
            </span>
          </Show>
          <button
            type="button"
            class="icon-btn pn-close"
            title="Close"
            aria-label="Close"
            onClick={() => {
              setSetupDone(false);
              void invoke("hide_panel");
            }}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <Show when={state()} keyed={false}>
          <div class="pn-body">
            <Show when={setupDone()}>
              <div class="pn-done" role="status">
                <span class="pn-check" aria-hidden="true">
                  <Check size={13} />
                </span>
                <span class="pn-done-text">
                  <b>Setup is complete</b>
                  <span>Play a video in any language, then click Start translating</span>
                </span>
                <button type="button" class="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setSetupDone(false)}>
                  <X size={14} aria-hidden="true" />
                </button>
              </div>
            </Show>
            <div class="pn-route" data-testid="route">
              <span class="pn-from ellipsis">
                <span class="pn-flag" aria-hidden="true">
                  {route()!.source ? languageFlag(route()!.source!) : "🌐"}
                </span>
                <span>{route()!.source ? languageName(route()!.source!) : "Any language"}</span>
              </span>
              <ArrowRight size={15} class="pn-arrow" aria-hidden="true" />
              <LanguagePicker
                variant="route"
                align="end"
                glass
                value={route()!.target}
                onOpenChange={setPickerOpen}
                onChange={(code) => {
                  const r = route()!;
                  if (code === r.target) return;
                  void emit("app://panel", { action: "lang", [r.field]: code });
                }}
              />
            </div>
            <Show
              when={live()}
              fallback={
                <>
                  <button
                    type="button"
                    class="primary pn-start"
                    disabled={startPending() || state()!.finishing}
                    onClick={() => void start()}
                  >
                    <i class="pn-rec" aria-hidden="true" />
                    {state()!.finishing ? "Finishing translation" : startPending() ? "Starting" : "Start translating"}
                  </button>
                  <Show when={state()!.message}>
                    <MessageNote s={state()!} />
                  </Show>
                </>
              }
            >
              <Show
                when={!state()!.originalVoicesUnavailable}
                fallback={
                  <div class="pn-note pn-network" role="status">
                    {originalVoicesText()}
                  </div>
                }
              >
                <Show when={typeof state()!.voices === "number"}>
                  <div class="pn-sect" data-testid="voices">
                    <div class="pn-sect-head">
                      <span>Original voices</span>
                      <span class="pn-val num">{voicesValueText(voicesLocal())}</span>
                    </div>
                    <div
                      class="pn-slider"
                      onPointerDown={() => (holdingVoices = true)}
                      onPointerUp={() => {
                        holdingVoices = false;
                        if (typeof state()?.voices === "number") setVoicesLocal(state()!.voices!);
                      }}
                      onPointerCancel={() => (holdingVoices = false)}
                    >
                      <VoicesControls
                        value={voicesLocal()}
                        buttonClass="icon-btn pn-mini"
                        sliderClass="pn-voices-range"
                        onToggle={() => prompt("voices-toggle")}
                        onChange={(v) => {
                          setVoicesLocal(v);
                          prompt("voices", { volume: v });
                        }}
                      />
                    </div>
                    <div class="pn-hint">{voicesHint(voicesLocal())}</div>
                  </div>
                </Show>
              </Show>
              <div class="pn-sect">
                <button
                  type="button"
                  class="pn-cap-head"
                  aria-pressed={state()!.captionsOpen}
                  onClick={() => void emit("app://panel", { action: "captions", open: !state()!.captionsOpen, runId: runId() })}
                >
                  <span>Captions</span>
                  <Switch on={state()!.captionsOpen} />
                </button>
                <Show when={state()!.captionsOpen}>
                  <div class="pn-cap">
                    <div class="pn-cap-row">
                      <span>Size</span>
                      <Segmented
                        label="Caption size"
                        options={CAPTION_SIZES}
                        value={state()!.captions.size}
                        onChange={(size) => void emit("app://panel", { action: "captions-style", style: { size } })}
                      />
                    </div>
                    <div class="pn-cap-row">
                      <span>Text</span>
                      <CaptionSwatches
                        value={state()!.captions.color}
                        onChange={(color) => void emit("app://panel", { action: "captions-style", style: { color } })}
                      />
                    </div>
                    <div class="pn-cap-row">
                      <span>Background</span>
                      <div class="pn-bg">
                        <RangeSlider
                          label="Caption background"
                          value={bgLocal()}
                          onChange={(bg) => {
                            setBgLocal(bg);
                            void emit("app://panel", { action: "captions-style", style: { bg } });
                          }}
                        />
                      </div>
                    </div>
                  </div>
                </Show>
              </div>
              <div class="pn-controls">
                <button
                  type="button"
                  disabled={state()!.engine === "connecting"}
                  onClick={() => prompt(state()!.paused ? "resume" : "pause")}
                >
                  <Show when={state()!.paused} fallback={<Pause size={15} aria-hidden="true" />}>
                    <Play size={15} aria-hidden="true" />
                  </Show>
                  {state()!.paused ? "Resume" : "Pause"}
                </button>
                <button type="button" onClick={() => prompt("stop")}>
                  <i class="pn-stop" aria-hidden="true" />
                  Stop
                </button>
              </div>
              {lowerNote(state()!)}
            </Show>
          </div>
        </Show>
        <div class="pn-foot">
          <button
            type="button"
            class="ghost-btn"
            onClick={async () => {
              await invoke("show_app");
              void emit("app://settings");
            }}
          >
            <SettingsIcon size={15} aria-hidden="true" />
            Settings
          </button>
          <Show when={upgradeLink()} keyed>
            {(url) => (
              <button
                type="button"
                class="ghost-btn"
                onClick={() => {
                  openExternal(url, host).catch(() => {});
                  void invoke("hide_panel");
                }}
              >
                <Sparkles size={15} aria-hidden="true" />
                Upgrade
              </button>
            )}
          </Show>
        </div>
      </div>
    </div>
  );
}
