// The Settings sheet of the main window: a modal dialog over the shell in
// which the user manages the account and every stored preference. Its local
// state (account, sign-in code, model download, microphones) is fresh at each
// opening.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Plus, X } from "../../lib/icons";
import {
  formatUserCode,
  getAccountStatus,
  minutesSummary,
  openExternal,
  planSummary,
  signOut,
  startDeviceSignIn,
  type AccountStatus,
  type SignInCode,
  type SignInStatus,
} from "../../lib/account";
import { CAPTION_SIZES, CaptionSwatches, RangeSlider, Segmented, Switch } from "../../lib/bits";
import type { OmviBridge } from "../../lib/bridge";
import { errorText } from "../../lib/bridge";
import { engine as pageEngine, type Engine } from "../../lib/engine";
import { deviceWord, modifierLabel, shiftLabel } from "../../lib/format";
import { useGlassPane } from "../../lib/glass";
import { LanguagePicker } from "../../lib/LanguagePicker";
import { languageName } from "../../lib/languages";
import type { UiStore } from "../../lib/store";
import type { GlossaryEntry } from "../../lib/types";
import { useStore } from "../../lib/useStore";
import { ShortcutRecorder } from "../../lib/shortcut";
import "./settings.css";

export const CONTEXT_LIMIT = 250;
export const GLOSSARY_LIMIT = 24;
export const TERM_LIMIT = 40;
export const ACCOUNT_LOAD_DELAY_MS = 300;
/** Shown at once when a model download starts, before the first progress report. */
export const MODEL_BYTES = 43537433;
export const ACCOUNT_LOAD_FAILED = "Couldn't check your Omvi account. Try reopening Settings.";

export interface SettingsSheetProps {
  store: UiStore;
  host: OmviBridge | undefined;
  engine?: Pick<Engine, "listMics">;
}

type Busy = null | "sign-in" | "sign-out";

const blankStatus = (signedIn: boolean, email: string | null, minutesLeft: number | null = null): AccountStatus => ({
  signedIn,
  email,
  plan: null,
  minutesLeft,
  minutesIncluded: null,
  dubMinutesLeft: null,
  dubMinutesIncluded: null,
  periodEnd: null,
  billingUrl: null,
  billing: null,
});

const isStatus = (v: unknown): v is AccountStatus => !!v && typeof v === "object" && typeof (v as AccountStatus).signedIn === "boolean";

export function megabytes(bytes: number): number {
  return Math.round(bytes / 1_000_000);
}

export function voicesDescription(v: number): string {
  if (v >= 100) return "As they are, under the translation";
  if (v <= 0) return "Silent while the translation speaks";
  return `At ${v}% while the translation speaks`;
}

/** The glossary with entry `i` changed; an emptied target is dropped, not stored empty. */
export function editTerm(list: readonly GlossaryEntry[], i: number, field: "source" | "target", text: string): GlossaryEntry[] {
  return list.map((e, j) => {
    if (j !== i) return e;
    const next: GlossaryEntry = { ...e, [field]: text.slice(0, TERM_LIMIT) };
    if (field === "target" && next.target === "") delete next.target;
    return next;
  });
}

/** Microphone options: "System default", the stored one when unplugged, then every name. */
export function micOptions(names: readonly string[], stored: string | null): { value: string; label: string }[] {
  const out = [{ value: "", label: "System default" }];
  if (stored && !names.includes(stored)) out.push({ value: stored, label: `${stored} (unavailable)` });
  for (const n of names) out.push({ value: n, label: n });
  return out;
}

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea, [tabindex]:not([tabindex='-1'])";

