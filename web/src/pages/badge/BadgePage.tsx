// The badge beside a program with a call or a video: the offer banner while
// nothing is translated, the live pill while it is. A swipe to the right
// moves and fades the window (through the core) and dismisses the offer.
import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { animate } from "motion";
import { ChevronDown, Captions, Pause, Play, X } from "../../lib/icons";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { SpeechIcon, VoicesIcon } from "../../lib/bits";
import { systemClock, type Clock } from "../../lib/clock";
import { useGlassPane } from "../../lib/glass";
import {
  ACTIVITY_TICK_MS, BANNER_SIZE, MENU_CLOSE_MS, MENU_EXTRA_HEIGHT, PILL_SIZE, PILL_TEXT, PillActivity, SWIPE,
  badgeKey, bannerTexts, dismissSeconds, elapsed, isBadgeState, releaseDismisses, swipeAlpha, swipeOffset,
  type BadgeState, type PillState,
} from "./badgeModel";
import "./badge.css";

/** Runs the swipe's animations; returns a function that stops the one started. */
export interface SwipeAnimator {
  spring(from: number, to: number, velocity: number, onUpdate: (v: number) => void, onDone: () => void): () => void;
  tween(from: number, to: number, seconds: number, onUpdate: (v: number) => void, onDone: () => void): () => void;
}

export const motionAnimator: SwipeAnimator = {
  spring(from, to, velocity, onUpdate, onDone) {
    const a = animate(from, to, { type: "spring", ...SWIPE.spring, velocity, onUpdate, onComplete: onDone });
    return () => a.stop();
  },
  tween(from, to, seconds, onUpdate, onDone) {
    const a = animate(from, to, { duration: seconds, ease: SWIPE.ease, onUpdate, onComplete: onDone });
    return () => a.stop();
  },
};

export interface BadgePageProps {
  host?: OmviBridge | null;
  clock?: Clock;
  animator?: SwipeAnimator;
  /** The frame callback that coalesces window shifts. */
  raf?: (fn: () => void) => unknown;
}

