// A desktop without a display, for tests of the command layer that need no
// real window (the dispatcher's table, argument errors). Windows are plain
// records; events and answers are recorded. Tests that need real windows use
// the GTK desktop under Xvfb instead.
#pragma once

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "desktop/desktop.h"

namespace omvi::testing {

// Window calls look a label up in the public windows map and either act on its record or fail with
// a "window not found" error. Tests fill that map directly or through create_window(), call the
// code under test, then read the records, the recorded events and the counters back. Jobs for the
// main thread run inline on the calling thread, so their effects are there as soon as post() or
// run_on_main() returns. The mutex guards the recorded events alone; the windows, monitors and
// cursor have no lock, so a test must not change them while another thread uses them.
class FakeDesktop final : public desktop::Desktop {
 public:
  struct FakeWindow {
    bool visible = false;
    bool on_top = false;
    desktop::PhysicalPosition position;
    desktop::PhysicalSize size;
    bool ignores_cursor = false;
    double scale = 1.0;
  };
  struct Emitted {
    std::string label;  // empty: all windows
    std::string event;
    desktop::Json payload;
  };

  // The constructing thread becomes the main thread for is_main_thread(), so build the object on
  // the thread that is to play that part.
  FakeDesktop() : main_(std::this_thread::get_id()) {}

  // The transparent std::less<> lets find() look up a string_view without building a std::string
  // first.
  std::map<std::string, FakeWindow, std::less<>> windows;
  desktop::Monitor monitor{"fake", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};  // the primary one
  std::vector<desktop::Monitor> more_monitors;  // listed after the primary one
  desktop::PhysicalPosition cursor;
  std::vector<std::string> opened_uris;
  std::filesystem::path config_path = "/nonexistent/config";
  // Stays -1 until exit() is called, which tells "never asked to exit" from an exit with code 0.
  std::atomic<int> exit_code{-1};  // the code exit() was asked for

  // Returns a copy made under the lock, so a test can walk the list while other threads still
  // emit.
  std::vector<Emitted> emitted() {
    std::lock_guard l(mutex_);
    return emitted_;
  }

