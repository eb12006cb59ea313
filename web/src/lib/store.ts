// The pages' shared state: settings, the runs of this launch, the live run's
// engine reports, the one notice, and the main page's broadcasts to the other
// windows. Plain TypeScript; `useStore` (./useStore) adapts it to Solid.
import { balanceNotice, getAccountStatus } from "./account";
import { bridge, errorText, type OmviBridge } from "./bridge";
import { systemClock, type Clock } from "./clock";
import { engine as pageEngine, ownSpeechTarget, type Engine } from "./engine";
import { BASE_CODES, baseCode, languageName } from "./languages";
import { loadSettings, mergeSettings, saveSettings, type AlwaysApp, type StorageLike, type UiSettings } from "./settings";
import type { Capabilities, EngineState, RunKind, StartOptions, UiEngineEvent, UiSegment } from "./types";

export interface UiSession {
  id: string;
  title: string;
  kind: RunKind;
  startedAt: number;
  durationMs: number;
  yourLang: string;
  theirLang: string;
  segments: UiSegment[];
  fileName?: string;
}

export interface UiNotice {
  text: string;
  kind: "info" | "error";
  update?: boolean;
  billing?: { label: string; url: string };
}

export interface InputGap {
  droppedMs: number;
  confirmed: boolean;
  possible: boolean;
}

export interface NetworkReport {
  state: "ok" | "weak";
  voiceHeld: boolean;
}

export interface UiState {
  sessions: UiSession[];
  activeId: string | null;
  view: "home" | "session";
  liveId: string | null;
  stoppedAt: number | null;
  engine: { state: EngineState; demo: boolean; test: boolean; message?: string };
  network: NetworkReport | null;
  originalVoicesUnavailable: boolean;
  inputGap: InputGap | null;
  paused: boolean;
  speakForMe: boolean;
  captionsOpen: boolean;
  settings: UiSettings;
  settingsOpen: boolean;
  introOpen: boolean;
  notice: UiNotice | null;
  update: string | null;
  caps: Capabilities;
}

export interface CaptionsState {
  runId: string | null;
  segments: UiSegment[];
  size: UiSettings["captionSize"];
  color: UiSettings["captionColor"];
  bg: number;
  paused: boolean;
  live: boolean;
  voices: number | null;
  engine: EngineState;
  network: NetworkReport | null;
  message: string | null;
}

export interface PanelState {
  runId: string | null;
  live: boolean;
  finishing: boolean;
  kind: RunKind | null;
  paused: boolean;
  startedAt: number | null;
  yourLang: string;
  theirLang: string;
  engine: EngineState;
  network: NetworkReport | null;
  message: string | null;
  billing: { label: string; url: string } | null;
  gap: string | null;
  originalVoicesUnavailable: boolean;
  captionsOpen: boolean;
  voices: number | null;
  captions: { size: UiSettings["captionSize"]; color: UiSettings["captionColor"]; bg: number };
  speak: null;
  speakFrom: string;
  talkLang: string | null;
  talkLangs: null;
}

export interface WatchConfig {
  calls: boolean;
  media: boolean;
  stopWhenCallEnds: boolean;
  yourLang: string;
  languages: readonly string[];
  live: RunKind | null;
  liveId: string | null;
  paused: boolean;
  voicesVolume: number;
  alwaysApps: string[];
  alwaysLangs: string[];
}

export const DEFAULT_TITLES = ["Live translation", "Translated file"];
export const NOTICE_CLEAR_MS = 6000;
export const STOP_FINISH_MS = 45000;

const PAGE_PATHS_NOT_MAIN = ["/intro.html", "/captions.html", "/prompt.html", "/badge.html", "/tab.html", "/panel.html", "/player.html"];

/** The main page (inside the program) is the one that writes and broadcasts. */
export function isMainPagePath(path: string): boolean {
  return !PAGE_PATHS_NOT_MAIN.includes(path);
}

export function gapMessage(gap: InputGap | null | undefined): string | null {
  if (!gap) return null;
  if (gap.droppedMs >= 1000) return `${(gap.droppedMs / 1000).toFixed(1)} s of audio skipped.`;
  if (gap.droppedMs > 0) return `${Math.round(gap.droppedMs)} ms of audio skipped.`;
  if (gap.confirmed) return "Some audio was skipped during translation.";
  if (gap.possible) return "Some audio may be missing.";
  return null;
}