export function BadgePage(props: BadgePageProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const clock = props.clock ?? systemClock;
  const animator = props.animator ?? motionAnimator;
  const raf = props.raf ?? ((fn: () => void) => requestAnimationFrame(fn));

  const [state, setState] = createSignal<BadgeState | null>(null);
  const [menuOpen, setMenuOpen] = createSignal(false);
  const [coreHover, setCoreHover] = createSignal(false);
  const [ownHover, setOwnHover] = createSignal(false);
  const [now, setNow] = createSignal(clock.now());
  const [pill, setPill] = createSignal<PillState>("starting");
  const activity = new PillActivity(clock);

  const send = (command: string, args: Record<string, unknown>) => {
    host?.invoke(command, args).catch(() => {});
  };
  const act = (action: string) => {
    const s = state();
    if (!s) return;
    send("badge_action", { action, appId: s.appId, live: s.live, started: s.started });
  };

  // ---- the swipe offset and the window shift, once per frame
  let swipeX = 0;
  let shiftQueued = false;
  let stopAnim: (() => void) | null = null;
  const setSwipe = (x: number) => {
    swipeX = x;
    if (shiftQueued) return;
    shiftQueued = true;
    raf(() => {
      shiftQueued = false;
      send("badge_shift", { dx: swipeX, alpha: swipeAlpha(swipeX) });
    });
  };
  const stop = () => {
    stopAnim?.();
    stopAnim = null;
  };
  const springBack = (velocity: number) => {
    stop();
    if (typeof document !== "undefined" && document.visibilityState === "hidden") {
      setSwipe(0);
      return;
    }
    stopAnim = animator.spring(swipeX, 0, velocity, setSwipe, () => (stopAnim = null));
  };

  // ---- dismissal
  let pending: { key: string } | null = null;
  let resetTimer: unknown = null;
  const clearReset = () => {
    if (resetTimer !== null) clock.clearTimeout(resetTimer);
    resetTimer = null;
  };
  const dismiss = (velocity = 0) => {
    const s = state();
    if (pending || !s) return;
    const mine = { key: badgeKey(s) };
    pending = mine;
    stop();
    stopAnim = animator.tween(swipeX, SWIPE.dismissPx, dismissSeconds(velocity), setSwipe, () => {
      stopAnim = null;
      if (pending !== mine) return;
      act("close");
      setMenuOpen(false);
      clearReset();
      resetTimer = clock.setTimeout(() => {
        resetTimer = null;
        if (pending !== mine) return;
        pending = null;
        springBack(0);
      }, SWIPE.resetMs);
    });
  };
  const release = (velocity: number) => {
    if (releaseDismisses(swipeX, velocity)) dismiss(velocity);
    else springBack(velocity);
  };

  // ---- pointer swipe
  let track: { id: number; startX: number; active: boolean; lastX: number; lastT: number; v: number } | null = null;
  let swallowClick = false;
  const pointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || pending) return;
    track = { id: e.pointerId, startX: e.screenX, active: false, lastX: e.screenX, lastT: clock.now(), v: 0 };
    swallowClick = false;
  };
  const pointerMove = (e: PointerEvent) => {
    if (!track || e.pointerId !== track.id) return;
    const dx = e.screenX - track.startX;
    const t = clock.now();
    if (!track.active) {
      if (Math.abs(dx) < SWIPE.startPx) return;
      track.active = true;
      stop();
      try {
        (e.currentTarget as Element).setPointerCapture(e.pointerId);
      } catch {
        // Without capture the swipe still follows moves over the page.
      }
    }
    const dt = t - track.lastT;
    if (dt > 0) track.v = 0.7 * (((e.screenX - track.lastX) / dt) * 1000) + 0.3 * track.v;
    track.lastX = e.screenX;
    track.lastT = t;
    setSwipe(swipeOffset(dx));
  };
  const pointerUp = (e: PointerEvent) => {
    if (!track || e.pointerId !== track.id) return;
    const t = track;
    track = null;
    if (!t.active) return;
    swallowClick = true;
    release(clock.now() - t.lastT > SWIPE.staleMs ? 0 : t.v);
  };
  const pointerCancel = (e: PointerEvent) => {
    if (!track || e.pointerId !== track.id) return;
    const active = track.active;
    track = null;
    if (active) springBack(0);
  };
  const clickCapture = (e: MouseEvent) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.stopPropagation();
    e.preventDefault();
  };

  // ---- wheel or touchpad swipe
  let wheelAcc = 0;
  let wheelTimer: unknown = null;
  const wheel = (e: WheelEvent) => {
    if (Math.abs(e.deltaX) <= Math.abs(e.deltaY) || pending || track?.active) return;
    e.preventDefault();
    const inverted = (e as WheelEvent & { webkitDirectionInvertedFromDevice?: boolean }).webkitDirectionInvertedFromDevice === true;
    if (wheelTimer === null) stop();
    wheelAcc += inverted ? -e.deltaX : e.deltaX;
    setSwipe(swipeOffset(wheelAcc));
    if (wheelTimer !== null) clock.clearTimeout(wheelTimer);
    wheelTimer = clock.setTimeout(() => {
      wheelTimer = null;
      wheelAcc = 0;
      release(0);
    }, SWIPE.wheelIdleMs);
  };

  // ---- events from the core
  if (host) {
    const offs = [
      host.listen("badge://state", (e) => {
        if (!isBadgeState(e.payload)) return;
        const next = e.payload;
        if (pending && pending.key !== badgeKey(next)) {
          pending = null;
          clearReset();
          stop();
          setSwipe(0);
        }
        setState(next);
      }),
      host.listen("badge://hover", (e) => setCoreHover(e.payload === true)),
      host.listen("engine://event", (e) => activity.onPayload(e.payload)),
    ];
    onCleanup(() => offs.forEach((off) => off()));
  }
  onCleanup(() => {
    stop();
    clearReset();
    if (wheelTimer !== null) clock.clearTimeout(wheelTimer);
  });

  const key = () => {
    const s = state();
    return s ? badgeKey(s) : "";
  };
  const live = () => state()?.live === true;

  // The menu closes with any change of app, kind, live flag or start, and 8 s after it opened.
  createEffect(on(key, () => setMenuOpen(false), { defer: true }));
  createEffect(
    on(menuOpen, (open) => {
      if (!open) return;
      const t = clock.setTimeout(() => setMenuOpen(false), MENU_CLOSE_MS);
      onCleanup(() => clock.clearTimeout(t));
    }),
  );
  // The size the window needs for the face shown.
  createEffect(
    on([() => state() !== null, live, menuOpen], ([has, isLive, open]) => {
      if (!has) return;
      if (isLive) send("badge_resize", { ...PILL_SIZE });
      else send("badge_resize", { width: BANNER_SIZE.width, height: BANNER_SIZE.height + (open ? MENU_EXTRA_HEIGHT : 0) });
    }),
  );
  // The pill's activity, every 250 ms while live.
  createEffect(
    on(live, (isLive) => {
      if (!isLive) return;
      let t: unknown;
      const tick = () => {
        setPill(activity.shown());
        t = clock.setTimeout(tick, ACTIVITY_TICK_MS);
      };
      tick();
      onCleanup(() => clock.clearTimeout(t));
    }),
  );
  // The elapsed time, every second while the start is known.
  createEffect(
    on(
      () => state()?.started ?? null,
      (started) => {
        setNow(clock.now());
        if (started === null) return;
        let t: unknown;
        const tick = () => {
          setNow(clock.now());
          t = clock.setTimeout(tick, 1000);
        };
        t = clock.setTimeout(tick, 1000);
        onCleanup(() => clock.clearTimeout(t));
      },
    ),
  );

  const swipeHandlers = {
    onPointerDown: pointerDown,
    onPointerMove: pointerMove,
    onPointerUp: pointerUp,
    onPointerCancel: pointerCancel,
    "oncapture:click": clickCapture,
    onWheel: wheel,
  };

  return (
    <div
      class="badge-root"
      data-testid="badge-root"
      onPointerEnter={() => setOwnHover(true)}
      onPointerLeave={() => setOwnHover(false)}
    >
      <Show when={state()}>
        {(s) => (
          <Show
            when={s().live}
            fallback={
              <Show when={key()} keyed>
                {(_k) => (
                  <OfferBanner
                    state={s()}
                    hovered={coreHover() || ownHover()}
                    menuOpen={menuOpen()}
                    onMenu={() => setMenuOpen(!menuOpen())}
                    onTranslate={() => act("translate")}
                    onAlways={() => {
                      setMenuOpen(false);
                      act("always");
                    }}
                    onHide={() => {
                      setMenuOpen(false);
                      dismiss();
                    }}
                    onClose={() => dismiss()}
                    swipe={swipeHandlers}
                  />
                )}
              </Show>
            }
          >
            <LivePill state={s()} pill={pill()} time={elapsed(s().started, now())} act={act} swipe={swipeHandlers} />
          </Show>
        )}
      </Show>
    </div>
  );
}

