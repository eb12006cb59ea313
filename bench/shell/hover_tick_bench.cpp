// One tick of the hover tracker against the real desktop on the test
// services' X display: the main-thread snapshot (pointer, visibility,
// geometry and scale of the watched windows) and the decisions, beside one
// bare run_on_main round trip as the anchor of the same run and the pointer
// query, the one X round trip a tick makes. A tick should stay under 1 ms,
// 2% of its 50 ms period.
//
//   scripts/services.sh run build/bench/shell/hover_tick_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "desktop/asset_source.h"
#include "platform/gtk/gtk_desktop.h"
#include "shell/app_context.h"
#include "shell/app_run.h"
#include "shell/hover_tracker.h"

namespace {

using omvi::desktop::Desktop;

// The program's windows, shown where the tracker looks (captions, badge, tab).
class LiveDesktop {
 public:
  LiveDesktop() {
    omvi::desktop::DesktopConfig config;
    config.identifier = "com.ulmar.omvi.bench-hover-" + std::to_string(::getpid());
    config.product_name = "Omvi";
    config.windows = omvi::shell::build_generated_context().windows;
    for (auto& w : config.windows) w.page = "probe.html";
    config.assets = std::make_shared<omvi::desktop::DirectoryAssetSource>(OMVI_SOURCE_DIR "/tests/integration/desktop/pages");
    config.setup = [this](Desktop& app) -> omvi::Result<void, std::string> {
      for (const char* label : {"captions", "badge", "tab"}) (void)app.show(label);
      ready_ = true;
      return {};
    };
    app_ = omvi::platform::gtk::make_gtk_desktop(std::move(config));
    omvi::shell::register_states(app_->states());
    loop_ = std::thread([this] { code_ = app_->run(); });
    while (!ready_) std::this_thread::yield();
  }
  ~LiveDesktop() {
    app_->exit(0);
    loop_.join();
    app_->states().clear();
  }
  Desktop& app() { return *app_; }

 private:
  std::unique_ptr<Desktop> app_;
  std::thread loop_;
  std::atomic<bool> ready_{false};
  int code_ = 0;
};

LiveDesktop& live() {
  static LiveDesktop d;
  return d;
}

void BM_RunOnMainRoundTrip(benchmark::State& state) {
  auto& app = live().app();
  for (auto _ : state) {
    bool ran = app.run_on_main([] {});
    benchmark::DoNotOptimize(ran);
  }
}
BENCHMARK(BM_RunOnMainRoundTrip)->Unit(benchmark::kMicrosecond);

// The one X round trip a tick keeps: where the pointer is (window geometry
// comes from the desktop's cache, read again only after a window changed).
void BM_PointerQueryOnMain(benchmark::State& state) {
  auto& app = live().app();
  for (auto _ : state) {
    app.run_on_main([&] { benchmark::DoNotOptimize(app.cursor_position()); });
  }
}
BENCHMARK(BM_PointerQueryOnMain)->Unit(benchmark::kMicrosecond);

void BM_HoverTick(benchmark::State& state) {
  auto& app = live().app();
  auto hover = omvi::shell::start_hover_state(omvi::core::steady_clock().now());
  for (auto _ : state) {
    omvi::shell::HoverSnapshot snap;
    app.run_on_main([&] { snap = omvi::shell::take_hover_snapshot(app); });
    omvi::shell::hover_tick(app, hover, snap, omvi::core::steady_clock().now());
  }
}
BENCHMARK(BM_HoverTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "hover_tick_bench needs an X display (scripts/services.sh run ...)\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
