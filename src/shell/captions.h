// The captions page's commands: its hit regions (where the card and the strip
// to its bar are), dragging the captions with the flip of the card to the top
// of its window near the top of the screen, and the flip state.
#pragma once

#include "desktop/desktop.h"
#include "shell/command_table.h"
#include "shell/docking.h"
#include "shell/shell_flags.h"

namespace omvi::shell {

inline constexpr double kCaptionsFlipToTop = 51;    // card top closer than this to the work area's top: flip up
inline constexpr double kCaptionsFlipBack = 63;     // and back down once it is this far or more
inline constexpr double kCardTopOffsetAtTop = 8;    // the card's top inside the window when at the top
inline constexpr double kCardBottomOffset = 46;     // the card's bottom above the window's bottom otherwise

// One step of a captions drag: where the card may go inside `wa` and whether
// it sits at the top now (with the hysteresis of the flip thresholds).
struct CaptionsDragStep {
  desktop::LogicalPosition card;
  bool top = false;
};
CaptionsDragStep captions_drag_step(desktop::LogicalPosition wanted_card, const HitRect& card, bool at_top,
                                    const LogicalRect& wa);

// captions_moved_at = now (on the shell's clock). Any thread.
void mark_captions_moved(desktop::Desktop& app);

// ---- commands (main thread)
CommandOutcome cmd_captions_hit(CommandCall& call);
CommandOutcome cmd_captions_drag_start(CommandCall& call);
CommandOutcome cmd_captions_drag(CommandCall& call);
CommandOutcome cmd_captions_drag_end(CommandCall& call);
CommandOutcome cmd_captions_top_now(CommandCall& call);

}  // namespace omvi::shell