export function autoTitle(segments: readonly UiSegment[]): string | null {
  const seg = segments.find((s) => s.translation.split(" ").filter((w) => w).length >= 3);
  if (!seg) return null;
  const words = seg.translation.split(/\s+/).filter((w) => w);
  const title = words.slice(0, 7).join(" ").replace(/[\s,.;:!?…-]+$/u, "");
  return words.length > 7 ? `${title}…` : title;
}

function liveRun(s: UiState): UiSession | undefined {
  return s.liveId ? s.sessions.find((x) => x.id === s.liveId) : undefined;
}

function voicesLevel(s: UiState, run: UiSession | undefined): number | null {
  if (!run || s.originalVoicesUnavailable) return null;
  return run.kind === "call" || run.kind === "media" ? s.settings.voicesVolume : null;
}

export function captionsState(s: UiState): CaptionsState {
  const run = liveRun(s);
  const live = !!run && s.stoppedAt === null;
  const segments = live
    ? run.segments.filter((x) => x.translation !== "" && (x.speaker !== "you" || run.kind === "me")).slice(-3)
    : [];
  return {
    runId: live ? run.id : null,
    segments,
    size: s.settings.captionSize,
    color: s.settings.captionColor,
    bg: s.settings.captionBg,
    paused: s.paused,
    live,
    voices: live ? voicesLevel(s, run) : null,
    engine: s.engine.state,
    network: live ? s.network : null,
    message: s.engine.state === "reconnecting" ? (s.engine.message ?? null) : null,
  };
}

export function panelState(s: UiState): PanelState {
  const run = liveRun(s);
  const finishing = !!run && s.stoppedAt !== null;
  const talkLang =
    s.settings.talkLang ??
    (run && run.theirLang !== "auto" ? run.theirLang : s.settings.theirLang !== "auto" ? s.settings.theirLang : null);
  return {
    runId: run?.id ?? null,
    live: !!run && !finishing,
    finishing,
    kind: run?.kind ?? null,
    paused: s.paused,
    startedAt: run?.startedAt ?? null,
    yourLang: run?.yourLang ?? s.settings.yourLang,
    theirLang: run?.theirLang ?? s.settings.theirLang,
    engine: s.engine.state,
    network: run ? s.network : null,
    message: finishing ? null : (s.notice?.text ?? s.engine.message ?? null),
    billing: finishing ? null : (s.notice?.billing ?? null),
    gap: run ? gapMessage(s.inputGap) : null,
    originalVoicesUnavailable: !!run && s.originalVoicesUnavailable,
    captionsOpen: s.captionsOpen,
    voices: voicesLevel(s, run),
    captions: { size: s.settings.captionSize, color: s.settings.captionColor, bg: s.settings.captionBg },
    speak: null,
    speakFrom: s.settings.yourLang,
    talkLang,
    talkLangs: null,
  };
}

export function watchConfig(s: UiState): WatchConfig {
  const run = liveRun(s);
  const live = run && s.stoppedAt === null ? run : undefined;
  const st = s.settings;
  return {
    calls: st.onboarded && st.callPrompt,
    media: st.onboarded && st.mediaPrompt && (s.caps.platform === "macos" || s.caps.platform === "windows"),
    stopWhenCallEnds: st.stopWhenCallEnds,
    yourLang: st.yourLang,
    languages: BASE_CODES,
    live: live?.kind ?? null,
    liveId: live?.id ?? null,
    paused: s.paused,
    voicesVolume: st.voicesVolume,
    alwaysApps: st.onboarded ? st.alwaysApps.map((a) => a.id) : [],
    alwaysLangs: st.onboarded ? [...st.alwaysLangs] : [],
  };
}

export interface StoreOptions {
  engine: Engine;
  /** The bridge, or undefined in the browser preview. */
  host?: OmviBridge;
  /** The page's path ("/index.html", "/panel.html", ...). */
  path: string;
  storage?: StorageLike;
  clock?: Clock;
  browserLang?: string;
}

export type Update = Partial<UiState> | ((s: UiState) => Partial<UiState>);

