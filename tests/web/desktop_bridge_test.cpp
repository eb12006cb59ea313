// The desktop layer's own page commands in real WebKitGTK windows with the
// program's capability: start at login writes and removes the real autostart
// entry, the file chooser and the message box open without blocking the loop
// and answer the page, and what the capability does not grant is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/xdg_autostart.h"
#include "shell/app_context.h"
#include "tests/services/common/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/web/page_stand_in.h"

namespace omvi::testing {
namespace {

using desktop::Json;

// Starts window.__OMVI__.invoke(cmd, args) in `page` under the name `key`.
void start_call(desktop::Desktop& app, const std::string& page, const std::string& key, const std::string& cmd,
                const Json& args) {
  const std::string script = "window.__calls = window.__calls || {}; window.__OMVI__.invoke(" + Json(cmd).dump() +
                             ", " + args.dump() + ").then((v) => { window.__calls[" + Json(key).dump() +
                             "] = {ok: true, value: v === undefined ? null : v}; }, (e) => { window.__calls[" +
                             Json(key).dump() + "] = {ok: false, error: String(e)}; }); return true;";
  ASSERT_TRUE(evaluate_in_page(app, page, script));
}

// The settled answer of the call `key`: {ok, value} or {ok: false, error}.
Json settled(desktop::Desktop& app, const std::string& page, const std::string& key) {
  auto r = wait_in_page(app, page, "return (window.__calls || {})[" + Json(key).dump() + "] || null;",
                        [](const Json& j) { return j.is_object(); });
  return r ? *r : Json();
}

Json call(desktop::Desktop& app, const std::string& page, const std::string& cmd, const Json& args = Json::object()) {
  static int next = 0;
  const std::string key = "c" + std::to_string(++next);
  start_call(app, page, key, cmd, args);
  return settled(app, page, key);
}

std::vector<desktop::WindowConfig> windows() {
  return {window("main", "index.html", 880, 560, false), window("stranger", "hint.html", 240, 96, true)};
}

// The program icon from the embedded pack, as the program takes it.
std::vector<unsigned char> program_icon() {
  auto pack = web_assets::PackAssetSource::open(web::embedded::pack());
  auto icon = pack ? pack->hashed_file("128x128@2x.png") : std::nullopt;
  EXPECT_TRUE(icon) << "the pages' program icon is not in the pack";
  return icon ? icon->bytes : std::vector<unsigned char>();
}

class DesktopBridge : public ::testing::Test {
 protected:
  TempDir config_home;
  std::shared_ptr<platform::gtk::XdgAutostart> autostart = std::make_shared<platform::gtk::XdgAutostart>(
      config_home.path() / "autostart", "com.ulmar.omvi", "Omvi", "/opt/omvi/omvi");
  StandIn stand_in;

