// The edge tab: the program's handle at the side of the screen. A press of
// any button that stays within 4 px toggles the panel; one that goes further
// drags the tab, and its release lets the core dock it to the nearer edge.
import { createSignal, onCleanup, Show, type JSX } from "solid-js";
import { bridge, type OmviBridge } from "../../lib/bridge";
import { SpeechIcon } from "../../lib/bits";
import { useGlassPane } from "../../lib/glass";
import type { PanelState } from "../../lib/store";
import "./tab.css";

export type DockEdge = "left" | "right";
export const TAB_DRAG_THRESHOLD_PX = 4;

export const isEdge = (v: unknown): v is DockEdge => v === "left" || v === "right";

export interface TabPageProps {
  host?: OmviBridge | null;
}

export function TabPage(props: TabPageProps): JSX.Element {
  const host = props.host === undefined ? bridge() : (props.host ?? undefined);
  const [edge, setEdge] = createSignal<DockEdge>("right");
  const [open, setOpen] = createSignal(false);
  const [live, setLive] = createSignal(false);
  const [dragging, setDragging] = createSignal(false);
  let press: { id: number; x: number; y: number; moved: boolean } | null = null;
  let el: HTMLButtonElement | undefined;

  const send = (command: string, args?: Record<string, unknown>) => {
    host?.invoke(command, args ?? {}).catch(() => {});
  };

  if (host) {
    const offs = [
      host.listen("tab://edge", (e) => isEdge(e.payload) && setEdge(e.payload)),
      host.listen("tab://open", (e) => setOpen(e.payload === true)),
      host.listen("panel://state", (e) => setLive(!!(e.payload as Partial<PanelState> | null)?.live)),
    ];
    onCleanup(() => offs.forEach((off) => off()));
  }
  useGlassPane(() => el, () => ({ radius: 14 }));

  const down = (e: PointerEvent) => {
    e.preventDefault();
    try {
      el?.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the page can't capture still drags through the window.
    }
    press = { id: e.pointerId, x: e.screenX, y: e.screenY, moved: false };
    send("tab_drag_start");
  };
  const move = (e: PointerEvent) => {
    if (!press || e.pointerId !== press.id) return;
    const dx = e.screenX - press.x;
    const dy = e.screenY - press.y;
    if (!press.moved && Math.hypot(dx, dy) < TAB_DRAG_THRESHOLD_PX) return;
    press.moved = true;
    setDragging(true);
    send("tab_drag", { dx, dy });
  };
  const end = (e: PointerEvent) => {
    if (!press || e.pointerId !== press.id) return;
    const moved = press.moved;
    press = null;
    setDragging(false);
    send(moved ? "tab_drop" : "toggle_panel");
  };

  return (
    <div class={`tab-wrap dock-${edge()}`} data-testid="tab-root">
      <button
        ref={el}
        type="button"
        class="tab"
        classList={{ open: open(), dragging: dragging() }}
        aria-label="Open Omvi"
        data-testid="tab"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={end}
        onPointerCancel={end}
        onContextMenu={(e) => e.preventDefault()}
      >
        <span class="tab-logo">
          <SpeechIcon size={20} />
        </span>
        <Show when={live()}>
          <span class="tab-live" data-testid="tab-live" />
        </Show>
      </button>
    </div>
  );
}