export function createUiStore(opts: StoreOptions) {
  const clock = opts.clock ?? systemClock;
  const host = opts.host;
  const main = !!host && isMainPagePath(opts.path);
  const writes = !host || main;
  const eng = opts.engine;

  let state: UiState = {
    sessions: [],
    activeId: null,
    view: "home",
    liveId: null,
    stoppedAt: null,
    engine: { state: "idle", demo: false, test: false },
    network: null,
    originalVoicesUnavailable: false,
    inputGap: null,
    paused: false,
    speakForMe: false,
    captionsOpen: false,
    settings: loadSettings(opts.storage, opts.browserLang),
    settingsOpen: false,
    introOpen: false,
    notice: null,
    update: null,
    caps: { remoteEngine: false, virtualMic: false, platform: "web" },
  };
  const subscribers: ((s: UiState) => void)[] = [];
  const cleanups: (() => void)[] = [];

  const getState = () => state;
  function setState(update: Update): void {
    const part = typeof update === "function" ? update(state) : update;
    state = { ...state, ...part };
    for (const fn of [...subscribers]) fn(state);
  }
  function subscribe(fn: (s: UiState) => void): () => void {
    subscribers.push(fn);
    return () => {
      const i = subscribers.indexOf(fn);
      if (i >= 0) subscribers.splice(i, 1);
    };
  }

  const invoke = async (command: string, args?: Record<string, unknown>) =>
    host ? host.invoke(command, args ?? {}) : undefined;

  // ---- notices
  let noticeTimer: unknown = null;
  const cancelNoticeTimer = () => {
    if (noticeTimer !== null) clock.clearTimeout(noticeTimer);
    noticeTimer = null;
  };
  function showNotice(text: string, kind: UiNotice["kind"], sticky = false, extra: Partial<UiNotice> = {}): void {
    cancelNoticeTimer();
    setState({ notice: { text, kind, ...extra } });
    if (kind === "info" && !sticky) {
      noticeTimer = clock.setTimeout(() => {
        noticeTimer = null;
        setState({ notice: null });
      }, NOTICE_CLEAR_MS);
    }
  }

  // ---- runs
  let sessionCounter = 0;
  let startTicket = 0;
  let lastFile: { name: string; path: string } | null = null;
  let finishSignal: { promise: Promise<void>; release: () => void } | null = null;
  let stopTimer: unknown = null;
  let reconnectingText: string | null = null;
  let gapReported = false;
  let lastAudible = 25;

  const newSignal = () => {
    let release = () => {};
    const promise = new Promise<void>((r) => (release = r));
    return { promise, release };
  };

  function finishRun(): void {
    const s = state;
    const run = liveRun(s);
    if (!run) return;
    if (stopTimer !== null) clock.clearTimeout(stopTimer);
    stopTimer = null;
    const end = s.stoppedAt ?? clock.now();
    const segments = run.segments.map((x) => ({ ...x, final: true, stableChars: x.translation.length }));
    const title = DEFAULT_TITLES.includes(run.title) ? (autoTitle(segments) ?? run.title) : run.title;
    const done: UiSession = { ...run, durationMs: end - run.startedAt, segments, title };
    const removed = segments.length === 0;
    setState({
      liveId: null,
      network: null,
      inputGap: null,
      stoppedAt: null,
      originalVoicesUnavailable: false,
      paused: false,
      sessions: removed ? s.sessions.filter((x) => x.id !== run.id) : s.sessions.map((x) => (x.id === run.id ? done : x)),
      ...(removed && s.activeId === run.id ? { view: "home" as const, activeId: null } : {}),
    });
    if (state.captionsOpen) setCaptions(false);
    const signal = finishSignal;
    finishSignal = null;
    signal?.release();
  }

  async function start(kind: RunKind, file?: { name: string; path: string }, options: { theirLang?: string; captionsOpen?: boolean } = {}) {
    const settings0 = state.settings;
    const requested = options.theirLang ?? settings0.theirLang;
    const theirLang0 = kind === "me" ? ownSpeechTarget(settings0.yourLang, requested) : requested;
    const run0 = liveRun(state);
    const sameFile = (!file && !lastFile) || (!!file && !!lastFile && file.name === lastFile.name && file.path === lastFile.path);
    if (
      run0 && state.stoppedAt === null && run0.kind === kind && run0.yourLang === settings0.yourLang &&
      run0.theirLang === theirLang0 && sameFile && (kind !== "file" || state.engine.state === "connecting")
    )
      return;
    // Only an identical run already live is kept; file runs restart unless still connecting.
    const ticket = ++startTicket;
    if (run0) {
      const waitFor = finishSignal?.promise;
      stop();
      if (waitFor) await waitFor;
      if (ticket !== startTicket) return;
    }
    const st = state.settings;
    const req = options.theirLang ?? st.theirLang;
    const theirLang = kind === "me" ? ownSpeechTarget(st.yourLang, req) : req;
    const now = clock.now();
    sessionCounter += 1;
    const session: UiSession = {
      id: `s-${now}-${sessionCounter}`,
      title: kind === "file" && file ? file.name.replace(/\.[^.]*$/, "") : kind === "file" ? "Translated file" : "Live translation",
      kind,
      startedAt: now,
      durationMs: 0,
      yourLang: st.yourLang,
      theirLang,
      segments: [],
      ...(kind === "file" && file ? { fileName: file.name } : {}),
    };
    lastFile = file ?? null;
    finishSignal = newSignal();
    cancelNoticeTimer();
    reconnectingText = null;
    gapReported = false;
    setState((s) => ({
      sessions: [session, ...s.sessions],
      liveId: session.id,
      activeId: session.id,
      view: "session",
      engine: { state: "connecting", demo: false, test: false },
      notice: null,
      paused: false,
      network: null,
      inputGap: null,
      originalVoicesUnavailable: false,
    }));
    if ((options.captionsOpen ?? st.captionsOnStart ?? true) && kind !== "file") setCaptions(true);
    const startOptions: StartOptions = {
      runId: session.id,
      kind,
      yourLang: st.yourLang,
      theirLang,
      speakForMe: state.speakForMe,
      micDevice: st.micDevice,
      file: file?.path ?? null,
      translationUrl: st.translationUrl,
      testMode: st.testMode,
      targetName: languageName(kind === "me" ? theirLang : st.yourLang),
      voicesVolume: st.voicesVolume,
      context: st.context,
      glossary: st.glossary,
    };
    try {
      await eng.start(startOptions);
    } catch (err) {
      if (state.liveId !== session.id) return;
      const message = errorText(err);
      setState({ engine: { state: "error", demo: false, test: false, message } });
      showNotice(message, "error");
      finishRun();
    }
  }

  function stop(): void {
    const run = liveRun(state);
    if (!run || state.stoppedAt !== null) return;
    setState({ stoppedAt: clock.now(), paused: false });
    if (state.captionsOpen) setCaptions(false);
    if (stopTimer !== null) clock.clearTimeout(stopTimer);
    stopTimer = clock.setTimeout(() => {
      stopTimer = null;
      if (state.liveId === run.id) finishRun();
    }, STOP_FINISH_MS);
    eng.stop().catch(() => {
      if (state.liveId === run.id) finishRun();
    });
  }

  // ---- captions window
  let captionsTicket = 0;
  let captionsChain: Promise<unknown> = Promise.resolve();
  function setCaptions(show: boolean): void {
    if (show && (!state.liveId || state.stoppedAt !== null)) return;
    if (state.captionsOpen === show) return;
    const ticket = ++captionsTicket;
    setState({ captionsOpen: show });
    captionsChain = captionsChain.then(() =>
      invoke("toggle_captions", { show }).catch((err) => {
        if (ticket !== captionsTicket) return;
        setState({ captionsOpen: !show });
        showNotice(errorText(err), "error");
      }),
    );
  }

  // ---- settings
  function updateSettings(change: Partial<UiSettings> | Record<string, unknown>): void {
    const next = mergeSettings(state.settings, change);
    if (writes) saveSettings(opts.storage, next);
    setState({ settings: next });
  }

  function setVoices(level: number): void {
    const v = Math.min(100, Math.max(0, Math.round(Number.isFinite(level) ? level : 0)));
    if (v > 0) lastAudible = v;
    updateSettings({ voicesVolume: v });
    if (state.liveId && !state.originalVoicesUnavailable) eng.setVoices(v).catch(() => {});
  }

  let capsTicket = 0;
  async function refreshCapabilities(): Promise<void> {
    const ticket = ++capsTicket;
    let caps: Capabilities | undefined;
    try {
      caps = await eng.capabilities();
    } catch {
      caps = undefined;
    }
    if (ticket === capsTicket && caps) setState({ caps });
  }

  async function showBalanceNotice(message: string): Promise<void> {
    let status: Awaited<ReturnType<typeof getAccountStatus>> | undefined;
    try {
      status = await getAccountStatus(state.settings.translationUrl, host);
    } catch {
      status = undefined;
    }
    const notice = balanceNotice(status?.billing ?? null);
    if (!notice || !status?.billingUrl) return;
    if (state.notice && state.notice.text !== message) return;
    showNotice(notice.text, "error", true, notice.action ? { billing: { label: notice.action, url: status.billingUrl } } : {});
    invoke("show_panel").catch(() => {});
  }

  function onEngineEvent(ev: UiEngineEvent): void {
    const s = state;
    const run = liveRun(s);
    const running = !!run && s.stoppedAt === null;
    switch (ev.type) {
      case "status": {
        setState({
          engine: { state: ev.state, demo: ev.demo ?? s.engine.demo, test: ev.test ?? s.engine.test, message: ev.message },
        });
        if (ev.state === "reconnecting" && ev.message) showNotice(ev.message, "info", true);
        else if (reconnectingText !== null && state.notice?.text === reconnectingText) {
          cancelNoticeTimer();
          setState({ notice: null });
        }
        reconnectingText = ev.state === "reconnecting" ? (ev.message ?? null) : null;
        if (ev.state === "error") {
          if (ev.message) showNotice(ev.message, "error");
          if (ev.code === "balance_exhausted") void showBalanceNotice(ev.message ?? "");
          if (state.liveId) finishRun();
        } else if (ev.state === "idle" && state.liveId) finishRun();
        return;
      }
      case "segment": {
        if (!run) return;
        const seg = ev.segment;
        setState((cur) => ({
          sessions: cur.sessions.map((x) => {
            if (x.id !== run.id) return x;
            const i = x.segments.findIndex((y) => y.id === seg.id);
            const segments = i >= 0 ? x.segments.map((y, j) => (j === i ? seg : y)) : [...x.segments, seg];
            return { ...x, segments };
          }),
        }));
        return;
      }
      case "input_gap": {
        if (!running) return;
        const gap = { droppedMs: ev.droppedMs, confirmed: ev.confirmed, possible: ev.possible };
        setState({ inputGap: gap });
        if (!gapReported) {
          gapReported = true;
          const text = gapMessage(gap);
          if (text) showNotice(text, "info");
        }
        return;
      }
      case "network":
        if (running) setState({ network: { state: ev.state, voiceHeld: ev.voiceHeld } });
        return;
      case "original_voices_unavailable":
        if (running) setState({ originalVoicesUnavailable: true });
        return;
      case "notice":
        showNotice(ev.message, "info");
        return;
      default:
        return;
    }
  }

  let installing = false;
  const uiActions = {
    start,
    stop,
    setPaused(paused: boolean) {
      if (!state.liveId || state.stoppedAt !== null || state.engine.state === "connecting" || state.paused === paused) return;
      setState({ paused });
      eng.setPaused(paused).catch(() => {});
    },
    setVoices,
    toggleVoices() {
      if (state.liveId && state.originalVoicesUnavailable) return;
      setVoices(state.settings.voicesVolume > 0 ? 0 : lastAudible);
    },
    switchLanguage(change: { yourLang?: string; theirLang?: string }) {
      const clean: Partial<UiSettings> = {};
      if (change.yourLang) clean.yourLang = change.yourLang;
      if (change.theirLang) clean.theirLang = change.theirLang;
      updateSettings(clean);
      const run = liveRun(state);
      if (run && state.stoppedAt === null && run.kind !== "file") {
        void start(run.kind, undefined, {
          theirLang: clean.theirLang ? undefined : run.theirLang,
          captionsOpen: state.captionsOpen,
        });
      }
    },
    setCaptions,
    updateSettings,
    addRule(rule: { app?: AlwaysApp; lang?: string }) {
      const st = state.settings;
      const alwaysApps = rule.app && !st.alwaysApps.some((a) => a.id === rule.app!.id) ? [...st.alwaysApps, rule.app] : st.alwaysApps;
      const base = rule.lang ? baseCode(rule.lang) : null;
      const alwaysLangs = base && !st.alwaysLangs.includes(base) ? [...st.alwaysLangs, base] : st.alwaysLangs;
      updateSettings({ alwaysApps, alwaysLangs });
    },
    removeRule(rule: { app?: string; lang?: string }) {
      const st = state.settings;
      updateSettings({
        alwaysApps: rule.app ? st.alwaysApps.filter((a) => a.id !== rule.app) : st.alwaysApps,
        alwaysLangs: rule.lang ? st.alwaysLangs.filter((l) => l !== rule.lang) : st.alwaysLangs,
      });
    },
    openSettings(open: boolean) {
      setState({ settingsOpen: open });
    },
    dismissNotice() {
      cancelNoticeTimer();
      setState({ notice: null });
    },
    playIntro(show = true, onboarding = false) {
      setState({ settingsOpen: false });
      if (host) {
        if (show) invoke("play_intro", { lang: state.settings.yourLang, onboarding }).catch(() => {});
      } else if (onboarding) updateSettings({ onboarded: false });
      else setState({ introOpen: show });
    },
    async installUpdate() {
      if (installing) return;
      installing = true;
      try {
        await invoke("install_update");
      } catch (err) {
        cancelNoticeTimer();
        setState({ notice: { text: errorText(err), kind: "error", update: state.update !== null } });
      } finally {
        installing = false;
      }
    },
    goHome() {
      setState({ view: "home", activeId: null });
    },
    open(id: string) {
      setState({ view: "session", activeId: id });
    },
  };

  // ---- broadcasts (main page only)
  let lastCaptions: string | null = null;
  let lastPanel: string | null = null;
  let lastTray: string | null = null;
  let lastWatch: string | null = null;
  const emit = (name: string, payload: unknown) => host?.emit(name, payload).catch(() => {});

  function sendCaptions(s: UiState): void {
    if (!main) return;
    const payload = captionsState(s);
    const json = JSON.stringify(payload);
    if (json === lastCaptions) return;
    lastCaptions = json;
    void emit("captions://state", payload);
  }
  function sendPanel(s: UiState): void {
    if (!main) return;
    const payload = panelState(s);
    const json = JSON.stringify(payload);
    if (json !== lastPanel) {
      lastPanel = json;
      void emit("panel://state", payload);
    }
    const pair = JSON.stringify([payload.live, s.captionsOpen]);
    if (pair !== lastTray) {
      lastTray = pair;
      invoke("tray_state", { live: payload.live, captions: s.captionsOpen }).catch(() => {
        if (lastTray === pair) lastTray = null;
      });
    }
  }
  function sendWatch(s: UiState): void {
    if (!main) return;
    const cfg = watchConfig(s);
    const json = JSON.stringify(cfg);
    if (json === lastWatch) return;
    lastWatch = json;
    invoke("set_watch", { cfg }).catch(() => {
      if (lastWatch === json) lastWatch = null;
    });
  }

  subscribe(sendCaptions);
  subscribe(sendPanel);
  void refreshCapabilities();
  subscribe(sendWatch);
  sendWatch(state);

  const listen = (name: string, fn: (payload: unknown) => void) => {
    if (host) cleanups.push(host.listen(name, (e) => fn(e.payload)));
  };
  if (main) {
    const offerUpdate = (v: unknown) => {
      if (typeof v !== "string" || !v) return;
      cancelNoticeTimer();
      setState({ update: v, notice: { text: `Omvi ${v} is ready to install`, kind: "info", update: true } });
    };
    listen("app://update-ready", offerUpdate);
    invoke("update_ready").then(offerUpdate, () => {});
    listen("settings://sync", (payload) => {
      if (!payload || typeof payload !== "object") return;
      updateSettings(payload as Partial<UiSettings>);
      void refreshCapabilities();
    });
  }
  cleanups.push(eng.on(onEngineEvent));
  listen("talk://event", () => {});

  return {
    getState,
    setState,
    subscribe,
    uiActions,
    refreshCapabilities,
    resendPanelState() {
      lastPanel = null;
      sendPanel(state);
    },
    resendCaptionsState() {
      lastCaptions = null;
      sendCaptions(state);
    },
    setIntroLanguage(code: string): UiSettings {
      const settings = mergeSettings(loadSettings(opts.storage, opts.browserLang), { yourLang: code });
      setState({ settings });
      return settings;
    },
    async trackEvent(event: string, properties: Record<string, unknown> = {}) {
      await invoke("track_event", { event, properties }).catch(() => {});
    },
    async analyticsEnabled(): Promise<boolean> {
      if (!host) return true;
      try {
        return (await invoke("analytics_enabled")) !== false;
      } catch {
        return true;
      }
    },
    async setAnalyticsEnabled(on: boolean) {
      await invoke("set_analytics_enabled", { on }).catch(() => {});
    },
    dispose() {
      for (const c of cleanups.splice(0)) c();
      subscribers.splice(0);
      cancelNoticeTimer();
      if (stopTimer !== null) clock.clearTimeout(stopTimer);
    },
  };
}

export type UiStore = ReturnType<typeof createUiStore>;

function pageStorage(): StorageLike | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

let pageStore: UiStore | null = null;

/** The page's store, made on first use (the pages that need it load it). */
export function store(): UiStore {
  if (!pageStore) {
    pageStore = createUiStore({
      engine: pageEngine,
      host: bridge(),
      path: typeof location === "undefined" ? "/index.html" : location.pathname,
      storage: pageStorage(),
    });
  }
  return pageStore;
}


export const getState = () => store().getState();
