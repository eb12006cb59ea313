// The intro window: each play from the core shows the film, then, on a first
// start, the onboarding cards over the transparent window; the end reports
// the settings changed here to the main window and tells the core.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { bridge, type OmviBridge } from "../../lib/bridge";
import type { Clock } from "../../lib/clock";
import { IntroFilm, type FilmEnv } from "../../lib/IntroFilm";
import { Onboarding } from "../../lib/Onboarding";
import type { UiSettings } from "../../lib/settings";
import { store, type UiStore } from "../../lib/store";

export interface IntroPlay {
  id: number;
  lang: string;
  onboarding: boolean;
}
const isPlay = (v: unknown): v is IntroPlay =>
  !!v && typeof v === "object" && typeof (v as IntroPlay).id === "number" && typeof (v as IntroPlay).lang === "string";

/** The keys whose values differ from the baseline (same primitive, or same object for lists and records). */
export function changedSettings(baseline: UiSettings, current: UiSettings): Partial<UiSettings> {
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(current) as (keyof UiSettings)[]) if (!Object.is(current[k], baseline[k])) out[k] = current[k];
  return out as Partial<UiSettings>;
}

/** Ends a play: with a baseline, sends the changed settings (also when none changed), then `finish_intro`. */
export async function endIntro(st: UiStore, host: OmviBridge | undefined, baseline?: UiSettings, youtube?: boolean): Promise<void> {
  if (!host) return;
  if (baseline) await host.emit("settings://sync", changedSettings(baseline, st.getState().settings)).catch(() => {});
  await host.invoke("finish_intro", { youtube: youtube ?? null }).catch(() => {});
}

type Shown = { n: number; lang: string; baseline: UiSettings; onboarding: boolean; stage: "film" | "setup" };

export function IntroPage(props: { host?: OmviBridge | null; store?: UiStore; clock?: Clock; filmEnv?: FilmEnv }): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const st = props.store ?? store();
  const [shown, setShown] = createSignal<Shown | null>(null);
  let lastId = 0;
  let alive = true;
  onCleanup(() => (alive = false));

  const play = (p: unknown) => {
    if (!alive || !isPlay(p) || p.id <= lastId) return;
    lastId = p.id;
    const baseline = st.setIntroLanguage(p.lang);
    host?.invoke("intro_float", { on: true }).catch(() => {});
    setShown({ n: p.id, lang: p.lang, baseline, onboarding: p.onboarding === true, stage: "film" });
  };
  if (host) {
    onCleanup(host.listen("intro://play", (e) => play(e.payload)));
    onMount(() => {
      host
        .invoke("intro_request", {})
        .then(play)
        .catch(() => {});
    });
  }
  const filmDone = (s: Shown) => {
    if (shown() !== s) return;
    if (s.onboarding) setShown({ ...s, stage: "setup" });
    else {
      setShown(null);
      void endIntro(st, host);
    }
  };

  return (
    <div class="intro-root" data-testid="intro-root">
    <Show when={shown()} keyed>
      {(s) =>
        s.stage === "film" ? (
          <IntroFilm lang={s.lang} overlay onDone={() => filmDone(s)} clock={props.clock} env={props.filmEnv} />
        ) : (
          <Onboarding
            overlay
            host={host ?? null}
            store={st}
            clock={props.clock}
            filmEnv={props.filmEnv}
            onFinish={(youtube) => {
              setShown(null);
              void endIntro(st, host, s.baseline, youtube);
            }}
          />
        )
      }
    </Show>
    </div>
  );
}
