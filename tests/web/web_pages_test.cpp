// The built pages in real WebKitGTK windows (Xvfb from the test services):
// served from the program's embedded pack, each entry runs, styles follow the
// desktop's dark setting live, pages share local storage, and the program's
// own origin policy holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/web/page_stand_in.h"

namespace omvi::testing {
namespace {

using desktop::Json;

struct PageCase {
  const char* label;
  const char* page;
  const char* name;       // data-page of the root element
  const char* body_class;
};

const PageCase kPages[] = {
    {"main", "index.html", "main", ""},          {"captions", "captions.html", "captions", "captions-body"},
    {"panel", "panel.html", "panel", "panel-body"}, {"intro", "intro.html", "intro", "captions-body"},
    {"prompt", "prompt.html", "prompt", "prompt-body"}, {"badge", "badge.html", "badge", "badge-body"},
    {"tab", "tab.html", "tab", "tab-body"},       {"hint", "hint.html", "hint", "hint-body"},
    {"player", "player.html", "player", "player-body"},
};

std::vector<desktop::WindowConfig> page_windows() {
  std::vector<desktop::WindowConfig> out;
  for (const auto& p : kPages) {
    desktop::WindowConfig c;
    c.label = p.label;
    c.page = p.page;
    c.title = "Omvi";
    c.size = {400, 300};
    c.decorated = false;
    out.push_back(c);
  }
  return out;
}

TEST(WebPackEmbedded, ServesPagesFallbacksAndExactFontBytes) {
  auto pages = embedded_pages();
  ASSERT_TRUE(pages);
  const auto text = [&](const char* path) {
    auto a = pages->find(path);
    return a ? std::string(a->bytes.begin(), a->bytes.end()) : std::string("<missing>");
  };
  const std::string index = text("/");
  EXPECT_NE(index.find("<title>Omvi</title>"), std::string::npos);
  EXPECT_NE(index.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(text("/assets/nope.js"), index);
  EXPECT_NE(text("/panel").find("panel-body"), std::string::npos);
  EXPECT_NE(text("/captions.html").find("<title>Captions</title>"), std::string::npos);

  const auto& source = static_cast<const web_assets::PackAssetSource&>(*pages);
  int fonts = 0, styles = 0;
  for (const auto& e : source.entries()) {
    const std::string path(e.path);
    if (path.ends_with(".css")) ++styles;
    if (!path.starts_with("assets/inter-latin-wght-normal-") || !path.ends_with(".woff2")) continue;
    ++fonts;
    std::ifstream in(OMVI_SOURCE_DIR "/web/node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2",
                     std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto got = pages->find("/" + path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content_type, "font/woff2");
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), want);
  }
  EXPECT_EQ(fonts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(WebPages, EveryPageRunsItsEntryInWebKit) {
  DesktopHarness h(page_windows(), "com.ulmar.omvi.test-pages-" + std::to_string(::getpid()), false, embedded_pages());
  h.run([&](desktop::Desktop& app) {
    for (const auto& p : kPages) {
      SCOPED_TRACE(p.page);
      auto state = wait_in_page(
          app, p.page,
          "const r = document.documentElement; return {page: r.dataset.page || null, os: r.className,"
          " body: document.body.className, rendered: !!document.querySelector('#root > *'),"
          " font: getComputedStyle(document.body).fontFamily, bridge: !!window.__OMVI__};",
          // Rendered and styled: under load the page's script may run and
          // render before its style sheet has arrived from the page scheme.
          [](const Json& j) {
            return j.is_object() && j.value("rendered", false) &&
                   j.value("font", "").find("Inter Variable") != std::string::npos;
          });
      ASSERT_TRUE(state) << "no answer from " << p.page;
      EXPECT_EQ(state->value("page", ""), p.name) << state->dump();
      EXPECT_NE(state->value("os", "").find("os-windows"), std::string::npos) << state->dump();
      EXPECT_EQ(state->value("body", ""), p.body_class);
      EXPECT_NE(state->value("font", "").find("Inter Variable"), std::string::npos) << state->dump();
      EXPECT_TRUE(state->value("bridge", false));
    }
    // The main page's store is the one that talks to the core at load.
    EXPECT_TRUE(h.wait_command("main", "set_watch"));
    EXPECT_TRUE(h.wait_command("main", "capabilities"));
  });
}

TEST(WebPages, DarkRestylesWithoutReloadAndStorageIsShared) {
  // Website data of its own, so other test programs' web views running beside
  // this one cannot hold the local-storage database it writes.
  WebsiteDataDir data("omvi-web-data");
  DesktopHarness h(page_windows(), "com.ulmar.omvi.test-pages2-" + std::to_string(::getpid()), false, embedded_pages());
  h.run([&](desktop::Desktop& app) {
    const std::string look =
        "return {dark: matchMedia('(prefers-color-scheme: dark)').matches,"
        " fg: getComputedStyle(document.documentElement).getPropertyValue('--fg').trim(),"
        " marker: window.__omviMarker || null};";
    const auto text = [](const std::optional<Json>& j, const char* key) {
      return j && j->is_object() && (*j)[key].is_string() ? (*j)[key].get<std::string>() : std::string();
    };
    // Every look below needs the pages themselves: a view still on its first
    // empty document answers the media queries too, but its origin has no
    // storage ("SecurityError: The operation is insecure").
    wait_pages_of(app, {"index.html", "panel.html"});
    if (HasFatalFailure()) return;
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);
    // Light, and the style sheet applied (the page may still be loading).
    auto light = wait_in_page(app, "panel.html", look, [&](const Json& j) {
      return j.is_object() && !j.value("dark", true) && !text(j, "fg").empty();
    });
    ASSERT_TRUE(light);
    // A marker on the page shows that the page was not reloaded.
    ASSERT_TRUE(evaluate_in_page(app, "panel.html", "window.__omviMarker = 'kept'; return true;")) << last_page_error();
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", true);
    auto dark = wait_in_page(app, "panel.html", look, [](const Json& j) { return j.is_object() && j.value("dark", false); });
    ASSERT_TRUE(dark);
    EXPECT_NE(text(dark, "fg"), text(light, "fg"));
    EXPECT_EQ(text(dark, "marker"), "kept");
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);

    set_gtk_setting(app, "gtk-enable-animations", false);
    auto reduced = wait_in_page(app, "index.html", "return matchMedia('(prefers-reduced-motion: reduce)').matches;",
                                [](const Json& j) { return j == true; });
    EXPECT_TRUE(reduced && *reduced == true);
    set_gtk_setting(app, "gtk-enable-animations", true);

    const std::string token = "t" + std::to_string(::getpid());
    ASSERT_TRUE(evaluate_in_page(app, "index.html", "localStorage.setItem('omvi.test', '" + token + "'); return true;"))
        << last_page_error();
    auto seen = wait_in_page(app, "panel.html", "return localStorage.getItem('omvi.test');",
                             [&](const Json& j) { return j == token; });
    EXPECT_TRUE(seen && *seen == token);
  });
}

}  // namespace
}  // namespace omvi::testing
