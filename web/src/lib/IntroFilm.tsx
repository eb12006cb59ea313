// The intro film: drawn by the page from `filmFrame`, one animation-frame
// loop reading the clock of `FilmAudio`. It never ends by itself; the end
// card waits for "Get started", Enter, Escape or Skip, and `onDone` follows
// 600 ms after the user leaves.
import { createMemo, createSignal, Index, onCleanup, onMount, Show, type JSX } from "solid-js";
import { ChevronDown, Minus, Pause, Plus, Square, X } from "./icons";
import { systemClock, type Clock } from "./clock";
import { browserFilmContext, fetchFilmSound, FilmAudio, type FilmContext, type SoundFetch } from "./filmAudio";
import { captionPieces, clamp, filmFrame, filmTexts, flagOf, headlineWords, MARK_SIZE, TILES, TIMELINE } from "./filmTimeline";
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
  const shown = (on: boolean) => (on ? "inherit" : "hidden");
  // Each element follows only its own part of the frame, and a hidden part
  // that stays hidden (or a scene that stays absent) wakes nothing: a frame
  // runs the bindings of what is on screen, not of the whole film.
  const stillHidden = (a: { show: boolean }, b: { show: boolean }) => !a.show && !b.show;
  const shade = createMemo(() => f().shade, undefined, {
    equals: (a, b) => a.opacity === b.opacity && a.dy === b.dy && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h,
  });
  const mark = createMemo(() => f().mark, undefined, { equals: stillHidden });
  const word = createMemo(() => f().word, undefined, { equals: stillHidden });
  const tiles = createMemo(() => f().tiles);
  const bannerOn = createMemo(() => f().banner);
  const captionsOn = createMemo(() => f().captions);
  const endOn = createMemo(() => f().end);
  // A scene before or after its time: where it starts, invisible.
  const restPieces = captionPieces(TIMELINE.turn[1], texts.source, texts.translation);
  const restWords = headlineWords(texts.headline).map((text) => ({ text, opacity: 0, dy: 7 }));
  const banner = () => bannerOn() ?? { left: size().w, top: 0, width: 46, opacity: 0, dx: 0, bar: 0, text: 0, pressed: false };
  const captions = () =>
    captionsOn() ?? { width: Math.min(780, size().w - 48), bottom: 0.1 * size().h, opacity: 0, dy: 18, pieces: restPieces };
  const end = () => endOn() ?? { opacity: 0, markScale: 0.9, words: restWords, cta: 0, ctaDy: 8 };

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
          left: px(shade().x - shade().w / 2),
          top: px(shade().y - shade().h / 2),
          width: px(shade().w),
          height: px(shade().h),
          opacity: phase() === "playing" ? shade().opacity : 1,
          transform: phase() === "playing" ? `translateY(${px(shade().dy)})` : "none",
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
      {/* Every scene is built when the film mounts, hidden (laid out, its
          fonts loaded, never painted) until its time comes: building a scene
          in the frame it appears in cost tens of milliseconds of script and
          hundreds of layout (the gallery's 42 tiles in 30 scripts) and froze
          the film for seconds. A frame then only changes opacity and
          transforms, and visibility at a scene's edges. */}
      <div class="fm-scenes" style={{ visibility: shown(phase() === "playing") }}>
        <div
          class="fm-mark fm-mark-tile"
          style={{
            visibility: shown(mark().show),
            width: px(mark().size),
            height: px(mark().size),
            opacity: mark().opacity,
            transform: `translate(${px(mark().x - mark().size / 2)}, ${px(mark().y - mark().size / 2)}) scale(${mark().scale})`,
          }}
        >
          <Logo size={MARK_SIZE} class="fm-mark-svg" />
        </div>
        <div
          class="fm-hello"
          data-testid="fm-hello"
          lang={word().font ? undefined : texts.x}
          style={{
            visibility: shown(word().show),
            "font-family": word().font ?? "var(--font-display)",
            "font-weight": String(word().weight),
            "font-style": word().italic ? "italic" : "normal",
            "font-size": px(word().fontSize),
            opacity: word().opacity,
            transform: `translate(${px(word().x)}, ${px(word().y + word().dy)}) translate(-50%, -50%) scale(${word().scale})`,
          }}
        >
          {word().text}
        </div>
        <Index each={TILES}>
          {(tile, n) => {
            const tf = () => tiles()?.[n];
            return (
              <div
                class="fm-tile"
                classList={{ yours: tile().code === texts.x }}
                lang={tile().code}
                style={{
                  visibility: shown(!!tf()),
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
        <div
          class="fm-banner"
          style={{
            visibility: shown(!!bannerOn()),
            left: px(banner().left),
            top: px(banner().top),
            width: px(banner().width),
            opacity: banner().opacity,
            transform: `translateX(${px(banner().dx)})`,
          }}
        >
          <i class="fm-banner-bar" style={{ opacity: banner().bar }} />
          <div class="fm-banner-text" style={{ opacity: banner().text }}>
            <strong>Zoom call</strong>
            <span>Just started</span>
          </div>
          <div class="fm-banner-action" classList={{ "fm-pressed": banner().pressed }} style={{ opacity: banner().text }} tabIndex={-1}>
            <span class="fm-banner-app" />
            <span class="fm-banner-label">
              <strong>Translate</strong>
              <span>into {texts.languageName}</span>
            </span>
          </div>
          <i class="fm-banner-sep" style={{ opacity: banner().text }} />
          <ChevronDown size={15} class="fm-banner-chev" style={{ opacity: banner().text }} />
        </div>
        <div
          class="fm-captions"
          style={{
            visibility: shown(!!captionsOn()),
            width: px(captions().width),
            bottom: px(captions().bottom),
            opacity: captions().opacity,
            transform: `translate(-50%, ${px(captions().dy)})`,
          }}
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
              {/* By position: each frame's pieces are new objects, and a keyed list would remake every span. */}
              <Index each={captions().pieces}>{(p) => <span class={p().kind === "space" ? "" : `w ${p().kind}`}>{p().text}</span>}</Index>
            </p>
          </div>
        </div>
        <div
          class="fm-end"
          data-testid="fm-end"
          style={{ visibility: shown(!!endOn()), left: px(size().w / 2), top: px(0.44 * size().h), opacity: end().opacity }}
        >
          <div class="fm-mark-tile" style={{ width: "84px", height: "84px", transform: `scale(${end().markScale})` }}>
            <Logo size={84} class="fm-mark-svg" />
          </div>
          <h1 class="fm-headline" lang={texts.x} dir={texts.rtl ? "rtl" : "ltr"} data-testid="fm-headline">
            <Index each={end().words}>
              {(w, i) => (
                <>
                  {i > 0 && texts.headline.includes(" ") ? " " : ""}
                  <span class="fm-hw" style={{ opacity: w().opacity, transform: `translateY(${px(w().dy)})` }}>
                    {w().text}
                  </span>
                </>
              )}
            </Index>
          </h1>
          <button
            type="button"
            class="primary fm-cta"
            style={{ opacity: end().cta, transform: `translateY(${px(end().ctaDy)})`, "pointer-events": end().cta > 0.5 ? "auto" : "none" }}
            onClick={(ev) => {
              ev.stopPropagation();
              if (end().cta > 0.5) leave();
            }}
          >
            Get started
          </button>
        </div>
      </div>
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

