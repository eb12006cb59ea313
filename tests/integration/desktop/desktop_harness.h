// Runs the real GTK desktop (under the test services' Xvfb) on the test's main
// thread while the test's steps run on a driver thread. Pages report to the
// test by calling the command "test_report" {kind, data}.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "desktop/desktop.h"
#include "platform/gtk/gtk_desktop.h"
#include "shell/app_run.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"

namespace omvi::testing {

struct Report {
  std::string window;
  std::string kind;
  desktop::Json data;
};

inline desktop::WindowConfig probe_window(std::string label, bool visible = false) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.page = "probe.html";
  c.title = c.label;
  c.size = {300, 200};
  c.decorated = false;
  c.visible = visible;
  return c;
}

class DesktopHarness {
 public:
  // `identifier` names the single-instance socket; tests use their own.
  // `with_setup`: run the program's setup hook when the loop starts.
  // `assets`: the pages served (default: the probe pages of this folder).
  explicit DesktopHarness(std::vector<desktop::WindowConfig> windows,
                          std::string identifier = "com.ulmar.omvi.test-" + std::to_string(::getpid()),
                          bool with_setup = false, std::shared_ptr<const desktop::AssetSource> assets = nullptr) {
    if (!std::getenv("DISPLAY")) ADD_FAILURE() << "needs the test services' X display (scripts/test.sh)";
    desktop::DesktopConfig config;
    config.identifier = std::move(identifier);
    config.product_name = "Omvi";
    config.windows = std::move(windows);
    config.assets = assets ? std::move(assets)
                           : std::make_shared<desktop::DirectoryAssetSource>(OMVI_SOURCE_DIR "/tests/integration/desktop/pages");
    config.on_second_instance = [this](desktop::Desktop&, std::vector<std::string> args, std::string cwd) {
      std::lock_guard l(mutex_);
      second_starts_.push_back({std::move(args), std::move(cwd)});
      cv_.notify_all();
    };
    config.on_global_shortcut = shell::on_global_shortcut;
    config.on_window_event = shell::on_window_event;
    if (with_setup) config.setup = shell::setup_app;
    config.on_command = [this](desktop::Desktop& app, desktop::CommandRequest&& r) {
      {
        std::lock_guard l(mutex_);
        commands_.push_back({r.window, r.name, r.payload});
        cv_.notify_all();
      }
      if (r.name != "test_report") {
        std::function<bool(desktop::CommandRequest&)> stand_in;
        {
          std::lock_guard l(mutex_);
          stand_in = stand_in_;
        }
        // The stand-in core answers the commands it knows; the rest go to the program's table.
        if (stand_in && stand_in(r)) return true;
        return shell::dispatch_command(app, std::move(r));
      }
      {
        std::lock_guard l(mutex_);
        reports_.push_back({r.window, r.payload.value("kind", ""), r.payload.value("data", desktop::Json())});
        cv_.notify_all();
      }
      r.responder->resolve(nullptr);
      return true;
    };
    config.allow = [](std::string_view, std::string_view permission) { return permission == "event:emit"; };
    app_ = platform::gtk::make_gtk_desktop(std::move(config));
    shell::register_states(app_->states());
    runner_ = shell::make_runtime_task_runner(runtime_);
    app_->states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner_, nullptr, nullptr}));
  }

  ~DesktopHarness() {
    if (auto fallback = app_->states().try_get<shell::StartupFallback>()) fallback->thread = {};  // joins
    runner_->shut_down();
    runtime_.shutdown();
    app_->states().clear();
  }

  desktop::Desktop& app() { return *app_; }
  core::Runtime& runtime() { return runtime_; }

  // Runs the event loop; `driver` runs on its own thread and the loop ends
  // when it returns. Returns the loop's exit code.
  int run(std::function<void(desktop::Desktop&)> driver) {
    std::thread t([&] {
      driver(*app_);
      if (!app_->is_quitting()) app_->exit(0);
    });
    const int code = app_->run();
    t.join();
    return code;
  }

  // Waits (up to `limit`) until `pred` holds over the reports; returns whether
  // it did. The limits only end a failing test: eight WebKit windows on two
  // busy cores take well over twenty seconds to load.
  bool wait_reports(const std::function<bool(const std::vector<Report>&)>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] { return pred(reports_); });
  }
  size_t count(const std::string& kind, const std::string& window = {}) {
    std::lock_guard l(mutex_);
    return count_locked(kind, window);
  }
  bool wait_count(const std::string& kind, size_t n, const std::string& window = {}) {
    return wait_reports([&](const std::vector<Report>&) { return count_locked(kind, window) >= n; });
  }
  std::vector<Report> reports() {
    std::lock_guard l(mutex_);
    return reports_;
  }
  // Waits until `window` has invoked the command `name` (every command of a
  // page is recorded as {window, name, args}).
  bool wait_command(const std::string& window, const std::string& name,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& c : commands_)
        if (c.window == window && c.kind == name) return true;
      return false;
    });
  }
  // Answers page commands before the program's table does: `fn` answers the
  // request through its responder and returns true, or returns false to pass
  // it on. Runs on the main thread.
  void set_stand_in(std::function<bool(desktop::CommandRequest&)> fn) {
    std::lock_guard l(mutex_);
    stand_in_ = std::move(fn);
  }
  // The arguments of every call of `name` by `window`, in order.
  std::vector<desktop::Json> command_args(const std::string& window, const std::string& name) {
    std::lock_guard l(mutex_);
    std::vector<desktop::Json> out;
    for (const auto& c : commands_)
      if (c.window == window && c.kind == name) out.push_back(c.data);
    return out;
  }
  // Waits until `window` has called `name` at least `n` times.
  bool wait_command_count(const std::string& window, const std::string& name, size_t n,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] {
      size_t k = 0;
      for (const auto& c : commands_)
        if (c.window == window && c.kind == name) ++k;
      return k >= n;
    });
  }
  bool wait_second_start(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] { return !second_starts_.empty(); });
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> second_starts() {
    std::lock_guard l(mutex_);
    return second_starts_;
  }

  // Makes the page of `window` call `cmd` and waits for the answer it got.
  Report page_call(const std::string& window, const std::string& cmd, const desktop::Json& args) {
    return call_and_wait(window, {{"cmd", cmd}, {"args", args}});
  }
  // Makes the page of `window` call window.__OMVI__[api](...args) and waits for the answer.
  Report page_api_call(const std::string& window, const std::string& api, const desktop::Json& args) {
    return call_and_wait(window, {{"api", api}, {"args", args}});
  }

 private:
  Report call_and_wait(const std::string& window, desktop::Json call) {
    const int id = ++next_call_;
    call["id"] = id;
    EXPECT_TRUE(app_->emit_to(window, "test://call", call));
    Report out;
    wait_reports([&](const std::vector<Report>& rs) {
      for (const auto& r : rs)
        if (r.kind == "answer" && r.window == window && r.data.value("id", 0) == id) {
          out = r;
          return true;
        }
      return false;
    });
    return out;
  }

  size_t count_locked(const std::string& kind, const std::string& window) {
    size_t n = 0;
    for (const auto& r : reports_)
      if (r.kind == kind && (window.empty() || r.window == window)) ++n;
    return n;
  }

  core::Runtime runtime_{core::null_log_sink(), {.num_workers = 1, .num_blocking = 2, .name = "omvi-test"}};
  std::unique_ptr<desktop::Desktop> app_;
  std::shared_ptr<shell::TaskRunner> runner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<Report> commands_;  // {window, command name, args}
  std::function<bool(desktop::CommandRequest&)> stand_in_;
  std::vector<std::pair<std::vector<std::string>, std::string>> second_starts_;
  std::atomic<int> next_call_{0};
};

}  // namespace omvi::testing
