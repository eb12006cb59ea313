// What the page tests share: the embedded pages, the three windows of a run
// side by side, website data of the test's own, and a stand-in core that
// answers the run commands.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "omvi_web_pack_files/embedded.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/website_data_dir.h"
#include "tests/web/page_inspector.h"
#include "web_assets/web_pack.h"

namespace omvi::testing {

using desktop::Json;

inline std::shared_ptr<const desktop::AssetSource> embedded_pages() {
  auto source = web_assets::PackAssetSource::open(web::embedded::pack());
  EXPECT_TRUE(source) << (source ? "" : source.error());
  return std::make_shared<web_assets::PackAssetSource>(std::move(*source));
}

inline desktop::WindowConfig window(const char* label, const char* page, int w, int h, bool transparent) {
  desktop::WindowConfig c;
  c.label = label;
  c.page = page;
  c.title = "Omvi";
  c.size = {static_cast<double>(w), static_cast<double>(h)};
  c.decorated = false;
  c.transparent = transparent;
  c.visible = true;
  return c;
}

inline std::vector<desktop::WindowConfig> run_windows() {
  return {window("main", "index.html", 880, 560, false), window("panel", "panel.html", 396, 680, true),
          window("captions", "captions.html", 780, 216, true)};
}

// The commands of the core this stand-in answers with null, so the pages see
// success; everything else goes to the program's own table.
inline const std::set<std::string> kAnsweredNull = {
    "start_session", "stop_session", "set_paused", "set_voices", "tray_state", "set_watch", "hide_panel", "show_panel",
    "show_app",      "hide_app",     "panel_drag_start", "panel_drag", "panel_drop", "panel_resize", "captions_hit",
    "captions_drag_start", "captions_drag", "captions_drag_end", "captions_detach", "toggle_captions", "update_ready",
    "analytics_enabled", "set_analytics_enabled", "track_event", "open_external"};

struct StandIn {
  std::mutex mutex;
  std::map<std::string, Json> answers;  // scripted answers by command
  bool operator()(desktop::CommandRequest& r) {
    std::lock_guard l(mutex);
    if (auto it = answers.find(r.name); it != answers.end()) {
      r.responder->resolve(it->second);
      return true;
    }
    // The core skipped the intro (as with OMVI_SKIP_ONBOARDING=1): the main
    // page marks onboarding done and shows its shell. Tests of the cards in
    // the main window answer true instead.
    if (r.name == "captions_top_now" || r.name == "app_ready") {
      r.responder->resolve(false);
      return true;
    }
    if (kAnsweredNull.contains(r.name)) {
      r.responder->resolve(nullptr);
      return true;
    }
    return false;
  }
  void answer(const std::string& command, Json value) {
    std::lock_guard l(mutex);
    answers[command] = std::move(value);
  }
};

inline bool is_true(const Json& j) { return j == true; }

inline Json segment(const std::string& run, const std::string& id, const std::string& text, int stable) {
  return {{"type", "segment"},     {"run_id", run},         {"id", id},           {"speaker", "them"},
          {"start_ms", 0},         {"source_language", "de"}, {"target_language", "en"}, {"source", "…"},
          {"translation", text},   {"stable_chars", stable}, {"final", false}};
}

inline Json status(const std::string& run, const char* state) { return {{"type", "status"}, {"state", state}, {"run_id", run}}; }

// What a page that never rendered its root shows: its address, loading
// state, root and the time since it started loading; or why it gave nothing.
inline std::string page_state(desktop::Desktop& app, const char* page) {
  const auto r = evaluate_in_page(app, page,
                                  "return {href: location.href, ready: document.readyState,"
                                  " root: document.getElementById('root')?.innerHTML.length ?? null,"
                                  " ms: Math.round(performance.now())};",
                                  std::chrono::seconds(10));
  return r ? r->dump() : "no answer: " + last_page_error();
}

// Each of `pages` has rendered its root. A first render waits for WebKit's
// web and network processes to start: at load 100 on 8 cores that alone
// passed 30 s, so the first look is given as long as the test services'
// own start.
inline void wait_pages_of(desktop::Desktop& app, std::initializer_list<const char*> pages) {
  for (const char* page : pages) {
    auto r = wait_in_page(app, page, "return !!document.querySelector('#root > *');", is_true, std::chrono::seconds(90));
    ASSERT_TRUE(r && *r == true) << page << " never rendered its root; last look: "
                                 << (r ? r->dump() : "nothing (" + last_page_error() + ")")
                                 << "; now: " << page_state(app, page);
  }
}

// Every page of the three has rendered its root, the main window its shell
// (onboarding done); the windows are set side by side on the screen, so none
// hides another (WebKit stops drawing a view that is covered).
inline void wait_pages(desktop::Desktop& app) {
  app.run_on_main([&] {
    (void)app.set_logical_position("main", {0, 0});
    (void)app.set_logical_position("panel", {900, 0});
    (void)app.set_logical_position("captions", {0, 620});
  });
  wait_pages_of(app, {"index.html", "panel.html", "captions.html"});
  if (::testing::Test::HasFatalFailure()) return;
  auto shell = wait_in_page(app, "index.html", "return !!document.querySelector('[data-testid=main-root]');", is_true);
  ASSERT_TRUE(shell && *shell == true) << "the main window never left the onboarding";
}

// Waits until the page's running animations have finished (bounded: WebKit
// may hold frames back) and two more frames were drawn, then writes what the
// page shows as `dir`/`name`.png.
inline void page_shot(desktop::Desktop& app, const char* page, const std::filesystem::path& dir, const std::string& name) {
  (void)evaluate_in_page(app, page,
                         "await Promise.race([Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))),"
                         " new Promise((r) => setTimeout(r, 3000))]); return true;");
  auto drawn = wait_in_page(app, page,
                            "return await Promise.race([new Promise((r) => requestAnimationFrame(() =>"
                            " requestAnimationFrame(() => r(true)))), new Promise((r) => setTimeout(() => r(false), 2000))]);",
                            is_true);
  EXPECT_TRUE(drawn && *drawn == true) << page << " draws no frames";
  std::filesystem::create_directories(dir);
  const auto path = (dir / (name + ".png")).string();
  EXPECT_TRUE(snapshot_page(app, page, path)) << name;
  EXPECT_TRUE(std::filesystem::exists(path) && std::filesystem::file_size(path) > 500) << name;
}

// Sets the desktop's dark and animation settings and waits until `page` follows them.
inline void set_look(desktop::Desktop& app, const char* page, bool dark, bool animations) {
  set_gtk_setting(app, "gtk-application-prefer-dark-theme", dark);
  set_gtk_setting(app, "gtk-enable-animations", animations);
  auto ok = wait_in_page(app, page,
                         "return [matchMedia('(prefers-color-scheme: dark)').matches,"
                         " matchMedia('(prefers-reduced-motion: reduce)').matches];",
                         [&](const Json& j) { return j == Json::array({dark, !animations}); });
  ASSERT_TRUE(ok) << page << " never followed the desktop's look";
}

}  // namespace omvi::testing
