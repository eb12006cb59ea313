// Speaker colours and the platform's key labels.
export { deviceWord, isMac, isWindows, modifierLabel, shiftLabel } from "./platform";
export { Minus as MinusIcon, Plus as PlusIcon } from "./icons";

export function speakerColor(speaker: string): string {
  if (speaker === "you") return "var(--you)";
  if (speaker === "them") return "var(--them)";
  return "var(--other)";
}

export const CAPTION_COLORS = [
  { id: "white", name: "White", color: "#f3f5f1" },
  { id: "yellow", name: "Yellow", color: "#ffd84a" },
  { id: "cyan", name: "Cyan", color: "#7fe3ff" },
  { id: "green", name: "Green", color: "#a6f08f" },
] as const;

export function captionColor(id: string): string {
  return (CAPTION_COLORS.find((c) => c.id === id) ?? CAPTION_COLORS[0]).color;
}
