// The first-run cards: language, sign-in, call offers, then the shortcut,
// "Open at login" and the way out. Shown in the intro window after the film
// (overlay, `onFinish` given) or in the main window while `onboarded` is false.
// The permission rows live here too; this desktop needs no audio permission,
// so the step list never shows them.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { ArrowRight, Check, Gift, MonitorSpeaker, Mic } from "./icons";
import { getAccountStatus, openExternal, startDeviceSignIn, formatUserCode, type SignInCode, type SignInStatus } from "./account";
import { bridge, DesktopCommand, errorText, type OmviBridge } from "./bridge";
import { Switch, Typing } from "./bits";
import { systemClock, type Clock } from "./clock";
import { useGlassPane } from "./glass";
import { IntroFilm, type FilmEnv } from "./IntroFilm";
import { LanguagePicker } from "./LanguagePicker";
import { languageName } from "./languages";
import { deviceWord, isMac } from "./platform";
import { ShortcutRecorder } from "./shortcut";
import { store, type UiStore } from "./store";
import { useStore } from "./useStore";

export type Step = "language" | "permissions" | "account" | "calls" | "done";
export const ALL_STEPS: readonly Step[] = ["language", "permissions", "account", "calls", "done"];
/** The steps shown: audio permissions only where the system asks for them. */
export const stepList = (mac: boolean = isMac): readonly Step[] => (mac ? ALL_STEPS : ALL_STEPS.filter((s) => s !== "permissions"));

export const DEFAULT_VIDEO_HOME_URL = "https://www.youtube.com/";
export const videoHomeUrl = (host: OmviBridge | undefined = bridge()): string => host?.videoHomeUrl || DEFAULT_VIDEO_HOME_URL;
export const SIGNED_IN_ADVANCE_MS = 1100;
export const APPROVED_ADVANCE_MS = 1300;

export interface OnboardingProps {
  overlay?: boolean;
  onFinish?: (youtube: boolean) => void;
  host?: OmviBridge | null;
  store?: UiStore;
  clock?: Clock;
  filmEnv?: FilmEnv;
}

interface Ctx {
  host: OmviBridge | undefined;
  st: UiStore;
  clock: Clock;
  overlay: boolean;
  next: () => void;
  finish: (youtube?: boolean) => void;
  setSignedIn: () => void;
}

export function Onboarding(props: OnboardingProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const st = props.store ?? store();
  const clock = props.clock ?? systemClock;
  const steps = stepList();
  const [step, setStep] = createSignal<Step>(steps[0]);
  const [signedIn, setSignedIn] = createSignal(false);
  // Outside the program (the browser preview) the film plays first.
  const [showCard, setShowCard] = createSignal(!!host);
  let alive = true;
  onCleanup(() => (alive = false));

  const next = () => {
    const i = steps.indexOf(step());
    if (i >= 0 && i < steps.length - 1) setStep(steps[i + 1]);
  };
  const finish = (youtube = false) => {
    void st.trackEvent("onboarding_finished", { step: step(), skipped: step() !== "done", youtube });
    st.uiActions.updateSettings({ onboarded: true });
    if (props.onFinish) {
      props.onFinish(youtube);
      return;
    }
    st.uiActions.goHome();
    if (youtube) void openExternal(videoHomeUrl(host), host).catch(() => {});
  };

  onMount(() => {
    getAccountStatus(st.getState().settings.translationUrl ?? "", host)
      .then((a) => alive && a?.signedIn && setSignedIn(true))
      .catch(() => {});
    if (props.overlay && host) {
      host.invoke("intro_float", { on: false }).catch(() => {});
      host.invoke("intro_compact", {}).catch(() => {});
    }
  });
  createEffect(
    on([step, showCard], ([s, shown]) => {
      if (shown) void st.trackEvent("onboarding_step", { step: s });
    }),
  );

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && showCard() && signedIn()) finish();
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => window.removeEventListener("keydown", onKey));

  const ctx: Ctx = { host, st, clock, overlay: !!props.overlay, next, finish, setSignedIn: () => setSignedIn(true) };
  const yourLang = useStore((s) => s.settings.yourLang, st);
  return (
    <Show
      when={showCard()}
      fallback={<IntroFilm lang={yourLang()} overlay={!!props.overlay} onDone={() => setShowCard(true)} clock={clock} env={props.filmEnv} />}
    >
      <OnboardingCard ctx={ctx} steps={steps} step={step()} />
    </Show>
  );
}

