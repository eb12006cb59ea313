// The intro film: drawn by the page from `filmFrame`, one animation-frame
// loop reading the clock of `FilmAudio`. It never ends by itself; the end
// card waits for "Get started", Enter, Escape or Skip, and `onDone` follows
// 600 ms after the user leaves.
import { createMemo, createSignal, For, Index, onCleanup, onMount, Show, type JSX } from "solid-js";
import { ChevronDown, Minus, Pause, Plus, Square, X } from "lucide-solid";
import { systemClock, type Clock } from "./clock";
import { browserFilmContext, fetchFilmSound, FilmAudio, type FilmContext, type SoundFetch } from "./filmAudio";
import { clamp, filmFrame, filmTexts, flagOf, MARK_SIZE, TILES, TIMELINE } from "./filmTimeline";
import { Logo } from "./Logo";
import "./film.css";

export const FILM_LEAVE_MS = 600;
export const FILM_FADE_S = 0.7;

/** What the film takes from its surroundings; tests pass their own. */
export interface FilmEnv {
  reducedMotion(): boolean;
  makeContext(): FilmContext | null;
  requestFrame(fn: () => void): unknown;
  cancelFrame(handle: unknown): void;
  /** The page's clock in seconds. */
  pageNow(): number;
  /** A sound's file. */
  fetchSound: SoundFetch;
}

export const browserFilmEnv: FilmEnv = {
  reducedMotion: () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches,
  makeContext: browserFilmContext,
  requestFrame: (fn) => requestAnimationFrame(fn),
  cancelFrame: (h) => cancelAnimationFrame(h as number),
  pageNow: () => performance.now() / 1000,
  fetchSound: fetchFilmSound,
};

export type FilmPhase = "init" | "waiting" | "playing";

export interface IntroFilmProps {
  lang: string;
  overlay?: boolean;
  onDone: () => void;
  clock?: Clock;
  env?: FilmEnv;
}

