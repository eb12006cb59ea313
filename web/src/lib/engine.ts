// The page's engine object: `HostEngine` inside the program (run commands of
// the core, "engine://event" mapped to `UiEngineEvent`), `WebEngine` in the
// browser preview (a simulated run).
import { bridge, isHost, type OmviBridge } from "./bridge";
import { systemClock, type Clock } from "./clock";
import { DemoPlayer } from "./demo";
import type { Capabilities, EngineState, RunKind, StartOptions, UiEngineEvent, UiSegment } from "./types";

const STATES: readonly EngineState[] = ["connecting", "live", "reconnecting", "paused", "idle", "error"];

export { emitEvent, invokeCommand, isHost } from "./bridge";

/** The language the user's own speech is translated into. */
export function ownSpeechTarget(yourLang: string, theirLang: string): string {
  if (theirLang !== "auto") return theirLang;
  return yourLang === "en" ? "es" : "en";
}

export class EngineEmitter {
  private listeners = new Set<(e: UiEngineEvent) => void>();
  on(listener: (e: UiEngineEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  dispatch(e: UiEngineEvent): void {
    for (const l of [...this.listeners]) l(e);
  }
}

export interface MyVoice {
  status(translationUrl: string): Promise<unknown>;
  serverCapabilities(translationUrl: string): Promise<unknown>;
  enroll(args: Record<string, unknown>): Promise<unknown>;
  recordStart(): Promise<unknown>;
  recordStop(): Promise<unknown>;
  recordCancel(): Promise<unknown>;
  upload(args: Record<string, unknown>): Promise<unknown>;
  preview(args: Record<string, unknown>): Promise<unknown>;
  remove(translationUrl: string): Promise<unknown>;
  onLevel(listener: (level: number) => void): () => void;
}

export interface Engine {
  on(listener: (e: UiEngineEvent) => void): () => void;
  start(opts: StartOptions): Promise<void>;
  stop(): Promise<void>;
  setPaused(paused: boolean): Promise<void>;
  setVoices(level: number): Promise<void>;
  setSpeakForMe(on: boolean, options?: unknown): Promise<void>;
  capabilities(): Promise<Capabilities>;
  listMics(): Promise<string[]>;
  audioCheck(seconds: number): Promise<unknown>;
  readonly myVoice: MyVoice;
}

type Payload = Record<string, unknown>;
const num = (v: unknown, fallback = 0) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const str = (v: unknown) => (typeof v === "string" ? v : undefined);
const bool = (v: unknown) => v === true;
const urlOrNull = (url: string) => (url ? url : null);

/** A core "engine://event" payload as the store's event; null drops it. */
export function mapEnginePayload(p: unknown): UiEngineEvent | null {
  if (!p || typeof p !== "object") return null;
  const e = p as Payload;
  switch (e.type) {
    case "status":
      return {
        type: "status",
        state: (STATES.includes(e.state as EngineState) ? e.state : "error") as EngineState,
        message: str(e.message),
        code: str(e.code),
        demo: typeof e.demo === "boolean" ? e.demo : undefined,
        test: typeof e.test === "boolean" ? e.test : undefined,
      };
    case "input_gap":
      return { type: "input_gap", droppedMs: num(e.dropped_ms), confirmed: bool(e.confirmed), possible: bool(e.possible) };
    case "network":
      return { type: "network", state: e.state === "weak" ? "weak" : "ok", voiceHeld: bool(e.voice_held) };
    case "levels":
      return { type: "levels", mic: num(e.mic), system: num(e.system), voice: num(e.voice) };
    case "segment": {
      const segment: UiSegment = {
        id: String(e.id ?? ""),
        speaker: String(e.speaker ?? ""),
        startMs: num(e.start_ms),
        sourceLang: String(e.source_language ?? ""),
        targetLang: String(e.target_language ?? ""),
        source: String(e.source ?? ""),
        translation: String(e.translation ?? ""),
        stableChars: num(e.stable_chars),
        final: bool(e.final),
      };
      return { type: "segment", segment };
    }
    case "call_detected":
    case "original_voices_unavailable":
    case "notice":
      return e as unknown as UiEngineEvent;
    case "error":
      return { type: "status", state: "error", message: str(e.message) ?? str(e.code) };
    default:
      return null;
  }
}

export class HostEngine extends EngineEmitter implements Engine {
  private demo: DemoPlayer | null = null;
  private kind: RunKind = "call";
  private runId: string | undefined;
  private readonly ready: Promise<void>;

  constructor(
    private readonly host: OmviBridge,
    private readonly clock: Clock = systemClock,
    private readonly random: () => number = Math.random,
  ) {
    super();
    // Listening before any command goes out: no event of a run is missed.
    host.listen("engine://event", (e) => this.onPayload(e.payload));
    this.ready = Promise.resolve();
  }

  private async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    await this.ready;
    return (await this.host.invoke(command, args)) as T;
  }

  private stopDemo(): void {
    this.demo?.stop();
    this.demo = null;
  }

  private onPayload(payload: unknown): void {
    if (payload && typeof payload === "object") {
      const runId = (payload as Payload).run_id;
      if (runId !== undefined && runId !== null && runId !== this.runId) return;
    }
    const ev = mapEnginePayload(payload);
    if (!ev) return;
    if (ev.type === "status") {
      if (ev.state === "live" && ev.demo === true && !this.demo) {
        this.demo = new DemoPlayer((d) => this.dispatch(d), this.kind, this.clock, this.random);
        this.demo.start();
      }
      if (ev.state === "idle" || ev.state === "error") {
        this.stopDemo();
        this.runId = undefined;
      }
    }
    this.dispatch(ev);
  }

  async start(opts: StartOptions): Promise<void> {
    this.kind = opts.kind;
    this.runId = opts.runId;
    this.stopDemo();
    try {
      await this.call("start_session", { opts });
    } catch (err) {
      if (this.runId === opts.runId) this.runId = undefined;
      throw err;
    }
  }
  async stop(): Promise<void> {
    await this.call("stop_session");
  }
  async setPaused(paused: boolean): Promise<void> {
    this.demo?.setPaused(paused);
    await this.call("set_paused", { paused });
  }
  async setVoices(level: number): Promise<void> {
    await this.call("set_voices", { volume: Math.round(level) });
  }
  async setSpeakForMe(on: boolean, options?: unknown): Promise<void> {
    await this.call("set_speak_for_me", { on, opts: options ?? null });
  }
  async capabilities(): Promise<Capabilities> {
    return this.call<Capabilities>("capabilities");
  }
  async listMics(): Promise<string[]> {
    return (await this.call<string[]>("list_mics")) ?? [];
  }
  async audioCheck(seconds: number): Promise<unknown> {
    return this.call("audio_check", { seconds });
  }

  readonly myVoice: MyVoice = {
    status: (u) => this.call("my_voice_status", { translationUrl: urlOrNull(u) }),
    serverCapabilities: (u) => this.call("server_capabilities", { translationUrl: urlOrNull(u) }),
    enroll: (a) => this.call("my_voice_enroll", a),
    recordStart: () => this.call("my_voice_record_start"),
    recordStop: () => this.call("my_voice_record_stop"),
    recordCancel: () => this.call("my_voice_record_cancel"),
    upload: (a) => this.call("my_voice_upload", a),
    preview: (a) => this.call("my_voice_preview", a),
    remove: (u) => this.call("my_voice_delete", { translationUrl: urlOrNull(u) }),
    onLevel: (listener) => this.host.listen("my-voice://level", (e) => listener(num(e.payload))),
  };
}

export const WEB_START_DELAY_MS = 450;
const noVoiceService = async () => ({ available: false });

export class WebEngine extends EngineEmitter implements Engine {
  private demo: DemoPlayer | null = null;
  private run = 0;