function OnboardingCard(props: { ctx: Ctx; steps: readonly Step[]; step: Step }): JSX.Element {
  let card: HTMLDivElement | undefined;
  if (props.ctx.overlay) useGlassPane(() => card, () => ({ radius: 26 }));
  const index = () => props.steps.indexOf(props.step);
  return (
    <div class="onb-stage" classList={{ overlay: props.ctx.overlay }} data-drag data-testid="onb-stage">
      <div class="film-drag drag" />
      <div ref={card} class="onb-card" classList={{ glass: props.ctx.overlay, enter: !props.ctx.overlay }} data-testid="onb-card">
        <div class="onb-progress" aria-hidden="true" data-testid="onb-progress">
          <For each={props.steps}>{(_s, i) => <span class="onb-dot" classList={{ on: i() <= index() }} />}</For>
        </div>
        <Show when={props.step} keyed>
          {(s) => (
            <div class="onb-step" data-step={s} data-testid="onb-step">
              {s === "language" ? (
                <LanguageStep ctx={props.ctx} />
              ) : s === "account" ? (
                <AccountStep ctx={props.ctx} />
              ) : s === "calls" ? (
                <CallsStep ctx={props.ctx} />
              ) : s === "permissions" ? (
                <PermissionsStep ctx={props.ctx} />
              ) : (
                <DoneStep ctx={props.ctx} />
              )}
            </div>
          )}
        </Show>
      </div>
    </div>
  );
}

function Continue(props: { onClick: () => void }): JSX.Element {
  return (
    <button type="button" class="primary" onClick={props.onClick}>
      Continue <ArrowRight size={15} />
    </button>
  );
}

function Foot(props: { left?: JSX.Element; right: JSX.Element }): JSX.Element {
  return (
    <div class="onb-foot">
      <div>{props.left}</div>
      {props.right}
    </div>
  );
}

function LanguageStep(props: { ctx: Ctx }): JSX.Element {
  const yourLang = useStore((s) => s.settings.yourLang, props.ctx.st);
  return (
    <>
      <h1 class="onb-title">
        Omvi translates into <span class="onb-accent">{languageName(yourLang())}</span>
      </h1>
      <p class="onb-lead">
        Calls, videos and voice notes, in the language set on your {deviceWord}, which you can change at any time
      </p>
      <LanguagePicker
        value={yourLang()}
        buttonLabel="Change language"
        variant="link"
        onChange={(code) => props.ctx.st.uiActions.updateSettings({ yourLang: code })}
      />
      <Foot right={<Continue onClick={props.ctx.next} />} />
    </>
  );
}

type Phase = "idle" | "starting" | "waiting" | "approved" | "failed";