  int run() override { return 0; }
  // Stores the code before raising the flag: a thread that sees is_quitting() as true can already
  // read the code. Nothing is stopped, and run() returns 0 whatever the code is.
  void exit(int code) override {
    exit_code = code;
    quitting_ = true;
  }
  void restart() override {}
  bool restart_requested() const override { return false; }
  bool is_quitting() const override { return quitting_; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // The job has finished before this returns, on the caller's thread even if that is not the main
  // one. A caller that holds a plain mutex the job also locks would deadlock. The answer is true
  // even after exit().
  bool post(std::function<void()> job) override {
    job();
    return true;
  }
  bool run_on_main(std::function<void()> job) override {
    job();
    return true;
  }
  desktop::StateRegistry& states() override { return states_; }
  desktop::DesktopResult<std::filesystem::path> config_dir() const override { return config_path; }
  desktop::DesktopResult<std::filesystem::path> data_dir() const override { return std::filesystem::path("/nonexistent/data"); }
  bool has_window(std::string_view l) override { return windows.count(std::string(l)) > 0; }
  // Labels come out in the map's sorted order, not in the order the windows were created.
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& [l, w] : windows) out.push_back(l);
    return out;
  }
  // A label that already exists gets a fresh record, which loses its old position and flags. The
  // new window starts at scale 1, so the configured logical size is taken over as physical pixels,
  // with the cast dropping any fraction.
  desktop::DesktopResult<void> create_window(const desktop::WindowConfig& c) override {
    windows[c.label] = FakeWindow{c.visible, c.always_on_top, {}, {static_cast<uint32_t>(c.size.width), static_cast<uint32_t>(c.size.height)}};
    return {};
  }
  // Checks the label and keeps the record, so has_window() still answers true afterwards.
  desktop::DesktopResult<void> close_window(std::string_view l) override { return with(l, [](FakeWindow&) {}); }
  desktop::DesktopResult<bool> is_visible(std::string_view l) override {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    return w->visible;
  }
  desktop::DesktopResult<void> show(std::string_view l) override { return with(l, [](FakeWindow& w) { w.visible = true; }); }
  desktop::DesktopResult<void> hide(std::string_view l) override { return with(l, [](FakeWindow& w) { w.visible = false; }); }
  // Focus has no field in the record: the call succeeds for a known label and changes nothing.
  // unminimize() and set_focusable() work the same way.
  desktop::DesktopResult<void> focus(std::string_view l) override { return with(l, [](FakeWindow&) {}); }
  desktop::DesktopResult<void> unminimize(std::string_view l) override { return with(l, [](FakeWindow&) {}); }
  desktop::DesktopResult<void> set_always_on_top(std::string_view l, bool on) override {
    return with(l, [on](FakeWindow& w) { w.on_top = on; });
  }
  desktop::DesktopResult<void> set_focusable(std::string_view l, bool) override { return with(l, [](FakeWindow&) {}); }
  desktop::DesktopResult<void> set_ignore_cursor_events(std::string_view l, bool on) override {
    return with(l, [on](FakeWindow& w) { w.ignores_cursor = on; });
  }
  desktop::DesktopResult<double> scale_factor(std::string_view l) override {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    return w->scale;
  }
  desktop::DesktopResult<desktop::PhysicalPosition> outer_position(std::string_view l) override {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    return w->position;
  }
  desktop::DesktopResult<desktop::PhysicalSize> outer_size(std::string_view l) override {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    return w->size;
  }
  // The records have no frame or title bar, so the inner size equals the outer one.
  desktop::DesktopResult<desktop::PhysicalSize> inner_size(std::string_view l) override { return outer_size(l); }
  desktop::DesktopResult<void> set_position(std::string_view l, desktop::PhysicalPosition p) override {
    return with(l, [p](FakeWindow& w) { w.position = p; });
  }
  // Converts with the window's own scale and rounds to the nearest pixel: x 10.5 at scale 1.5 is
  // 15.75 and is stored as 16.
  desktop::DesktopResult<void> set_logical_position(std::string_view l, desktop::LogicalPosition p) override {
    return with(l, [p](FakeWindow& w) {
      w.position = {static_cast<int32_t>(std::lround(p.x * w.scale)), static_cast<int32_t>(std::lround(p.y * w.scale))};
    });
  }
  desktop::DesktopResult<void> set_size(std::string_view l, desktop::LogicalSize s) override {
    return with(l, [s](FakeWindow& w) {
      w.size = {static_cast<uint32_t>(std::lround(s.width * w.scale)), static_cast<uint32_t>(std::lround(s.height * w.scale))};
    });
  }
  // The monitor that holds the window's top-left corner, else the primary one.
  desktop::DesktopResult<std::optional<desktop::Monitor>> current_monitor(std::string_view l) override {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    for (const auto& m : more_monitors) {
      const auto& b = m.bounds;
      // The right and bottom edges are exclusive, so a corner on the border of two adjoining
      // monitors belongs to one of them. The casts keep the sums signed for monitors left of or
      // above the origin: x -1920 with width 1920 covers -1920 to -1. Where monitors overlap, the
      // first in the list wins.
      if (w->position.x >= b.x && w->position.x < b.x + static_cast<int32_t>(b.width) && w->position.y >= b.y &&
          w->position.y < b.y + static_cast<int32_t>(b.height))
        return std::optional<desktop::Monitor>(m);
    }
    // Also the answer for a window outside every monitor, so a known label never yields an empty
    // optional.
    return std::optional<desktop::Monitor>(monitor);
  }
  desktop::DesktopResult<std::optional<desktop::Monitor>> primary_monitor() override {
    return std::optional<desktop::Monitor>(monitor);
  }
  desktop::DesktopResult<std::vector<desktop::Monitor>> monitors() override {
    std::vector<desktop::Monitor> all{monitor};
    all.insert(all.end(), more_monitors.begin(), more_monitors.end());
    return all;
  }
  desktop::DesktopResult<desktop::PhysicalPosition> cursor_position() override { return cursor; }
  desktop::DesktopResult<void> emit(std::string_view e, const desktop::Json& p) override {
    std::lock_guard l(mutex_);
    emitted_.push_back({"", std::string(e), p});
    return {};
  }
  // The label is recorded without a lookup, so sending to a window that does not exist succeeds,
  // unlike the window calls.
  desktop::DesktopResult<void> emit_to(std::string_view label, std::string_view e, const desktop::Json& p) override {
    std::lock_guard l(mutex_);
    emitted_.push_back({std::string(label), std::string(e), p});
    return {};
  }
  desktop::DesktopResult<void> send_to_channel(const desktop::ChannelRef&, const desktop::Json&) override { return {}; }
  // The same allow-list as the real desktop's, without a scheme serving it.
  desktop::DesktopResult<void> allow_local_file(const std::string& path) override { return local_files.allow(path); }
  desktop::LocalFileScope local_files;
  desktop::GlobalShortcuts& shortcuts() override { return shortcuts_; }
  desktop::DesktopResult<void> open_uri(std::string_view uri) override {
    opened_uris.emplace_back(uri);
    return {};
  }
  // Counts the call and then fails, so a test can check both that it was made and how the caller
  // handles the error.
  desktop::DesktopResult<void> open_sound_settings() override {
    ++sound_settings_opened;
    return unexpected(std::string("no sound settings here"));
  }
  int sound_settings_opened = 0;

 private:
  // Accelerators are compared by their to_string() text. Registering one that is already held
  // fails and leaves the set as it was.
  class Shortcuts final : public desktop::GlobalShortcuts {
   public:
    desktop::DesktopResult<void> register_shortcut(const desktop::Accelerator& a) override {
      if (!held.insert(a.to_string()).second) return unexpected(std::string("held"));
      return {};
    }
    desktop::DesktopResult<void> unregister_shortcut(const desktop::Accelerator& a) override {
      // erase() returns how many entries it removed; 0 means the accelerator was not held.
      if (!held.erase(a.to_string())) return unexpected(std::string("not registered"));
      return {};
    }
    bool is_registered(const desktop::Accelerator& a) const override { return held.count(a.to_string()) > 0; }
    std::set<std::string> held;
  };

  static std::string missing(std::string_view l) { return "window not found: " + std::string(l); }
  FakeWindow* find(std::string_view l) {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : &it->second;
  }
  // Shared path of the calls that change a window: f runs on the record only if the label exists,
  // otherwise the error is returned and nothing changes.
  template <typename F>
  desktop::DesktopResult<void> with(std::string_view l, F f) {
    auto* w = find(l);
    if (!w) return unexpected(missing(l));
    f(*w);
    return {};
  }

  std::thread::id main_;
  std::atomic<bool> quitting_{false};
  desktop::StateRegistry states_;
  Shortcuts shortcuts_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace omvi::testing
