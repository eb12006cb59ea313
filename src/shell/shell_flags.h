// Small interface state of the shell shared by commands, the tray and the
// hover tracker: docking flags and positions, the tab and intro state, the
// captions regions and drag. Each value is an atomic or sits behind its own
// short-held lock; no lock is held during a window operation or an emission,
// and none is held while another is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "desktop/desktop.h"

namespace omvi::shell {

enum class Edge { left, right };

// The request to play the intro: the payload of "intro://play".
struct IntroPlay {
  uint64_t id = 0;
  std::string lang;
  bool onboarding = false;
  bool operator==(const IntroPlay&) const = default;
};

// A rectangle of the captions page in logical pixels, relative to the
// window's outer top-left corner.
struct HitRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const HitRect&) const = default;
};

// Where the captions page draws its card and the strip between the card and its bar.
struct CaptionsHit {
  HitRect card;
  HitRect bar;
  bool operator==(const CaptionsHit&) const = default;
};

inline constexpr double kPanelCardHeightDefault = 420;

// A value behind its own lock: copied in and out whole.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Sets the new value and returns the old one.
  T exchange(T v) {
    std::lock_guard lock(mutex_);
    std::swap(value_, v);
    return v;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct ShellFlags {
  // ---- docking (tab and panel)
  std::atomic<bool> dock_dragging{false};
  std::atomic<bool> panel_open{false};
  std::atomic<bool> tab_hint_pending{false};
  Guarded<std::optional<desktop::LogicalPosition>> tab_drag_origin;
  Guarded<std::optional<desktop::LogicalPosition>> last_tab_position;
  Guarded<std::optional<desktop::LogicalPosition>> panel_drag_origin;
  Guarded<std::optional<Edge>> panel_drag_edge;
  Guarded<double> panel_card_height{kPanelCardHeightDefault};

  // ---- main, tab and intro windows
  std::atomic<bool> ready_seen{false};  // the main page said it is ready
  std::atomic<bool> tab_shown{true};    // the tab is shown (not faded out)
  Guarded<std::optional<IntroPlay>> pending_intro;
  std::atomic<uint64_t> intro_counter{1};

  // ---- captions and hover
  std::atomic<bool> captions_at_top{false};
  std::atomic<bool> captions_dragging{false};
  std::atomic<bool> hint_shown{false};
  Guarded<std::optional<CaptionsHit>> captions_hit;
  Guarded<std::optional<desktop::LogicalPosition>> captions_drag_origin;
  Guarded<std::optional<core::Clock::time_point>> captions_moved_at;
};

// The clock the shell's timers and instants use: the managed core::Clock*
// when one is registered, else the steady clock. Any thread.
core::Clock& app_clock(desktop::Desktop& app);
// The program's log: the managed core::LogSink* when one is registered, else
// the sink that drops everything. Any thread.
core::LogSink& app_log(desktop::Desktop& app);

// The window's outer position divided by its scale factor; none when either
// query fails.
std::optional<desktop::LogicalPosition> window_logical_position(desktop::Desktop& app, std::string_view label);

void store_tab_position(ShellFlags& flags, double x, double y);

// The marker file "tab-hint" in the configuration directory.
std::optional<std::filesystem::path> tab_hint_path(desktop::Desktop& app);

// When the tab hint is pending: clears the flag and deletes "tab-hint" (failures ignored).
void dismiss_tab_hint(desktop::Desktop& app, ShellFlags& flags);

}  // namespace omvi::shell