export function AccountStep(props: { ctx: Ctx }): JSX.Element {
  const { ctx } = props;
  const [phase, setPhase] = createSignal<Phase>("idle");
  const [code, setCode] = createSignal<SignInCode | null>(null);
  const [email, setEmail] = createSignal<string | null>(null);
  const [message, setMessage] = createSignal("");
  let gen = 0;
  let busy = false;
  let cancel: (() => void) | null = null;
  let advance: unknown = null;
  let alive = true;

  const later = (ms: number) => {
    if (advance !== null) ctx.clock.clearTimeout(advance);
    advance = ctx.clock.setTimeout(() => {
      advance = null;
      ctx.next();
    }, ms);
  };
  const reset = () => {
    gen += 1;
    busy = false;
    const c = cancel;
    cancel = null;
    c?.();
    if (advance !== null) ctx.clock.clearTimeout(advance);
    advance = null;
  };
  onCleanup(() => {
    alive = false;
    reset();
  });

  onMount(() => {
    const g = gen;
    getAccountStatus(ctx.st.getState().settings.translationUrl ?? "", ctx.host)
      .then((a) => {
        if (!alive || g !== gen || !a?.signedIn) return;
        ctx.setSignedIn();
        setEmail(a.email);
        setPhase("approved");
        later(SIGNED_IN_ADVANCE_MS);
      })
      .catch(() => {});
  });

  const onStatus = (g: number) => (s: SignInStatus) => {
    if (g !== gen || !alive) return;
    busy = false;
    cancel = null;
    if (s.state === "approved") {
      ctx.setSignedIn();
      setEmail(s.email ?? null);
      setPhase("approved");
      later(APPROVED_ADVANCE_MS);
      return;
    }
    setPhase("failed");
    setMessage(
      s.state === "error" ? (s.message ?? "") : s.state === "denied" ? "Sign-in was declined in the browser" : "The code expired, get a new one",
    );
  };

  const start = async () => {
    if (busy) return;
    busy = true;
    const g = ++gen;
    setPhase("starting");
    setMessage("");
    try {
      const attempt = await startDeviceSignIn(onStatus(g), ctx.host);
      if (g !== gen || !alive) {
        attempt.cancel();
        return;
      }
      if (busy) {
        cancel = attempt.cancel;
        setCode(attempt.start);
        setPhase("waiting");
      }
    } catch (err) {
      if (g !== gen) return;
      busy = false;
      setPhase("failed");
      setMessage(errorText(err));
    }
  };

  return (
    <>
      <h1 class="onb-title">Create your account</h1>
      <p class="onb-lead">Sign in to translate your own calls, videos and voice notes</p>
      <Show
        when={phase() === "approved"}
        fallback={
          <Show
            when={phase() === "waiting" && code()}
            fallback={
              <div class="onb-perk">
                <Gift size={17} /> Omvi is free to use
              </div>
            }
          >
            {(c) => (
              <div class="onb-code-box" data-testid="onb-code-box">
                <div>Approve this code in your browser</div>
                <div class="onb-code num" data-no-drag data-testid="onb-code">
                  {formatUserCode(c().userCode)}
                </div>
                <div class="onb-wait">
                  <Typing /> Waiting for approval{" "}
                  <button type="button" class="link" onClick={() => void openExternal(c().verificationUri, ctx.host).catch(() => {})}>
                    Open the page again
                  </button>
                </div>
              </div>
            )}
          </Show>
        }
      >
        <div class="onb-signed" data-testid="onb-signed">
          <span class="onb-check">
            <Check size={14} />
          </span>
          Signed in
          <Show when={email()}>
            {(e) => (
              <>
                {" as "}
                <b>{e()}</b>
              </>
            )}
          </Show>
        </div>
      </Show>
      <Show when={phase() === "failed"}>
        <div class="onb-note warn" role="status" data-testid="onb-message">
          {message()}
        </div>
      </Show>
      <Foot
        right={
          phase() === "approved" ? (
            <Continue
              onClick={() => {
                reset();
                ctx.next();
              }}
            />
          ) : phase() === "waiting" ? (
            <button
              type="button"
              class="ghost-btn"
              onClick={() => {
                reset();
                setPhase("idle");
              }}
            >
              Cancel
            </button>
          ) : (
            <button type="button" class="primary" disabled={phase() === "starting"} onClick={() => void start()}>
              {phase() === "failed" ? "Try again" : "Sign in or create account"}
            </button>
          )
        }
      />
    </>
  );
}

function CallsStep(props: { ctx: Ctx }): JSX.Element {
  const on = useStore((s) => s.settings.callPrompt, props.ctx.st);
  return (
    <>
      <h1 class="onb-title">Translate calls as they start</h1>
      <p class="onb-lead">When Zoom, Meet, Teams or WhatsApp starts a call, a banner appears in the top right corner and one click translates it</p>
      <button
        type="button"
        class="onb-toggle"
        role="switch"
        aria-checked={on()}
        data-testid="onb-call-toggle"
        onClick={() => props.ctx.st.uiActions.updateSettings({ callPrompt: !on() })}
      >
        <MonitorSpeaker size={17} />
        <span class="onb-toggle-text">
          <b>Offer to translate calls</b>
          <span>You can change this in Settings at any time</span>
        </span>
        <Switch on={on()} />
      </button>
      <Foot right={<Continue onClick={props.ctx.next} />} />
    </>
  );
}

