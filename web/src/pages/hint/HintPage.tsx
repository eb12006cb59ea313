// The one-time bubble beside the edge tab, pointing at it. A click opens the
// panel; the core then retires the hint for good.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { ArrowLeft, ArrowRight } from "../../lib/icons";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { useGlassPane } from "../../lib/glass";
import { isEdge, type DockEdge } from "../tab/TabPage";
import "./hint.css";

export const HINT_TEXT = "Click here to open Omvi";

export function HintPage(props: { host?: OmviBridge | null }): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const [edge, setEdge] = createSignal<DockEdge>("right");
  let el: HTMLButtonElement | undefined;
  let alive = true;
  onCleanup(() => (alive = false));
  useGlassPane(() => el, () => ({ radius: 20 }));

  if (host) {
    onCleanup(host.listen("hint://edge", (e) => isEdge(e.payload) && setEdge(e.payload)));
    onMount(() => {
      host
        .invoke("hint_edge", {})
        .then((v) => alive && isEdge(v) && setEdge(v))
        .catch(() => {});
    });
  }
  const click = () => {
    host?.invoke("toggle_panel", {}).catch(() => {});
  };
  return (
    <div class={`hint-wrap dock-${edge()}`} data-testid="hint-root">
      <button ref={el} type="button" class="hint" data-testid="hint" onClick={click}>
        <Show when={edge() === "left"}>
          <ArrowLeft class="hint-arrow" size={16} stroke-width={2.4} aria-hidden="true" data-testid="hint-arrow-left" />
        </Show>
        <span>{HINT_TEXT}</span>
        <Show when={edge() === "right"}>
          <ArrowRight class="hint-arrow" size={16} stroke-width={2.4} aria-hidden="true" data-testid="hint-arrow-right" />
        </Show>
      </button>
    </div>
  );
}
