// The offer card in the top right corner: a call started, a video or audio in
// another language plays, or a call ended and its run stopped. One answer per
// offer goes back as `prompt_answer`, from a button or when the count ends;
// the count pauses while the pointer rests on the card.
import { createSignal, createEffect, on, onCleanup, Show, type JSX } from "solid-js";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { SpeechIcon } from "../../lib/bits";
import { systemClock, type Clock } from "../../lib/clock";
import { useGlassPane } from "../../lib/glass";
import { languageName } from "../../lib/languages";
import "./prompt.css";

export interface PromptOffer {
  kind: "call" | "media" | "ended";
  app: string;
  browser: boolean;
  lang: string | null;
  target: string;
  canAlways: boolean;
}

export type PromptAction = "translate" | "dismiss" | "always" | "open" | "resume" | "timeout";

export const PROMPT_TIMEOUT_MS: Record<PromptOffer["kind"], number> = { call: 30_000, media: 20_000, ended: 9_000 };
export const PROMPT_TICK_MS = 250;
/** Players whose sound the card calls a video. */
export const PROMPT_VIDEO_APPS: readonly string[] = ["IINA", "VLC", "QuickTime Player", "TV", "Infuse", "Movist", "Movist Pro", "Plex", "Netflix"];

export interface PromptTexts {
  title: string;
  subtitle: string;
  primary: { label: string; action: PromptAction };
  secondary: { label: string; action: PromptAction };
  always: { label: string; tooltip: string } | null;
}

export function promptTexts(o: PromptOffer): PromptTexts {
  const target = languageName(o.target);
  const heard = languageName(o.lang ?? "auto");
  const translate = { label: "Translate", action: "translate" as const };
  const notNow = { label: "Not now", action: "dismiss" as const };
  switch (o.kind) {
    case "call":
      return {
        title: o.browser ? `Call started in ${o.app}` : `${o.app} call started`,
        subtitle: `Translate it into ${target}`,
        primary: translate,
        secondary: notNow,
        always: { label: `Always translate ${o.app}`, tooltip: `Translate ${o.app} calls as soon as they start, without asking` },
      };
    case "media": {
      const what = o.browser || PROMPT_VIDEO_APPS.includes(o.app) ? "video" : o.app === "Podcasts" ? "podcast" : "audio";
      return {
        title: `This ${what} is in ${heard}`,
        subtitle: `Translate it into ${target}`,
        primary: translate,
        secondary: notNow,
        always: { label: `Always translate ${heard}`, tooltip: `Translate ${heard} as soon as Omvi hears it, without asking` },
      };
    }
    default:
      return {
        title: "Call ended",
        subtitle: "Omvi stopped translating",
        primary: { label: "Open Omvi", action: "open" },
        secondary: { label: "Keep translating", action: "resume" },
        always: null,
      };
  }
}

const isOffer = (v: unknown): v is PromptOffer =>
  !!v && typeof v === "object" && ["call", "media", "ended"].includes((v as PromptOffer).kind) && typeof (v as PromptOffer).app === "string";

export function PromptPage(props: { host?: OmviBridge | null; clock?: Clock }): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const clock = props.clock ?? systemClock;
  const [offer, setOffer] = createSignal<PromptOffer | null>(null);
  // Each show is a new count, also for an offer equal to the last one.
  const [counting, setCounting] = createSignal(0);
  const [hovered, setHovered] = createSignal(false);
  let card: HTMLDivElement | undefined;

  const answer = (action: PromptAction) => {
    setCounting(0);
    host?.invoke("prompt_answer", { action }).catch(() => {});
  };

  if (host) {
    let shows = 0;
    const offs = [
      host.listen("prompt://show", (e) => {
        if (!isOffer(e.payload)) return;
        setOffer(e.payload);
        setHovered(false);
        setCounting(++shows);
      }),
      host.listen("prompt://hide", () => setCounting(0)),
    ];
    onCleanup(() => offs.forEach((off) => off()));
  }

  createEffect(
    on([counting, offer], ([count, o]) => {
      if (!count || !o) return;
      let remaining = PROMPT_TIMEOUT_MS[o.kind];
      let last = clock.now();
      let timer: unknown = null;
      const tick = () => {
        const now = clock.now();
        if (!hovered()) remaining -= now - last;
        last = now;
        if (remaining <= 0) {
          timer = null;
          answer("timeout");
          return;
        }
        timer = clock.setTimeout(tick, PROMPT_TICK_MS);
      };
      timer = clock.setTimeout(tick, PROMPT_TICK_MS);
      onCleanup(() => timer !== null && clock.clearTimeout(timer));
    }),
  );

  useGlassPane(() => card, () => ({ radius: 20 }));

  return (
    <div class="prompt-root" data-testid="prompt-root">
    <Show when={offer()} keyed={false}>
      {(o) => {
        const texts = () => promptTexts(o());
        return (
          <div class="prompt-wrap">
            <div
              ref={card}
              class="prompt"
              role="alertdialog"
              aria-label={texts().title}
              data-testid="prompt"
              onPointerEnter={() => setHovered(true)}
              onPointerLeave={() => setHovered(false)}
            >
              <div class="prompt-head">
                <span class="prompt-icon">
                  <SpeechIcon size={22} />
                </span>
                <div class="prompt-text">
                  <div class="prompt-title ellipsis" data-testid="prompt-title">{texts().title}</div>
                  <div class="prompt-sub ellipsis" data-testid="prompt-sub">{texts().subtitle}</div>
                </div>
              </div>
              <div class="prompt-actions">
                <Show when={o().canAlways && texts().always}>
                  {(a) => (
                    <button type="button" class="prompt-always" title={a().tooltip} onClick={() => answer("always")}>
                      {a().label}
                    </button>
                  )}
                </Show>
                <button type="button" class="prompt-btn" onClick={() => answer(texts().secondary.action)}>
                  {texts().secondary.label}
                </button>
                <button type="button" class="prompt-btn primary" onClick={() => answer(texts().primary.action)}>
                  {texts().primary.label}
                </button>
              </div>
            </div>
          </div>
        );
      }}
    </Show>
    </div>
  );
}
