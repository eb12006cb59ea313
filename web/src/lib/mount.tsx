// What every page does at start: the platform class, the fonts and the style
// sheet, window dragging, the host's fades, and rendering its root.
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/hanken-grotesk/wght.css";
import "../styles/glass.css";
import { render } from "solid-js/web";
import type { JSX } from "solid-js";
import { installDragRegions } from "./bits";
import { installAlphaListener } from "./glass";
import { applyPlatformClass } from "./platform";

export function mountPage(name: string, root: () => JSX.Element): void {
  applyPlatformClass();
  installDragRegions();
  installAlphaListener();
  const el = document.getElementById("root");
  if (!el) return;
  document.documentElement.dataset.page = name;
  render(root, el);
}