type SwipeHandlers = JSX.HTMLAttributes<HTMLDivElement>;

function OfferBanner(props: {
  state: BadgeState;
  hovered: boolean;
  menuOpen: boolean;
  onMenu: () => void;
  onTranslate: () => void;
  onAlways: () => void;
  onHide: () => void;
  onClose: () => void;
  swipe: SwipeHandlers;
}): JSX.Element {
  const texts = () => bannerTexts(props.state);
  const [closeFocused, setCloseFocused] = createSignal(false);
  const closeShown = () => props.hovered || closeFocused();
  let banner: HTMLDivElement | undefined;
  let close: HTMLButtonElement | undefined;
  let menu: HTMLDivElement | undefined;
  useGlassPane(() => banner, () => ({ radius: 20 }));
  useGlassPane(() => close, () => ({ radius: 11, hidden: !closeShown() }));
  useGlassPane(() => (props.menuOpen ? menu : undefined), () => ({ radius: 14 }));
  return (
    <div class="badge-wrap banner-wrap">
      <div class="badge-swipe" data-testid="badge-swipe" {...props.swipe}>
        <div ref={banner} class="banner" data-testid="banner">
          <button
            ref={close}
            type="button"
            class="banner-close"
            classList={{ shown: closeShown() }}
            title="Close"
            aria-label="Close"
            data-testid="banner-close"
            tabIndex={0}
            onFocus={() => setCloseFocused(true)}
            onBlur={() => setCloseFocused(false)}
            onClick={() => closeShown() && props.onClose()}
          >
            <X size={11} />
          </button>
          <div class="banner-text">
            <div class="banner-title ellipsis" data-testid="banner-title">{texts().title}</div>
            <div class="banner-sub ellipsis" data-testid="banner-sub">{texts().subtitle}</div>
          </div>
          <div class="banner-actions">
            <button type="button" class="banner-go" data-testid="banner-go" onClick={props.onTranslate}>
              <span class="banner-icon">
                <SpeechIcon size={18} />
              </span>
              <span class="banner-go-text">
                <b>{texts().action}</b>
                <span>{texts().actionLine}</span>
              </span>
            </button>
            <span class="banner-sep" />
            <button
              type="button"
              class="banner-more"
              classList={{ open: props.menuOpen }}
              aria-label="More"
              aria-expanded={props.menuOpen}
              data-testid="banner-more"
              onClick={props.onMenu}
            >
              <ChevronDown size={15} />
            </button>
          </div>
        </div>
        <Show when={props.menuOpen}>
          <div ref={menu} class="banner-menu" role="menu" data-testid="banner-menu">
            <Show when={texts().always}>
              {(label) => (
                <button type="button" role="menuitem" class="ellipsis" onClick={props.onAlways}>
                  {label()}
                </button>
              )}
            </Show>
            <button type="button" role="menuitem" class="ellipsis" onClick={props.onHide}>
              {texts().hide}
            </button>
          </div>
        </Show>
      </div>
    </div>
  );
}

