// Which platform's forms the pages use. The program reports its platform on
// the bridge ("linux"); Linux takes the PC forms (Ctrl/Shift, "computer", the
// opaque "os-windows" surfaces: nothing blurs the desktop behind our windows).
import { bridge } from "./bridge";

export interface PlatformInfo {
  isMac: boolean;
  isWindows: boolean;
  deviceWord: "computer" | "Mac";
  modifierLabel: "⌘" | "Ctrl";
  shiftLabel: "⇧" | "Shift";
}

export function detectPlatform(hostPlatform: string | undefined, navPlatform: string, userAgent: string): PlatformInfo {
  // Only a Mac takes the Mac forms; Linux and Windows take the PC forms.
  const pc = hostPlatform === "linux" || hostPlatform === "windows" || /windows/i.test(userAgent);
  const isMac = !pc && /mac/i.test(navPlatform || userAgent);
  const isPc = !isMac;
  return {
    isMac,
    isWindows: isPc,
    deviceWord: isPc ? "computer" : "Mac",
    modifierLabel: isMac ? "⌘" : "Ctrl",
    shiftLabel: isMac ? "⇧" : "Shift",
  };
}

const nav = typeof navigator === "undefined" ? { platform: "", userAgent: "" } : navigator;
export const platform: PlatformInfo = detectPlatform(bridge()?.platform, nav.platform ?? "", nav.userAgent ?? "");
export const { isMac, isWindows, deviceWord, modifierLabel, shiftLabel } = platform;

/** Marks the root element with the platform class the style sheet keys on. */
export function applyPlatformClass(root: HTMLElement = document.documentElement, info: PlatformInfo = platform): void {
  root.classList.toggle("os-windows", info.isWindows);
  root.classList.toggle("os-mac", !info.isWindows);
}