export function SettingsSheet(props: SettingsSheetProps): JSX.Element {
  const st = props.store;
  const a = st.uiActions;
  const host = props.host;
  const settings = useStore((s) => s.settings, st);
  const liveId = useStore((s) => s.liveId, st);
  const update = useStore((s) => s.update, st);

  // ---- account
  const [status, setStatus] = createSignal<AccountStatus | null>(null);
  const [code, setCode] = createSignal<SignInCode | null>(null);
  const [accountError, setAccountError] = createSignal("");
  const [busy, setBusy] = createSignal<Busy>(null);
  const [reloads, setReloads] = createSignal(0);
  let generation = 0;
  let pendingCancel: (() => void) | null = null;
  let loadTicket = 0;

  createEffect(
    on([() => settings().translationUrl, liveId, busy, reloads], ([url]) => {
      const ticket = ++loadTicket;
      if (busy()) return;
      const timer = setTimeout(() => {
        getAccountStatus(url, host).then(
          (s) => {
            if (ticket !== loadTicket || !isStatus(s)) return;
            setStatus(s);
            void st.refreshCapabilities();
          },
          () => {
            if (ticket === loadTicket) setAccountError(ACCOUNT_LOAD_FAILED);
          },
        );
      }, ACCOUNT_LOAD_DELAY_MS);
      onCleanup(() => clearTimeout(timer));
    }),
  );

  const onSignInStatus = (gen: number, ev: SignInStatus) => {
    if (gen !== generation || busy() !== "sign-in") return;
    setBusy(null);
    setCode(null);
    pendingCancel = null;
    const state = ev && typeof ev === "object" ? ev.state : undefined;
    if (state === "approved") {
      setStatus(blankStatus(true, typeof ev.email === "string" ? ev.email : null, typeof ev.minutesLeft === "number" ? ev.minutesLeft : null));
      void st.refreshCapabilities();
    } else if (state === "error") setAccountError(typeof ev.message === "string" && ev.message ? ev.message : "Sign-in failed");
    else if (state === "denied") setAccountError("Sign-in was declined");
    else setAccountError("The code expired, try again");
  };

  async function signIn(): Promise<void> {
    if (busy()) return;
    setBusy("sign-in");
    setAccountError("");
    const gen = ++generation;
    try {
      const { start, cancel } = await startDeviceSignIn((ev) => onSignInStatus(gen, ev), host);
      if (gen !== generation) {
        cancel();
        return;
      }
      // The answer came after the outcome: nothing is waiting any more.
      if (busy() !== "sign-in") return;
      pendingCancel = cancel;
      setCode(start && typeof start.userCode === "string" ? start : null);
    } catch (err) {
      if (gen !== generation) return;
      setBusy(null);
      setAccountError(errorText(err));
    }
  }

  async function signOutNow(): Promise<void> {
    if (busy()) return;
    setBusy("sign-out");
    setAccountError("");
    const gen = ++generation;
    try {
      await signOut(host);
      void st.refreshCapabilities();
      if (gen === generation) setStatus(blankStatus(false, null));
    } catch (err) {
      if (gen === generation) setAccountError(errorText(err));
    } finally {
      if (gen === generation) setBusy(null);
    }
  }

  // ---- video offers and the language model
  const [mediaBusy, setMediaBusy] = createSignal(false);
  const [mediaError, setMediaError] = createSignal("");
  const [progress, setProgress] = createSignal<{ received: number; total: number } | null>(null);

  async function toggleMedia(): Promise<void> {
    if (mediaBusy()) return;
    setMediaError("");
    if (settings().mediaPrompt) {
      a.updateSettings({ mediaPrompt: false });
      return;
    }
    setMediaBusy(true);
    let unlisten = () => {};
    try {
      const ready = host ? await host.invoke("language_model_ready", {}) : true;
      if (ready !== true && host) {
        unlisten = host.listen("lid://progress", (e) => {
          const p = e.payload as { received?: unknown; total?: unknown } | null;
          if (p && typeof p.received === "number" && typeof p.total === "number") setProgress({ received: p.received, total: p.total });
        });
        setProgress({ received: 0, total: MODEL_BYTES });
        await host.invoke("get_language_model", {});
      }
      a.updateSettings({ mediaPrompt: true });
    } catch (err) {
      setMediaError(errorText(err));
    } finally {
      unlisten();
      setProgress(null);
      setMediaBusy(false);
    }
  }

  // ---- usage data, microphones, version
  const [shareUsage, setShareUsage] = createSignal(true);
  const [micNames, setMicNames] = createSignal<string[]>([]);
  const [appVersion, setAppVersion] = createSignal("");

  let sheet: HTMLDivElement | undefined;
  const [sheetEl, setSheetEl] = createSignal<HTMLDivElement>();
  useGlassPane(sheetEl, () => ({ radius: 20 }));

  onMount(() => {
    st.analyticsEnabled().then((on) => setShareUsage(on !== false), () => {});
    (props.engine ?? pageEngine).listMics().then(
      (names) => setMicNames(Array.isArray(names) ? names.filter((n): n is string => typeof n === "string") : []),
      () => setMicNames([]),
    );
    const version = host?.version;
    setAppVersion(typeof version === "string" && version ? version : "preview");

    const previous = document.activeElement as HTMLElement | null;
    (sheet?.querySelector<HTMLElement>(FOCUSABLE) ?? sheet)?.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        // The language list handles its own Escape first.
        if (e.defaultPrevented) return;
        e.preventDefault();
        a.openSettings(false);
      } else if (e.key === "Tab" && sheet) {
        const items = [...sheet.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        const inside = sheet.contains(document.activeElement);
        if (e.shiftKey && (document.activeElement === first || !inside)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    const onFocus = () => setReloads((n) => n + 1);
    window.addEventListener("keydown", onKey);
    window.addEventListener("focus", onFocus);
    onCleanup(() => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", onFocus);
      // Closing abandons a sign-in that waits for approval.
      generation += 1;
      pendingCancel?.();
      pendingCancel = null;
      if (previous && previous.isConnected) previous.focus({ preventScroll: true });
    });
  });

  // ---- account texts
  const accountTitle = () => {
    const s = status();
    if (s?.signedIn) return s.email || "Signed in";
    return "Omvi account";
  };
  const accountDesc = (): JSX.Element => {
    const c = code();
    if (c)
      return (
        <>
          {"Approve "}
          <b class="num">{formatUserCode(c.userCode)}</b>
          {" in your browser"}
        </>
      );
    if (accountError()) return <span role="status">{accountError()}</span>;
    if (busy() === "sign-in") return "Getting a sign-in code…";
    if (busy() === "sign-out") return "Signing out…";
    if (status()?.signedIn) return "Translation runs on your account";
    if (status()) return "Sign in to translate your own calls";
    return "Checking your account…";
  };
  const minutes = () => minutesSummary(status());
  const plan = () => {
    const s = status();
    if (!s?.signedIn || !s.billingUrl) return null;
    const p = planSummary(s.billing);
    return p ? { ...p, url: s.billingUrl } : null;
  };

  const glossary = () => settings().glossary;
  const setGlossary = (list: GlossaryEntry[]) => a.updateSettings({ glossary: list });
  const mediaDesc = () => {
    const p = progress();
    if (p) return `Getting the language model, ${megabytes(p.received)} of ${megabytes(p.total)} MB`;
    if (mediaError()) return mediaError();
    return `Omvi listens to a few seconds of what starts playing to tell its language, on your ${deviceWord}`;
  };

  return (
    <div
      class="scrim"
      data-testid="settings"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) a.openSettings(false);
      }}
    >
      <div
        class="sheet"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        tabIndex={-1}
        ref={(el) => {
          sheet = el;
          setSheetEl(el);
        }}
      >
        <div class="sheet-head drag" data-drag>
          <h2 id="settings-title">Settings</h2>
          <button type="button" class="icon-btn" title="Close" aria-label="Close" onClick={() => a.openSettings(false)}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div class="sheet-body">
          <Group title="Account">
            <Row title={accountTitle()} desc={accountDesc()} error={!!accountError() && !code()} testid="account-row">
              <Show
                when={status()?.signedIn}
                fallback={
                  <Show when={!code() && (status() || accountError())}>
                    <button
                      type="button"
                      class="ghost-btn"
                      disabled={!!busy()}
                      onClick={() => {
                        if (status()) void signIn();
                        else {
                          setAccountError("");
                          setReloads((n) => n + 1);
                        }
                      }}
                    >
                      {status() ? "Sign in" : "Try again"}
                    </button>
                  </Show>
                }
              >
                <button type="button" class="ghost-btn" disabled={!!busy()} onClick={() => void signOutNow()}>
                  Sign out
                </button>
              </Show>
            </Row>
            <Show when={minutes()} keyed>
              {(m) => <Row title={m.title} desc={<span class="num">{m.desc}</span>} testid="minutes-row" />}
            </Show>
            <Show when={plan()} keyed>
              {(p) => (
                <Row title={p.title} desc={p.desc} testid="plan-row">
                  <button type="button" class="ghost-btn" onClick={() => openExternal(p.url, host).catch(() => {})}>
                    {p.action}
                  </button>
                </Row>
              )}
            </Show>
          </Group>

          <Group title="Languages">
            <Row title="Your language" desc="What everything you hear turns into">
              <LanguagePicker
                value={settings().yourLang}
                onChange={(c) => c !== settings().yourLang && a.switchLanguage({ yourLang: c })}
                align="end"
              />
            </Row>
            <Row title="The other side" desc="Leave on auto-detect unless calls mix languages">
              <LanguagePicker
                value={settings().theirLang}
                allowAuto
                onChange={(c) => c !== settings().theirLang && a.switchLanguage({ theirLang: c })}
                align="end"
              />
            </Row>
          </Group>

          <Group title="Names and terms">
            <Row stack title="What your calls are about" desc="One line about the topic or your company, used from the next translation">
              <input
                type="text"
                class="text-input wide"
                maxLength={CONTEXT_LIMIT}
                placeholder="Product demos for a design tool"
                aria-label="What your calls are about"
                value={settings().context}
                onInput={(e) => a.updateSettings({ context: e.currentTarget.value.slice(0, CONTEXT_LIMIT) })}
              />
            </Row>
            <Row
              stack
              title="Names and terms"
              desc={`Up to ${GLOSSARY_LIMIT} names or short terms that the translation must get right, with a translation if you want a specific one`}
            >
              <For each={glossary()}>
                {(entry, i) => (
                  <div class="term-row">
                    <input
                      type="text"
                      class="text-input"
                      maxLength={TERM_LIMIT}
                      placeholder="Name or term"
                      aria-label="Name or term"
                      value={entry.source}
                      onInput={(e) => setGlossary(editTerm(glossary(), i(), "source", e.currentTarget.value))}
                    />
                    <input
                      type="text"
                      class="text-input"
                      maxLength={TERM_LIMIT}
                      placeholder="Translation, optional"
                      aria-label="Translation, optional"
                      value={entry.target ?? ""}
                      onInput={(e) => setGlossary(editTerm(glossary(), i(), "target", e.currentTarget.value))}
                    />
                    <button
                      type="button"
                      class="icon-btn"
                      title="Remove"
                      aria-label="Remove"
                      onClick={() => setGlossary(glossary().filter((_, j) => j !== i()))}
                    >
                      <X size={14} aria-hidden="true" />
                    </button>
                  </div>
                )}
              </For>
              <Show when={glossary().length < GLOSSARY_LIMIT}>
                <button type="button" class="ghost-btn add-term" onClick={() => setGlossary([...glossary(), { source: "" }])}>
                  <Plus size={14} aria-hidden="true" /> Add a name or term
                </button>
              </Show>
            </Row>
          </Group>

          <Group title="Calls and videos">
            <Toggle
              title="Offer to translate calls"
              desc="A banner in the top right corner when Zoom, Meet, Teams or WhatsApp starts a call"
              on={settings().callPrompt}
              onPress={() => a.updateSettings({ callPrompt: !settings().callPrompt })}
            />
            <Toggle
              title="Stop when the call ends"
              desc="Omvi stops translating once the call app lets go of your mic"
              on={settings().stopWhenCallEnds}
              onPress={() => a.updateSettings({ stopWhenCallEnds: !settings().stopWhenCallEnds })}
            />
            <Toggle
              title="Offer to translate videos in other languages"
              desc={mediaDesc()}
              error={!progress() && !!mediaError()}
              on={settings().mediaPrompt}
              disabled={mediaBusy()}
              onPress={() => void toggleMedia()}
              testid="media-row"
            />
            <Show
              when={settings().alwaysApps.length || settings().alwaysLangs.length}
              fallback={
                <Row
                  title="Always translate"
                  desc="Choose Always translate in the banner's menu, and that app's calls or that language start translating without asking"
                />
              }
            >
              <For each={settings().alwaysApps}>
                {(app) => (
                  <Row title={`Always translate ${app.name} calls`} desc="Starts as soon as a call does">
                    <button type="button" class="ghost-btn" onClick={() => a.removeRule({ app: app.id })}>
                      Remove
                    </button>
                  </Row>
                )}
              </For>
              <For each={settings().alwaysLangs}>
                {(lang) => (
                  <Row title={`Always translate ${languageName(lang)}`} desc="Starts as soon as Omvi hears it on a call or a video">
                    <button type="button" class="ghost-btn" onClick={() => a.removeRule({ lang })}>
                      Remove
                    </button>
                  </Row>
                )}
              </For>
            </Show>
          </Group>

          <Group title="Transcript and captions">
            <Toggle
              title="Show what was actually said"
              desc="The original under each translated line"
              on={settings().showOriginal}
              onPress={() => a.updateSettings({ showOriginal: !settings().showOriginal })}
            />
            <Toggle
              title="Open captions when translating starts"
              desc="They sit on the call or video window and move with it, drag them to put them elsewhere"
              on={settings().captionsOnStart !== false}
              onPress={() => a.updateSettings({ captionsOnStart: settings().captionsOnStart === false })}
            />
            <Row title="Caption size">
              <Segmented
                label="Caption size"
                options={CAPTION_SIZES}
                value={settings().captionSize}
                onChange={(v) => a.updateSettings({ captionSize: v })}
              />
            </Row>
            <Row title="Caption text">
              <CaptionSwatches value={settings().captionColor} onChange={(c) => a.updateSettings({ captionColor: c })} />
            </Row>
            <Row title="Caption background" desc="Less of it shows more of the video behind">
              <div class="set-slider">
                <RangeSlider label="Caption background" value={settings().captionBg} onChange={(v) => a.updateSettings({ captionBg: v })} />
              </div>
            </Row>
          </Group>

          <Group title="Audio">
            <Row title="Original voices" desc={voicesDescription(settings().voicesVolume)}>
              <div class="set-slider">
                <RangeSlider label="Original voices volume" value={settings().voicesVolume} onChange={(v) => a.setVoices(v)} />
              </div>
            </Row>
            <Row title="Microphone" desc="Echo cancellation keeps the call out of your mic">
              <select
                class="select"
                aria-label="Microphone"
                value={settings().micDevice ?? ""}
                onChange={(e) => a.updateSettings({ micDevice: e.currentTarget.value || null })}
              >
                <For each={micOptions(micNames(), settings().micDevice)}>
                  {(o) => (
                    <option value={o.value} selected={o.value === (settings().micDevice ?? "")}>
                      {o.label}
                    </option>
                  )}
                </For>
              </select>
            </Row>
          </Group>

          <Group title="About">
            <Row
              title={`Version ${appVersion()}`}
              desc={update() ? `Omvi ${update()} is ready to install` : "Omvi updates itself when a new version is out"}
            >
              <Show when={update()}>
                <button type="button" class="ghost-btn" onClick={() => void a.installUpdate()}>
                  Restart to update
                </button>
              </Show>
            </Row>
          </Group>

          <Group title="Privacy">
            <Toggle
              title="Share usage data"
              desc="Which features you use and for how long, never your audio or transcripts"
              on={shareUsage()}
              onPress={() => {
                const next = !shareUsage();
                setShareUsage(next);
                void st.setAnalyticsEnabled(next);
              }}
            />
          </Group>

          <Group title="Shortcuts">
            <Show when={host}>
              <ShortcutRecorder
                title="Start or stop from any app"
                desc={settings().anywhereShortcut ? "Works while another app is in front" : "Works while another app is in front, off until you set one"}
                host={host ?? null}
                store={st}
              />
            </Show>
            <Row light title="Start or stop translating">
              <Keys keys={[modifierLabel, shiftLabel, "T"]} />
            </Row>
            <Row light title="Show or hide captions">
              <Keys keys={[modifierLabel, shiftLabel, "C"]} />
            </Row>
            <Row light title="New translation">
              <Keys keys={[modifierLabel, "N"]} />
            </Row>
            <Row light title="Settings">
              <Keys keys={[modifierLabel, ","]} />
            </Row>
          </Group>
        </div>
      </div>
    </div>
  );
}

