// The main window: the welcome card, the notice toast, the drop overlay and
// the Settings sheet over the shell. This page's store owns the runs; the
// listeners and keys here carry out what the other windows, the tray and the
// global shortcut ask for.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Settings as SettingsIcon, X } from "../../lib/icons";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { openExternal } from "../../lib/account";
import { useGlassPane } from "../../lib/glass";
import { Logo } from "../../lib/Logo";
import { store as pageStore, type UiStore } from "../../lib/store";
import { useStore } from "../../lib/useStore";
import { Onboarding } from "../../lib/Onboarding";
import { SettingsSheet } from "./SettingsSheet";
import { installMainListeners, onMainKey, openFile, startUp } from "./actions";
import "./main.css";

export interface MainPageProps {
  store?: UiStore;
  /** The bridge; the page's own when not given. */
  host?: OmviBridge | null;
}

export function MainPage(props: MainPageProps): JSX.Element {
  const st = props.store ?? pageStore();
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const settingsOpen = useStore((s) => s.settingsOpen, st);
  const [dropActive, setDropActive] = createSignal(false);
  // A signal: the shell mounts only once onboarding is done.
  const [root, setRoot] = createSignal<HTMLElement>();

  onMount(() => {
    onCleanup(installMainListeners(st, host, setDropActive));
    const onKey = (e: KeyboardEvent) => void onMainKey(st, e, () => void openFile(st, host));
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
    void startUp(st, host);
  });
  useGlassPane(root, () => ({ radius: 10 }));

  // While `onboarded` is false the cards fill the window and nothing of the
  // shell is mounted; the start-up and the listeners above run either way.
  const onboarded = useStore((s) => s.settings.onboarded, st);
  return (
    <Show when={onboarded()} fallback={<Onboarding host={host ?? null} store={st} />}>
      <main class="shell" ref={setRoot} data-testid="main-root">
        <WelcomeCard host={host} onSettings={() => st.uiActions.openSettings(true)} />
        <Show when={dropActive()}>
          <DropOverlay onLeave={() => setDropActive(false)} />
        </Show>
        <NoticeToast store={st} host={host} />
        <Show when={settingsOpen()}>
          <SettingsSheet store={st} host={host} />
        </Show>
      </main>
    </Show>
  );
}

export function WelcomeCard(props: { host: OmviBridge | undefined; onSettings: () => void }): JSX.Element {
  return (
    <section class="welcome drag" data-drag>
      <div class="welcome-drag" data-drag />
      <div class="welcome-brand">
        <Logo size={32} />
        <span>Omvi</span>
      </div>
      <div class="welcome-main">
        <div class="welcome-copy">
          <h1>Omvi is up and running</h1>
          <p>To translate a call or a video, click the tab at the edge of your screen</p>
        </div>
        <div class="welcome-art" aria-hidden="true">
          <div class="wa-window">
            <div class="wa-bar">
              <i class="wa-dot" />
              <i class="wa-dot" />
              <i class="wa-dot" />
              <span class="wa-label">Call</span>
            </div>
            <div class="wa-video">
              <div class="wa-fig a">
                <i class="wa-head" />
              </div>
              <div class="wa-fig b">
                <i class="wa-head" />
              </div>
              <div class="wa-caption">
                <i class="wa-caption-dot" />
                Can we go over the contract before Friday?
              </div>
            </div>
          </div>
          <div class="wa-tab">
            <Logo size={22} />
          </div>
        </div>
      </div>
      <div class="welcome-foot">
        <button type="button" class="primary" onClick={() => props.host?.invoke("hide_app", {}).catch(() => {})}>
          Got it
        </button>
        <button type="button" class="welcome-link" onClick={() => props.onSettings()}>
          <SettingsIcon size={17} aria-hidden="true" />
          Settings
        </button>
      </div>
    </section>
  );
}

export function NoticeToast(props: { store: UiStore; host: OmviBridge | undefined }): JSX.Element {
  const notice = useStore((s) => s.notice, props.store);
  const a = props.store.uiActions;
  return (
    <Show when={notice()} keyed>
      {(n) => (
        <div class={`notice ${n.kind}`} role={n.kind === "error" ? "alert" : "status"}>
          <i class="notice-dot" aria-hidden="true" />
          <span class="notice-text">{n.text}</span>
          <Show when={n.update}>
            <button type="button" class="ghost-btn notice-action" onClick={() => void a.installUpdate()}>
              Restart to update
            </button>
          </Show>
          <Show when={n.billing} keyed>
            {(b) => (
              <button
                type="button"
                class="ghost-btn notice-action"
                onClick={() => {
                  openExternal(b.url, props.host).catch(() => {});
                  a.dismissNotice();
                }}
              >
                {b.label}
              </button>
            )}
          </Show>
          <button type="button" class="icon-btn notice-close" title="Dismiss" aria-label="Dismiss" onClick={() => a.dismissNotice()}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
    </Show>
  );
}

export function DropOverlay(props: { onLeave: () => void }): JSX.Element {
  return (
    <div
      class="drop"
      data-testid="drop"
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) props.onLeave();
      }}
    >
      <div class="drop-title">Drop to translate</div>
      <div class="drop-sub">Voice memos, recordings and videos</div>
    </div>
  );
}
