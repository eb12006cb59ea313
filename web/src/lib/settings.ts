// The user's settings as the pages keep them in local storage: defaults,
// loading (a malformed or mistyped value falls back to its default, nothing is
// thrown) and normalising.
import { browserLanguage, normaliseLanguage } from "./languages";
import type { GlossaryEntry } from "./types";

export const SETTINGS_KEY = "ulmar.settings.v1";

export interface AlwaysApp {
  id: string;
  name: string;
}

export interface UiSettings {
  onboarded: boolean;
  yourLang: string;
  theirLang: string;
  showOriginal: boolean;
  captionSize: "m" | "l" | "xl";
  micDevice: string | null;
  callPrompt: boolean;
  stopWhenCallEnds: boolean;
  mediaPrompt: boolean;
  alwaysApps: AlwaysApp[];
  alwaysLangs: string[];
  voicesVolume: number;
  captionColor: "white" | "yellow" | "cyan" | "green";
  captionBg: number;
  openAtLogin: boolean;
  translationUrl: string;
  testMode: boolean;
  anywhereShortcut: string | null;
  context: string;
  glossary: GlossaryEntry[];
  talkLang: string | null;
  captionsOnStart?: boolean;
}

/** Developer options (other service address, test mode) are off in this build. */
export const DEVELOPER_OPTIONS = false;

export function defaultSettings(yourLang: string = browserLanguage()): UiSettings {
  return {
    onboarded: false,
    yourLang,
    theirLang: "auto",
    showOriginal: true,
    captionSize: "l",
    micDevice: null,
    callPrompt: true,
    stopWhenCallEnds: true,
    mediaPrompt: false,
    alwaysApps: [],
    alwaysLangs: [],
    voicesVolume: 25,
    captionColor: "white",
    captionBg: 80,
    openAtLogin: true,
    translationUrl: "",
    testMode: false,
    anywhereShortcut: null,
    context: "",
    glossary: [],
    talkLang: null,
  };
}

type Check = (v: unknown) => boolean;
const isBool: Check = (v) => typeof v === "boolean";
const isStr: Check = (v) => typeof v === "string";
const isStrOrNull: Check = (v) => v === null || typeof v === "string";
const isLevel: Check = (v) => typeof v === "number" && Number.isFinite(v);
const oneOf =
  (...values: string[]): Check =>
  (v) =>
    typeof v === "string" && values.includes(v);

const CHECKS: Record<keyof UiSettings, Check> = {
  onboarded: isBool,
  yourLang: isStr,
  theirLang: isStr,
  showOriginal: isBool,
  captionSize: oneOf("m", "l", "xl"),
  micDevice: isStrOrNull,
  callPrompt: isBool,
  stopWhenCallEnds: isBool,
  mediaPrompt: isBool,
  alwaysApps: (v) => Array.isArray(v) && v.every((a) => a && typeof a === "object" && isStr(a.id) && isStr(a.name)),
  alwaysLangs: (v) => Array.isArray(v) && v.every(isStr),
  voicesVolume: isLevel,
  captionColor: oneOf("white", "yellow", "cyan", "green"),
  captionBg: isLevel,
  openAtLogin: isBool,
  translationUrl: isStr,
  testMode: isBool,
  anywhereShortcut: isStrOrNull,
  context: isStr,
  glossary: (v) => Array.isArray(v) && v.every((g) => g && typeof g === "object" && isStr(g.source) && (g.target === undefined || isStr(g.target))),
  talkLang: isStrOrNull,
  captionsOnStart: isBool,
};

const clampLevel = (v: number) => Math.min(100, Math.max(0, Math.round(v)));

/**
 * Lays `change` over `base` and normalises: the legacy originalVoices key
 * becomes voicesVolume, languages become table codes, values of the wrong
 * type are left out.
 */
export function mergeSettings(base: UiSettings, change: unknown): UiSettings {
  const next: UiSettings = { ...base };
  if (!change || typeof change !== "object" || Array.isArray(change)) return next;
  const c = change as Record<string, unknown>;
  for (const key of Object.keys(CHECKS) as (keyof UiSettings)[]) {
    if (key in c && CHECKS[key](c[key])) (next as unknown as Record<string, unknown>)[key] = c[key];
  }
  if (c.originalVoices === "remove") next.voicesVolume = 0;
  else if (c.originalVoices === "keep") next.voicesVolume = 100;
  delete (next as unknown as Record<string, unknown>).originalVoices;
  next.voicesVolume = clampLevel(next.voicesVolume);
  next.captionBg = clampLevel(next.captionBg);
  next.yourLang = normaliseLanguage(next.yourLang) ?? "en";
  next.theirLang = next.theirLang === "auto" ? "auto" : (normaliseLanguage(next.theirLang) ?? "auto");
  return next;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function loadSettings(storage: StorageLike | undefined, yourLang: string = browserLanguage()): UiSettings {
  const defaults = defaultSettings(yourLang);
  let loaded = defaults;
  try {
    const text = storage?.getItem(SETTINGS_KEY);
    if (text) loaded = mergeSettings(defaults, JSON.parse(text));
  } catch {
    loaded = defaults;
  }
  if (!DEVELOPER_OPTIONS) loaded = { ...loaded, translationUrl: "", testMode: false };
  return loaded;
}

export function saveSettings(storage: StorageLike | undefined, settings: UiSettings): void {
  try {
    storage?.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // A full or unavailable storage leaves the settings in memory only.
  }
}