  constructor(
    private readonly clock: Clock = systemClock,
    private readonly random: () => number = Math.random,
  ) {
    super();
  }

  private stopDemo(): void {
    this.demo?.stop();
    this.demo = null;
  }

  async start(opts: StartOptions): Promise<void> {
    const run = ++this.run;
    this.stopDemo();
    this.dispatch({ type: "status", state: "connecting" });
    await new Promise<void>((resolve) => this.clock.setTimeout(resolve, WEB_START_DELAY_MS));
    if (run !== this.run) return;
    this.demo = new DemoPlayer((e) => this.dispatch(e), opts.kind, this.clock, this.random);
    this.demo.start();
    this.dispatch({ type: "status", state: "live", demo: true });
  }
  async stop(): Promise<void> {
    this.run += 1;
    this.stopDemo();
    this.dispatch({ type: "status", state: "idle" });
  }
  async setPaused(paused: boolean): Promise<void> {
    this.demo?.setPaused(paused);
    this.dispatch({ type: "status", state: paused ? "paused" : "live", demo: true });
  }
  async setVoices(): Promise<void> {}
  async setSpeakForMe(): Promise<void> {}
  async capabilities(): Promise<Capabilities> {
    return { remoteEngine: false, virtualMic: true, platform: "web" };
  }
  async listMics(): Promise<string[]> {
    return ["MacBook Pro Microphone", "AirPods Pro", "Studio Display Microphone"];
  }
  async audioCheck(): Promise<unknown> {
    return undefined;
  }
  readonly myVoice: MyVoice = {
    status: noVoiceService,
    serverCapabilities: noVoiceService,
    enroll: noVoiceService,
    recordStart: noVoiceService,
    recordStop: noVoiceService,
    recordCancel: noVoiceService,
    upload: noVoiceService,
    preview: noVoiceService,
    remove: noVoiceService,
    onLevel: () => () => {},
  };
}

export function createEngine(): Engine {
  const host = bridge();
  return isHost && host ? new HostEngine(host) : new WebEngine();
}

/** The page's engine. */
export const engine: Engine = createEngine();