export function IntroFilm(props: IntroFilmProps): JSX.Element {
  const clock = props.clock ?? systemClock;
  const env = props.env ?? browserFilmEnv;
  const texts = filmTexts(props.lang);
  const [phase, setPhase] = createSignal<FilmPhase>("init");
  const [t, setT] = createSignal(0);
  const [size, setSize] = createSignal({ w: window.innerWidth || 1280, h: window.innerHeight || 800 });
  const [leaving, setLeaving] = createSignal(false);
  const audio = new FilmAudio(() => env.makeContext(), clock, () => env.pageNow(), env.fetchSound);
  let root: HTMLDivElement | undefined;
  let frame: unknown = null;
  let doneTimer: unknown = null;
  let alive = true;
  let attempts = 0;

  const loop = () => {
    frame = null;
    if (!alive) return;
    const now = clamp(audio.now(), 0, TIMELINE.done);
    setT(now);
    if (now < TIMELINE.done) frame = env.requestFrame(loop);
  };
  const play = () => {
    setPhase("playing");
    if (frame === null) frame = env.requestFrame(loop);
  };
  const start = async () => {
    attempts += 1;
    try {
      await audio.load();
      await audio.start();
      if (alive && !leaving()) play();
    } catch {
      if (!alive || leaving()) return;
      // A click that cannot start the sound either: the film plays silently.
      if (attempts > 1) {
        audio.startSilent();
        play();
      } else setPhase("waiting");
    }
  };
  const leave = () => {
    if (leaving()) return;
    audio.fadeOut(FILM_FADE_S);
    setLeaving(true);
    doneTimer = clock.setTimeout(() => props.onDone(), FILM_LEAVE_MS);
  };

  onMount(() => {
    if (root && typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(() => {
        const r = root!.getBoundingClientRect();
        if (r.width > 0 && r.height > 0) setSize({ w: r.width, h: r.height });
      });
      observer.observe(root);
      onCleanup(() => observer.disconnect());
    }
    if (env.reducedMotion()) {
      setT(TIMELINE.done);
      setPhase("playing");
    } else void start();
  });
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" || (e.key === "Enter" && phase() === "playing" && t() >= TIMELINE.cta)) leave();
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => {
    alive = false;
    window.removeEventListener("keydown", onKey);
    if (frame !== null) env.cancelFrame(frame);
    if (doneTimer !== null) clock.clearTimeout(doneTimer);
    audio.close();
  });

  const f = createMemo(() => filmFrame(t(), size().w, size().h, props.lang, !!props.overlay));
  const px = (v: number) => `${v.toFixed(2)}px`;

  return (
    <div
      ref={root}
      class="film fm"
      classList={{ overlay: !!props.overlay, out: leaving() }}
      data-testid="film"
      data-phase={phase()}
      data-t={t().toFixed(1)}
      onClick={() => {
        if (phase() === "waiting" && !leaving()) void start();
      }}
    >
      <div
        class="fm-arch"
        style={{
          left: px(f().shade.x - f().shade.w / 2),
          top: px(f().shade.y - f().shade.h / 2),
          width: px(f().shade.w),
          height: px(f().shade.h),
          opacity: phase() === "playing" ? f().shade.opacity : 1,
          transform: phase() === "playing" ? `translateY(${px(f().shade.dy)})` : "none",
        }}
      />
      <div class="film-drag drag" />
      <Show when={phase() === "waiting"}>
        <div class="film-wait">
          <div class="fm-mark-tile" style={{ width: px(MARK_SIZE), height: px(MARK_SIZE) }}>
            <Logo size={MARK_SIZE} class="fm-mark-svg" />
          </div>
          <p class="film-wait-text">Click anywhere to begin, sound on</p>
        </div>
      </Show>
      <Show when={phase() === "playing"}>
        <Show when={f().mark.show}>
          <div
            class="fm-mark fm-mark-tile"
            style={{
              width: px(f().mark.size),
              height: px(f().mark.size),
              opacity: f().mark.opacity,
              transform: `translate(${px(f().mark.x - f().mark.size / 2)}, ${px(f().mark.y - f().mark.size / 2)}) scale(${f().mark.scale})`,
            }}
          >
            <Logo size={MARK_SIZE} class="fm-mark-svg" />
          </div>
        </Show>
        <Show when={f().word.show}>
          <div
            class="fm-hello"
            data-testid="fm-hello"
            lang={f().word.font ? undefined : texts.x}
            style={{
              "font-family": f().word.font ?? "var(--font-display)",
              "font-weight": String(f().word.weight),
              "font-style": f().word.italic ? "italic" : "normal",
              "font-size": px(f().word.fontSize),
              opacity: f().word.opacity,
              transform: `translate(${px(f().word.x)}, ${px(f().word.y + f().word.dy)}) translate(-50%, -50%) scale(${f().word.scale})`,
            }}
          >
            {f().word.text}
          </div>
        </Show>
        <Show when={f().tiles}>
          <Index each={TILES}>
            {(tile, n) => {
              const tf = () => f().tiles?.[n];
              return (
                <div
                  class="fm-tile"
                  classList={{ yours: tile().code === texts.x }}
                  lang={tile().code}
                  style={{
                    opacity: tf()?.opacity ?? 0,
                    transform: `translate(${px(tf()?.x ?? 0)}, ${px(tf()?.y ?? 0)}) translate(-50%, -50%) rotate(${(tf()?.rotate ?? 0).toFixed(2)}deg) scale(${tf()?.scale ?? 0})`,
                  }}
                >
                  <span class="fm-flag">{flagOf(tile().region)}</span>
                  <span class="fm-tile-word">{tile().word}</span>
                </div>
              );
            }}
          </Index>
        </Show>
        <Show when={f().banner}>
          {(b) => (
            <div
              class="fm-banner"
              style={{
                left: px(b().left),
                top: px(b().top),
                width: px(b().width),
                opacity: b().opacity,
                transform: `translateX(${px(b().dx)})`,
              }}
            >
              <i class="fm-banner-bar" style={{ opacity: b().bar }} />
              <div class="fm-banner-text" style={{ opacity: b().text }}>
                <strong>Zoom call</strong>
                <span>Just started</span>
              </div>
              <div class="fm-banner-action" classList={{ "fm-pressed": b().pressed }} style={{ opacity: b().text }} tabIndex={-1}>
                <span class="fm-banner-app" />
                <span class="fm-banner-label">
                  <strong>Translate</strong>
                  <span>into {texts.languageName}</span>
                </span>
              </div>
              <i class="fm-banner-sep" style={{ opacity: b().text }} />
              <ChevronDown size={15} class="fm-banner-chev" style={{ opacity: b().text }} />
            </div>
          )}
        </Show>
        <Show when={f().captions}>
          {(c) => (
            <div
              class="fm-captions"
              style={{ width: px(c().width), bottom: px(c().bottom), opacity: c().opacity, transform: `translate(-50%, ${px(c().dy)})` }}
            >
              <div class="fm-cap-bar" aria-hidden="true">
                <span>
                  <Pause size={13} /> Pause
                </span>
                <span>
                  <Square size={12} /> Stop
                </span>
                <i class="fm-cap-sep" />
                <Minus size={14} />
                <Plus size={14} />
                <i class="fm-cap-sep" />
                <X size={14} />
              </div>
              <div class="fm-cap-card cap-l">
                <i class="fm-cap-dot" />
                <p class="fm-cap-line" data-testid="fm-caption" dir={texts.rtl && t() >= TIMELINE.turn[0] ? "rtl" : "ltr"}>
                  <For each={c().pieces}>{(p) => <span class={p.kind === "space" ? "" : `w ${p.kind}`}>{p.text}</span>}</For>
                </p>
              </div>
            </div>
          )}
        </Show>
        <Show when={f().end}>
          {(e) => (
            <div class="fm-end" style={{ left: px(size().w / 2), top: px(0.44 * size().h), opacity: e().opacity }}>
              <div class="fm-mark-tile" style={{ width: "84px", height: "84px", transform: `scale(${e().markScale})` }}>
                <Logo size={84} class="fm-mark-svg" />
              </div>
              <h1 class="fm-headline" lang={texts.x} dir={texts.rtl ? "rtl" : "ltr"} data-testid="fm-headline">
                <For each={e().words}>
                  {(w, i) => (
                    <>
                      {i() > 0 && texts.headline.includes(" ") ? " " : ""}
                      <span class="fm-hw" style={{ opacity: w.opacity, transform: `translateY(${px(w.dy)})` }}>
                        {w.text}
                      </span>
                    </>
                  )}
                </For>
              </h1>
              <button
                type="button"
                class="primary fm-cta"
                style={{ opacity: e().cta, transform: `translateY(${px(e().ctaDy)})`, "pointer-events": e().cta > 0.5 ? "auto" : "none" }}
                onClick={(ev) => {
                  ev.stopPropagation();
                  if (e().cta > 0.5) leave();
                }}
              >
                Get started
              </button>
            </div>
          )}
        </Show>
      </Show>
      <Show when={phase() !== "playing" || f().skip}>
        <button
          type="button"
          class="fm-skip"
          onClick={(ev) => {
            ev.stopPropagation();
            leave();
          }}
        >
          Skip
        </button>
      </Show>
    </div>
  );
}

