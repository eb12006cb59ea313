// What every page does at start: the platform class, the fonts and the style
// sheet, window dragging, the host's fades, and rendering its root.
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/hanken-grotesk/wght.css";
import "../styles/glass.css";
import { render } from "solid-js/web";
import type { JSX } from "solid-js";
import { installDragRegions } from "./bits";
import { installAlphaListener } from "./glass";
import { iconUrl } from "./media";
import { applyPlatformClass } from "./platform";

export function mountPage(name: string, root: () => JSX.Element): void {
  applyPlatformClass();
  installDragRegions();
  installAlphaListener();
  setIcon(iconUrl);
  const el = document.getElementById("root");
  if (!el) return;
  document.documentElement.dataset.page = name;
  render(root, el);
}

/** The page's icon: the program's (also the windows' icon, found in the pack by its name). */
function setIcon(href: string): void {
  if (document.querySelector("link[rel=icon]")) return;
  const link = document.createElement("link");
  link.rel = "icon";
  link.type = "image/png";
  link.href = href;
  document.head.appendChild(link);
}