function Group(props: { title: string; children: JSX.Element }): JSX.Element {
  return (
    <section class="set-group" aria-label={props.title}>
      <h3>{props.title}</h3>
      {props.children}
    </section>
  );
}

function Row(props: {
  title: string;
  desc?: JSX.Element;
  error?: boolean;
  stack?: boolean;
  light?: boolean;
  testid?: string;
  children?: JSX.Element;
}): JSX.Element {
  return (
    <div class="set-row" classList={{ "set-row-stack": !!props.stack, "is-error": !!props.error }} data-testid={props.testid}>
      <div class="set-text">
        <div class="set-title" classList={{ light: !!props.light }}>
          {props.title}
        </div>
        <Show when={props.desc}>
          <div class="set-desc">{props.desc}</div>
        </Show>
      </div>
      {props.children}
    </div>
  );
}

function Toggle(props: {
  title: string;
  desc: string;
  on: boolean;
  onPress: () => void;
  disabled?: boolean;
  error?: boolean;
  testid?: string;
}): JSX.Element {
  return (
    <button
      type="button"
      class="set-row set-toggle"
      classList={{ "is-error": !!props.error }}
      aria-pressed={props.on}
      disabled={props.disabled}
      data-testid={props.testid}
      onClick={() => props.onPress()}
    >
      <span class="set-text">
        <span class="set-title">{props.title}</span>
        <span class="set-desc">{props.desc}</span>
      </span>
      <Switch on={props.on} />
    </button>
  );
}

function Keys(props: { keys: readonly string[] }): JSX.Element {
  return (
    <span class="shortcut">
      <For each={props.keys}>{(k) => <kbd>{k}</kbd>}</For>
    </span>
  );
}
