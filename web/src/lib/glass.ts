// Glass panes: each page reports which rectangles of its window are glass
// (`glass` command, coalesced per microtask and sent only on change), and the
// host fades whole windows with "glass://alpha".
import { createEffect, onCleanup, onMount } from "solid-js";
import { bridge, type OmviBridge } from "./bridge";
import { isMac } from "./platform";

export interface Pane {
  x: number;
  y: number;
  w: number;
  h: number;
  r: number;
  hidden: boolean;
}

export interface PaneOptions {
  radius: number;
  bleed?: { left?: number; top?: number; right?: number; bottom?: number };
  hidden?: boolean;
  off?: boolean;
}

interface Entry {
  element: Element;
  options: () => PaneOptions;
}

export class GlassPanes {
  private registry = new Map<number, Entry>();
  private counter = 0;
  private scheduled = false;
  private lastSent: string | null = null;
  private darkOverride: boolean | null = null;

  constructor(
    private readonly host: OmviBridge | undefined,
    private readonly prefersDark: () => boolean = () =>
      typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches,
  ) {}

  get active(): boolean {
    return !!this.host;
  }

  nextId(): number {
    return ++this.counter;
  }

  set(id: number, entry: Entry): void {
    if (!this.host) return;
    this.registry.set(id, entry);
    this.schedule();
  }

  remove(id: number): void {
    if (this.registry.delete(id)) this.schedule();
  }

  setDark(dark: boolean): void {
    this.darkOverride = dark;
    this.schedule();
  }

  schedule(): void {
    if (!this.host || this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => this.send());
  }

  private send(): void {
    this.scheduled = false;
    const panes: Pane[] = [];
    for (const id of [...this.registry.keys()].sort((a, b) => a - b)) {
      const { element, options } = this.registry.get(id)!;
      const o = options();
      if (o.off || !element.isConnected) continue;
      const rect = element.getBoundingClientRect();
      const b = { left: o.bleed?.left ?? 0, top: o.bleed?.top ?? 0, right: o.bleed?.right ?? 0, bottom: o.bleed?.bottom ?? 0 };
      panes.push({
        x: rect.left - b.left,
        y: rect.top - b.top,
        w: rect.width + b.left + b.right,
        h: rect.height + b.top + b.bottom,
        r: o.radius,
        hidden: !!o.hidden,
      });
    }
    const dark = this.darkOverride ?? this.prefersDark();
    const text = JSON.stringify([panes, dark]);
    if (text === this.lastSent) return;
    this.lastSent = text;
    this.host!.invoke("glass", { panes, dark }).catch(() => {});
  }
}

let pagePanes: GlassPanes | null = null;
export function glassPanes(): GlassPanes {
  if (!pagePanes) {
    pagePanes = new GlassPanes(bridge());
    if (pagePanes.active && typeof window !== "undefined") {
      const again = () => pagePanes!.schedule();
      window.addEventListener("resize", again);
      window.addEventListener("scroll", again, true);
      if (typeof matchMedia === "function") matchMedia("(prefers-color-scheme: dark)").addEventListener("change", again);
    }
  }
  return pagePanes;
}

export function setGlassDark(dark: boolean): void {
  glassPanes().setDark(dark);
}

/** Registers `el()` as a glass pane while the component is mounted. */
export function useGlassPane(el: () => Element | undefined, options: () => PaneOptions, panes: GlassPanes = glassPanes()): void {
  if (!panes.active) return;
  const id = panes.nextId();
  onMount(() => {
    createEffect(() => {
      const element = el();
      if (!element) return;
      panes.set(id, { element, options });
      const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => panes.schedule()) : null;
      observer?.observe(element);
      observer?.observe(document.documentElement);
      onCleanup(() => {
        observer?.disconnect();
        panes.remove(id);
      });
    });
    createEffect(() => {
      const o = options();
      void [o.radius, o.hidden, o.off, o.bleed?.left, o.bleed?.top, o.bleed?.right, o.bleed?.bottom];
      panes.schedule();
    });
  });
}

/** Fades the page as the host asks ("glass://alpha" {to, secs}). */
export function applyAlpha(root: HTMLElement, to: number, secs: number): void {
  if (!(secs > 0)) {
    root.style.transition = "none";
  } else {
    void getComputedStyle(root).opacity;
    root.style.transition = `opacity ${secs}s ease`;
  }
  root.style.opacity = String(to);
}

export function installAlphaListener(host: OmviBridge | undefined = bridge(), root: HTMLElement = document.documentElement): () => void {
  if (!host || isMac) return () => {};
  return host.listen("glass://alpha", (e) => {
    const p = e.payload as { to?: unknown; secs?: unknown } | null;
    if (!p || typeof p.to !== "number") return;
    applyAlpha(root, p.to, typeof p.secs === "number" ? p.secs : 0);
  });
}