  DesktopHarness harness() {
    return DesktopHarness(windows(), "com.ulmar.omvi.test-bridge-" + std::to_string(::getpid()), false,
                          embedded_pages(), [this](desktop::DesktopConfig& c) {
                            c.autostart = autostart;
                            c.icon_png = program_icon();
                            c.allow = [cap = shell::build_generated_context().capability](std::string_view label,
                                                                                          std::string_view permission) {
                              return cap.allows(label, permission);
                            };
                          });
  }
};

TEST_F(DesktopBridge, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  auto h = harness();
  h.set_stand_in([this](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html"});
    EXPECT_EQ(call(app, "index.html", "autostart.isEnabled"), (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(call(app, "index.html", "autostart.enable"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(std::filesystem::exists(autostart->entry_path()));
    EXPECT_EQ(call(app, "index.html", "autostart.isEnabled"), (Json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(call(app, "index.html", "autostart.disable"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(autostart->entry_path()));
    EXPECT_EQ(call(app, "index.html", "autostart.isEnabled"), (Json{{"ok", true}, {"value", false}}));

    // The windows carry the program icon from the pack.
    int icon_width = 0;
    app.run_on_main([&] {
      GList* icons = gtk_window_get_default_icon_list();
      if (icons) icon_width = gdk_pixbuf_get_width(GDK_PIXBUF(icons->data));
      g_list_free(icons);
    });
    EXPECT_EQ(icon_width, 256);
  });
}

TEST_F(DesktopBridge, WhatTheCapabilityDoesNotGrantIsRefused) {
  auto h = harness();
  h.set_stand_in([this](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html", "hint.html"});
    struct Case {
      const char* page;
      const char* command;
      const char* error;  // empty: allowed
    };
    const Case cases[] = {
        // Commands the desktop layer does not have, whatever the window.
        {"index.html", "window.setSize", "Command window.setSize not found"},
        {"index.html", "window.show", "Command window.show not found"},
        {"index.html", "dialog.save", "Command dialog.save not found"},
        // A window the capability does not cover may use none of them.
        {"hint.html", "event.emit", "event:emit not allowed on window stranger"},
        {"hint.html", "autostart.enable", "autostart:enable not allowed on window stranger"},
        {"hint.html", "dialog.open", "dialog:open not allowed on window stranger"},
        {"index.html", "event.emit", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.page) + " " + c.command);
      const Json args = std::string(c.command) == "event.emit" ? Json{{"event", "test://nothing"}} : Json::object();
      const Json got = call(app, c.page, c.command, args);
      if (*c.error) {
        EXPECT_EQ(got, (Json{{"ok", false}, {"error", c.error}}));
      } else {
        EXPECT_EQ(got.value("ok", false), true) << got.dump();
      }
    }
    EXPECT_FALSE(std::filesystem::exists(autostart->entry_path()));
  });
}

TEST_F(DesktopBridge, FileChooserAndMessageBoxAnswerThePageWithoutBlockingTheLoop) {
  auto h = harness();
  h.set_stand_in([this](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html"});
    start_call(app, "index.html", "open", "dialog.open",
               {{"title", "Open"}, {"filter", {{"name", "Audio and video"}, {"extensions", {"mp3", "mp4"}}}}});
    // While the chooser is open the page still runs and answers.
    auto alive = wait_in_page(app, "index.html", "return 1 + 1;", [](const Json& j) { return j == 2; });
    EXPECT_TRUE(alive);
    EXPECT_EQ(answer_dialog(app, GTK_RESPONSE_CANCEL), "file: Open");
    EXPECT_EQ(settled(app, "index.html", "open"), (Json{{"ok", true}, {"value", nullptr}}));

    struct Case {
      const char* buttons;
      int response;
      bool answer;
    };
    for (const Case c : {Case{"OkCancel", GTK_RESPONSE_OK, true}, Case{"OkCancel", GTK_RESPONSE_CANCEL, false},
                         Case{"YesNo", GTK_RESPONSE_YES, true}, Case{"Ok", GTK_RESPONSE_DELETE_EVENT, false}}) {
      SCOPED_TRACE(c.buttons);
      const std::string key = std::string("msg") + c.buttons + std::to_string(c.response);
      start_call(app, "index.html", key, "dialog.message",
                 {{"title", "Omvi"}, {"message", "<b>not markup</b>"}, {"kind", "warning"}, {"buttons", c.buttons}});
      EXPECT_EQ(answer_dialog(app, c.response), "message: Omvi");
      EXPECT_EQ(settled(app, "index.html", key), (Json{{"ok", true}, {"value", c.answer}}));
    }
  });
}

TEST_F(DesktopBridge, DialogsSeamWaitsForTheUserOnItsOwnThread) {
  auto h = harness();
  h.set_stand_in([this](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    platform::gtk::GtkDialogs dialogs(app);
    auto picked = std::async(std::launch::async, [&] { return dialogs.pick_file("Choose a file", {"wav"}); });
    EXPECT_EQ(answer_dialog(app, GTK_RESPONSE_CANCEL), "file: Choose a file");
    EXPECT_EQ(picked.get(), std::nullopt);

    auto confirmed = std::async(std::launch::async, [&] { return dialogs.confirm("Sign out", "Sign out of Omvi?"); });
    EXPECT_EQ(answer_dialog(app, GTK_RESPONSE_OK), "message: Sign out");
    EXPECT_TRUE(confirmed.get());

    // On the main thread it would stall the windows: it answers at once.
    std::optional<std::string> on_main = std::string("x");
    app.run_on_main([&] { on_main = dialogs.pick_file("Never shown", {}); });
    EXPECT_EQ(on_main, std::nullopt);
  });
}

// A development build loads its pages from a local web server instead of the
// pack; those pages count as the program's own and reach its commands. The
// stand-in server serves the built pages over HTTP, as the development server does.
TEST(DevServerPages, PagesFromTheDevelopmentServerUseTheBridge) {
  auto pages = embedded_pages();
  TestServer server;
  server.route("GET", "/*", [pages](const RecordedRequest& r) {
    HttpReply reply;
    auto asset = pages->find(r.path);
    if (!asset) {
      reply.status = 404;
      return reply;
    }
    reply.content_type = asset->content_type;
    reply.body.assign(asset->bytes.begin(), asset->bytes.end());
    return reply;
  });
  DesktopHarness h({window("main", "index.html", 880, 560, false)},
                   "com.ulmar.omvi.test-dev-" + std::to_string(::getpid()), false, pages,
                   [&](desktop::DesktopConfig& c) { c.page_origin = server.http_url(); });
  StandIn stand_in;
  h.set_stand_in([&](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html"});
    auto origin = evaluate_in_page(app, "index.html", "return location.origin;");
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin, server.http_url());
    // The page reaches the program's commands (the main page asks for the capabilities at load).
    EXPECT_TRUE(h.wait_command("main", "capabilities"));
    // Desktop commands are answered too (a page of another origin gets no answer
    // at all); this harness grants only events.
    EXPECT_EQ(call(app, "index.html", "event.emit", {{"event", "test://dev"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call(app, "index.html", "autostart.isEnabled"),
              (Json{{"ok", false}, {"error", "autostart:is-enabled not allowed on window main"}}));
  });
  bool served = false;
  for (const auto& r : server.requests()) served = served || r.path == "/index.html";
  EXPECT_TRUE(served);
}

TEST(GtkDialogsArgs, ExtensionPatternsAndMessageBoxArguments) {
  using platform::gtk::extension_pattern;
  const std::pair<const char*, const char*> patterns[] = {
      {"mp3", "*.[mM][pP]3"}, {"M4A", "*.[mM]4[aA]"}, {"", ""}, {"mp*", ""}, {"a/b", ""}, {"tar.gz", ""}};
  for (const auto& [ext, want] : patterns) EXPECT_EQ(extension_pattern(ext), want) << ext;

  using platform::gtk::MessageButtons;
  using platform::gtk::MessageKind;
  auto box = platform::gtk::message_box_from_args({{"title", "T"}, {"message", "M"}, {"kind", "error"}, {"buttons", "YesNo"}});
  EXPECT_EQ(box.title, "T");
  EXPECT_EQ(box.message, "M");
  EXPECT_EQ(box.kind, MessageKind::error);
  EXPECT_EQ(box.buttons, MessageButtons::yes_no);
  for (const Json& odd : {Json(nullptr), Json::array(), Json{{"kind", 3}, {"buttons", "Maybe"}, {"message", 1}}}) {
    auto d = platform::gtk::message_box_from_args(odd);
    EXPECT_EQ(d.kind, MessageKind::info) << odd.dump();
    EXPECT_EQ(d.buttons, MessageButtons::ok) << odd.dump();
    EXPECT_EQ(d.message, "") << odd.dump();
  }
}

}  // namespace
}  // namespace omvi::testing