function DoneStep(props: { ctx: Ctx }): JSX.Element {
  const { ctx } = props;
  const openAtLogin = useStore((s) => s.settings.openAtLogin, ctx.st);
  const leave = async (youtube: boolean) => {
    if (ctx.host) {
      const command = openAtLogin() ? DesktopCommand.autostartEnable : DesktopCommand.autostartDisable;
      await ctx.host.invoke(command, {}).catch(() => {});
    }
    ctx.finish(youtube);
  };
  return (
    <>
      <h1 class="onb-title">Omvi sits at the edge of your screen</h1>
      <p class="onb-lead">Play a video in any language, then click Omvi’s tab and Start translating</p>
      <div class="onb-keys">
        <Show when={ctx.host}>
          <ShortcutRecorder
            className="onb-key"
            title="Keyboard shortcut"
            desc="Optional, choose keys your other apps don’t use"
            host={ctx.host ?? null}
            store={ctx.st}
          />
        </Show>
        <button
          type="button"
          class="onb-key"
          role="switch"
          aria-checked={openAtLogin()}
          data-testid="onb-login"
          onClick={() => ctx.st.uiActions.updateSettings({ openAtLogin: !openAtLogin() })}
        >
          <span>Open at login</span>
          <Switch on={openAtLogin()} />
        </button>
      </div>
      <Foot
        left={
          <button type="button" class="ghost-btn" onClick={() => void leave(false)}>
            Finish
          </button>
        }
        right={
          <button type="button" class="primary" onClick={() => void leave(true)}>
            Open YouTube <ArrowRight size={15} />
          </button>
        }
      />
    </>
  );
}

// ---- audio permissions (asked for by systems that guard audio capture)

export type PermissionState = "granted" | "denied" | "not_asked" | "unknown";
export type PermissionStatus = Record<"microphone" | "systemAudio", PermissionState | undefined>;
export interface Permission {
  kind: "microphone" | "system-audio";
  key: keyof PermissionStatus;
  title: string;
  desc: string;
  pane: string;
}
export const PERMISSIONS: readonly Permission[] = [
  { kind: "microphone", key: "microphone", title: "Microphone", desc: "Shows your voice level during calls", pane: "Microphone" },
  {
    kind: "system-audio",
    key: "systemAudio",
    title: "System audio",
    desc: "Translates calls, videos and voice notes playing on your Mac",
    pane: "Screen & System Audio Recording",
  },
];
export const undetermined = (s: PermissionState | undefined) => s !== "granted" && s !== "denied";
export const PREVIEW_GRANT_MS = 700;

export function usePermissions(intervalMs = 1000, host: OmviBridge | undefined = bridge(), clock: Clock = systemClock) {
  const [status, setStatus] = createSignal<PermissionStatus | null>(null);
  const [asking, setAsking] = createSignal<Permission["kind"] | null>(null);
  const [error, setError] = createSignal("");
  let polling = false;
  let running = false;
  let asks = 0;
  let timer: unknown = null;
  let alive = true;

  const poll = async () => {
    if (polling || running) return;
    polling = true;
    const before = asks;
    try {
      const s = host ? ((await host.invoke("permission_status", {})) as PermissionStatus) : { microphone: "not_asked" as const, systemAudio: "not_asked" as const };
      if (alive && before === asks && s) setStatus(s);
    } catch {
      // A failed poll keeps the last answer.
    }
    polling = false;
  };
  const loop = () => {
    void poll();
    timer = clock.setTimeout(loop, intervalMs);
  };
  loop();
  onCleanup(() => {
    alive = false;
    if (timer !== null) clock.clearTimeout(timer);
  });

  const run = async (list: readonly Permission[], includeDenied: boolean) => {
    if (running) return;
    running = true;
    asks += 1;
    setError("");
    let known: PermissionStatus = status() ?? { microphone: undefined, systemAudio: undefined };
    for (const p of list) {
      const state = known[p.key];
      const denied = state === "denied";
      if (!(undetermined(state) || (denied && includeDenied))) continue;
      setAsking(p.kind);
      try {
        if (denied) {
          if (host) await host.invoke("open_privacy_settings", { pane: p.kind });
        } else if (host) {
          known = (await host.invoke("request_permission", { kind: p.kind })) as PermissionStatus;
          setStatus(known);
        } else {
          await new Promise<void>((r) => clock.setTimeout(r, PREVIEW_GRANT_MS));
          known = { ...known, [p.key]: "granted" };
          setStatus(known);
        }
      } catch {
        setError(`Couldn't ${denied ? "open System Settings for" : "ask for"} ${p.title.toLowerCase()} access.`);
      }
    }
    setAsking(null);
    running = false;
  };

  return {
    status,
    asking,
    error,
    ask: (p: Permission) => run([p], true),
    askAll: () => run(PERMISSIONS, false),
    allGranted: () => {
      const s = status();
      return !!s && PERMISSIONS.every((p) => s[p.key] === "granted");
    },
  };
}