function LivePill(props: { state: BadgeState; pill: PillState; time: string; act: (a: string) => void; swipe: SwipeHandlers }): JSX.Element {
  let el: HTMLDivElement | undefined;
  useGlassPane(() => el, () => ({ radius: 21 }));
  const look = () => (props.state.paused ? "paused" : props.pill);
  const voicesOff = () => props.state.voicesVolume <= 0;
  return (
    <div class="badge-wrap pill-wrap">
      <div class="badge-swipe" {...props.swipe}>
        <div ref={el} class={`pill ${look()}`} data-testid="pill">
          <span class="pill-dot" />
          <span class="pill-state" role="status" data-testid="pill-state">
            {props.state.paused ? "Paused" : PILL_TEXT[props.pill]}
          </span>
          <span class="pill-time num" data-testid="pill-time">{props.time}</span>
          <span class="pill-sep" />
          <button
            type="button"
            class="pill-btn"
            title={props.state.paused ? "Resume" : "Pause"}
            aria-label={props.state.paused ? "Resume" : "Pause"}
            onClick={() => props.act(props.state.paused ? "resume" : "pause")}
          >
            {props.state.paused ? <Play size={15} fill="currentColor" /> : <Pause size={15} fill="currentColor" />}
          </button>
          <button
            type="button"
            class="pill-btn"
            classList={{ on: voicesOff() }}
            aria-label={voicesOff() ? "Turn the original voices on" : "Turn the original voices off"}
            title={voicesOff() ? "Turn the original voices on" : "Turn the original voices off"}
            onClick={() => props.act("voices")}
          >
            <VoicesIcon off={voicesOff()} size={16} />
          </button>
          <button type="button" class="pill-btn" title="Show captions" aria-label="Show captions" onClick={() => props.act("captions")}>
            <Captions size={16} />
          </button>
          <button type="button" class="pill-btn pill-stop" title="Stop translating" aria-label="Stop translating" onClick={() => props.act("stop")}>
            <span class="pill-stop-tile">
              <span />
            </span>
          </button>
        </div>
      </div>
    </div>
  );
}
