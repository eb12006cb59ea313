// Shapes shared by the store, the engines and the pages.

export type RunKind = "call" | "media" | "me" | "file";
export type EngineState = "connecting" | "live" | "reconnecting" | "paused" | "idle" | "error";

export interface UiSegment {
  id: string;
  speaker: string;
  startMs: number;
  sourceLang: string;
  targetLang: string;
  source: string;
  translation: string;
  stableChars: number;
  final: boolean;
}

export type UiEngineEvent =
  | { type: "status"; state: EngineState; message?: string; code?: string; demo?: boolean; test?: boolean }
  | { type: "segment"; segment: UiSegment }
  | { type: "levels"; mic: number; system: number; voice?: number }
  | { type: "input_gap"; droppedMs: number; confirmed: boolean; possible: boolean }
  | { type: "network"; state: "ok" | "weak"; voiceHeld: boolean }
  | { type: "notice"; message: string }
  | { type: "original_voices_unavailable" }
  | { type: "call_detected"; app: unknown };

export interface Capabilities {
  remoteEngine: boolean;
  virtualMic: boolean;
  platform: string;
  credential?: "key" | "account" | null;
}

export interface GlossaryEntry {
  source: string;
  target?: string;
}

export interface StartOptions {
  runId: string;
  kind: RunKind;
  yourLang: string;
  theirLang: string;
  speakForMe: boolean;
  micDevice: string | null;
  file: string | null;
  translationUrl: string;
  testMode: boolean;
  targetName: string;
  voicesVolume: number;
  context: string;
  glossary: GlossaryEntry[];
}
