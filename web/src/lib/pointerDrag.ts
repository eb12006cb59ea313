// Dragging a window by a part of its page: a primary press (not on a control)
// captures the pointer; moves report the offset from the press point in
// screen pixels once the pointer has been 3 px away; release, cancel or loss
// of capture ends the press once. The core moves the window.

export const DRAG_THRESHOLD_PX = 3;

export interface DragCallbacks {
  start(): void;
  /** The first move past the threshold, before its `move`. */
  firstMove?(): void;
  move(dx: number, dy: number): void;
  end(moved: boolean): void;
}

const CONTROLS = "button, input, select, textarea, a[href], [role=button], [role=slider], [role=radio], [role=switch]";

export interface PointerDrag {
  onPointerDown(e: PointerEvent): void;
  onPointerMove(e: PointerEvent): void;
  onPointerUp(e: PointerEvent): void;
  onPointerCancel(e: PointerEvent): void;
  onLostPointerCapture(e: PointerEvent): void;
  pressed(): boolean;
}

export function createPointerDrag(cb: DragCallbacks): PointerDrag {
  let press: { x: number; y: number; moved: boolean } | null = null;
  const end = () => {
    if (!press) return;
    const moved = press.moved;
    press = null;
    cb.end(moved);
  };
  return {
    onPointerDown(e) {
      if (e.button !== 0 || press) return;
      const target = e.target as Element | null;
      if (target && typeof target.closest === "function" && target.closest(CONTROLS)) return;
      try {
        (e.currentTarget as Element | null)?.setPointerCapture?.(e.pointerId);
      } catch {
        // A pointer the page does not own any more: the press still counts.
      }
      press = { x: e.screenX, y: e.screenY, moved: false };
      cb.start();
    },
    onPointerMove(e) {
      if (!press) return;
      const dx = e.screenX - press.x;
      const dy = e.screenY - press.y;
      if (!press.moved) {
        if (Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
        press.moved = true;
        cb.firstMove?.();
      }
      cb.move(dx, dy);
    },
    onPointerUp: end,
    onPointerCancel: end,
    onLostPointerCapture: end,
    pressed: () => press !== null,
  };
}
