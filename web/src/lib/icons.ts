// The Lucide icons the pages draw, each imported from its own module. The
// package's index re-exports every icon (about 1,700 modules); going through it
// makes Vitest transform and load all of them again for each test file, which
// cost most of the unit tests' time. The build tree-shakes either way.
// Import icons from here; vitest.config.ts turns an import of the index into an
// error.
export { default as ArrowLeft } from "lucide-solid/icons/arrow-left";
export { default as ArrowRight } from "lucide-solid/icons/arrow-right";
export { default as Captions } from "lucide-solid/icons/captions";
export { default as Check } from "lucide-solid/icons/check";
export { default as ChevronDown } from "lucide-solid/icons/chevron-down";
export { default as Gift } from "lucide-solid/icons/gift";
export { default as MessageSquare } from "lucide-solid/icons/message-square";
export { default as Mic } from "lucide-solid/icons/mic";
export { default as Minus } from "lucide-solid/icons/minus";
export { default as MonitorSpeaker } from "lucide-solid/icons/monitor-speaker";
export { default as Pause } from "lucide-solid/icons/pause";
export { default as Play } from "lucide-solid/icons/play";
export { default as Plus } from "lucide-solid/icons/plus";
export { default as Search } from "lucide-solid/icons/search";
export { default as Settings } from "lucide-solid/icons/settings";
export { default as Sparkles } from "lucide-solid/icons/sparkles";
export { default as Square } from "lucide-solid/icons/square";
export { default as X } from "lucide-solid/icons/x";