export function PermissionRow(props: {
  perm: Permission;
  state: PermissionState | undefined;
  busy: boolean;
  disabled: boolean;
  onAsk: () => void;
  compact?: boolean;
}): JSX.Element {
  const denied = () => props.state === "denied";
  const Icon = props.perm.kind === "microphone" ? Mic : MonitorSpeaker;
  const desc = () => (props.compact && denied() ? `Turned off, switch on Omvi under ${props.perm.pane}` : props.perm.desc);
  return (
    <div class={props.compact ? "set-row perm-set-row" : "perm-row"} classList={{ "with-hint": denied() }} data-testid="perm-row">
      <Show when={!props.compact}>
        <span class="perm-badge" classList={{ ok: props.state === "granted" }}>
          <Icon size={17} />
        </span>
      </Show>
      <div class="perm-text">
        <div class="perm-title">{props.perm.title}</div>
        <div class="perm-desc">{desc()}</div>
        <Show when={!props.compact && denied()}>
          <div class="perm-hint">In System Settings, switch on Omvi under {props.perm.pane}, then come back here</div>
        </Show>
      </div>
      {props.state === "granted" ? (
        <span class="perm-ok">
          <Check size={14} /> Allowed
        </span>
      ) : denied() ? (
        <button type="button" class={props.compact ? "ghost-btn" : "perm-btn"} disabled={props.disabled} onClick={props.onAsk}>
          Open System Settings
        </button>
      ) : (
        <button type="button" class={props.compact ? "ghost-btn" : "perm-btn"} disabled={props.busy || props.disabled} onClick={props.onAsk}>
          {props.busy ? "Waiting for macOS" : "Allow"}
        </button>
      )}
    </div>
  );
}

function PermissionsStep(props: { ctx: Ctx }): JSX.Element {
  const p = usePermissions(1000, props.ctx.host, props.ctx.clock);
  const anyUndetermined = () => PERMISSIONS.some((x) => undetermined(p.status()?.[x.key]));
  return (
    <>
      <h1 class="onb-title">Allow access to audio</h1>
      <p class="onb-lead">Omvi needs both to translate, and sends audio only while a translation is running</p>
      <div class="perm-list">
        <For each={PERMISSIONS}>
          {(perm) => (
            <PermissionRow
              perm={perm}
              state={p.status()?.[perm.key]}
              busy={p.asking() === perm.kind}
              disabled={p.asking() !== null}
              onAsk={() => void p.ask(perm)}
            />
          )}
        </For>
      </div>
      <Show when={p.error()}>
        <div class="onb-note warn" role="status">
          {p.error()}
        </div>
      </Show>
      <Foot
        left={
          <Show when={!p.allGranted()}>
            <button type="button" class="ghost-btn" onClick={props.ctx.next}>
              Set up later
            </button>
          </Show>
        }
        right={
          p.allGranted() || !anyUndetermined() ? (
            <Continue onClick={props.ctx.next} />
          ) : (
            <button type="button" class="primary" disabled={p.asking() !== null} onClick={() => void p.askAll()}>
              {p.asking() !== null ? "Waiting for macOS" : "Allow access"}
            </button>
          )
        }
      />
    </>
  );
}
