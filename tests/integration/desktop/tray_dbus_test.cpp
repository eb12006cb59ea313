// The tray as a StatusNotifier host sees it: the real indicator on the test
// session bus, its menu read and clicked over com.canonical.dbusmenu.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/gtk/app_indicator_tray.h"
#include "platform/gtk/tray_icon.h"
#include "shell/shell_flags.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/process_support.h"
#include "tests/integration/desktop/status_notifier_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {
namespace {

using namespace std::chrono_literals;
using Json = desktop::Json;

std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

const MenuEntry* entry(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return &e;
  return nullptr;
}

// The item of process `pid` once it has registered with `watcher`. Every
// program with a tray on the test bus registers its item when a watcher
// comes, the programs other tests start among them, in any order.
std::optional<StandInWatcher::Item> item_of(StandInWatcher& watcher, MenuClient& client, pid_t pid) {
  std::optional<StandInWatcher::Item> found;
  eventually([&] {
    const auto names = client.names_of_process(pid);
    for (const auto& i : watcher.items())
      if (std::find(names.begin(), names.end(), i.bus_name) != names.end()) {
        found = i;
        return true;
      }
    return false;
  });
  return found;
}

// The label at `index` once it reads `want` (the menu is read again until then).
bool label_becomes(MenuClient& client, const StandInWatcher::Item& item, const std::string& menu_path, size_t index,
                   const std::string& want) {
  return eventually([&] {
    auto menu = client.layout(item.bus_name, menu_path);
    return menu && menu->size() > index && (*menu)[index].label == want;
  });
}

TEST(TrayDbusTest, TheProgramExportsItsMenuWithoutAHostAndItsQuitEndsItWithZero) {
  TempDir dir("omvi-tray");
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(dir.path() / "cache");
  ::chmod(runtime.c_str(), 0700);
  Child child = spawn_program(program_path(), {},
                              {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                               {"XDG_DATA_HOME", (dir.path() / "data").string()},
                               {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                               {"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_GT(child.pid, 0);
  MenuClient client;
  ASSERT_TRUE(client.connected());

  // With no StatusNotifier watcher on the bus the item is exported all the same.
  std::string name, item_path;
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : client.names_of_process(child.pid))
      for (const auto& node : client.child_nodes(n, "/org/ayatana/NotificationItem")) {
        name = n;
        item_path = "/org/ayatana/NotificationItem/" + node;
        return true;
      }
    return false;
  })) << "the program's item on the bus";
  ASSERT_TRUE(child.running()) << "the program runs without a tray host";

  // A watcher comes: the item registers with it.
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.running());
  const auto registered = item_of(watcher, client, child.pid);
  ASSERT_TRUE(registered) << "the program's item registers with the watcher";
  const auto item = *registered;
  EXPECT_EQ(item.bus_name, name);
  EXPECT_EQ(item.path, item_path);
  EXPECT_EQ(client.string_property(item.bus_name, item.path, "Title"), "Omvi");
  const auto menu_path = client.string_property(item.bus_name, item.path, "Menu");
  ASSERT_TRUE(menu_path);

  auto menu = client.layout(item.bus_name, *menu_path);
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Start translating", "Show captions", "-", "Show panel",
                                                       "Settings\u2026", "Quit"}));
  ASSERT_TRUE(entry(*menu, "Quit"));
  EXPECT_EQ(entry(*menu, "Quit")->shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
  EXPECT_TRUE(entry(*menu, "Start translating")->shortcut.empty());

  ASSERT_TRUE(client.click(item.bus_name, *menu_path, entry(*menu, "Show panel")->id));
  EXPECT_TRUE(label_becomes(client, item, *menu_path, 3, "Hide panel"));

  ASSERT_TRUE(client.click(item.bus_name, *menu_path, entry(*menu, "Quit")->id));
  EXPECT_EQ(wait_exit(child, 60s), 0);
}

std::vector<desktop::WindowConfig> probe_pages_of_the_context() {
  auto windows = shell::build_generated_context().windows;
  for (auto& w : windows) w.page = "probe.html";
  return windows;
}

TEST(TrayDbusTest, ClicksReachThePagesAndTextsFollowThePages) {
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.running());
  DesktopHarness h(probe_pages_of_the_context(), "com.ulmar.omvi.test-tray-" + std::to_string(::getpid()),
                   /*with_setup=*/true);
  h.app().states().manage(std::shared_ptr<desktop::Tray>(platform::gtk::make_app_indicator_tray(
      "omvi-test-tray-" + std::to_string(::getpid()), platform::gtk::tray_icon_png(), core::null_log_sink())));
  h.app().states().get<shell::ShellFlags>().ready_seen = true;  // the start-up fallback leaves main hidden
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 8));
    MenuClient client;
    const auto registered = item_of(watcher, client, ::getpid());
    ASSERT_TRUE(registered) << "this process's item registers with the watcher";
    const auto item = *registered;
    const auto menu_path = client.string_property(item.bus_name, item.path, "Menu");
    ASSERT_TRUE(menu_path);
    auto menu = client.layout(item.bus_name, *menu_path);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), 6u);
    const int toggle = (*menu)[0].id, captions = (*menu)[1].id, settings = (*menu)[4].id;

    ASSERT_TRUE(client.click(item.bus_name, *menu_path, toggle));
    ASSERT_TRUE(client.click(item.bus_name, *menu_path, captions));
    EXPECT_TRUE(h.wait_count("toggle", 8)) << "app://toggle reaches every page";
    EXPECT_TRUE(h.wait_count("captions", 8)) << "app://captions reaches every page";

    // Settings with the intro on screen only brings the intro forward.
    ASSERT_TRUE(app.show("intro"));
    ASSERT_TRUE(client.click(item.bus_name, *menu_path, settings));
    ASSERT_TRUE(h.page_call("main", "tray_state", {{"live", false}, {"captions", false}}).data["ok"].get<bool>())
        << "a round trip after the click";
    EXPECT_EQ(h.count("settings"), 0u);
    EXPECT_FALSE(*app.is_visible("main"));
    ASSERT_TRUE(app.hide("intro"));
    ASSERT_TRUE(client.click(item.bus_name, *menu_path, settings));
    EXPECT_TRUE(h.wait_count("settings", 8));
    EXPECT_TRUE(*app.is_visible("main"));

    // tray_state, read back as the host sees it.
    struct Case {
      Json args;
      bool ok;
      const char* toggle;
      const char* captions;
    };
    const Case cases[] = {
        {{{"live", true}, {"captions", false}}, true, "Stop translating", "Show captions"},
        {{{"live", false}, {"captions", true}}, true, "Start translating", "Hide captions"},
        {{{"live", true}}, false, "Start translating", "Hide captions"},
    };
    for (const auto& c : cases) {
      auto r = h.page_call("main", "tray_state", c.args);
      EXPECT_EQ(r.data["ok"], c.ok) << c.args.dump();
      EXPECT_TRUE(label_becomes(client, item, *menu_path, 0, c.toggle)) << c.args.dump();
      EXPECT_TRUE(label_becomes(client, item, *menu_path, 1, c.captions)) << c.args.dump();
    }

    // The global shortcut shows on the toggle item.
    auto set = h.page_call("main", "set_global_shortcut", {{"shortcut", "Control+Alt+Shift+F9"}});
    ASSERT_EQ(set.data["ok"], true) << set.data.dump();
    EXPECT_TRUE(eventually([&] {
      auto m = client.layout(item.bus_name, *menu_path);
      return m && !(*m)[0].shortcut.empty() &&
             (*m)[0].shortcut[0] == std::vector<std::string>{"Control", "Alt", "Shift", "F9"};
    }));
    ASSERT_EQ(h.page_call("main", "set_global_shortcut", {{"shortcut", nullptr}}).data["ok"], true);
    EXPECT_TRUE(eventually([&] {
      auto m = client.layout(item.bus_name, *menu_path);
      return m && (*m)[0].shortcut.empty();
    }));
  });
}

}  // namespace
}  // namespace omvi::testing
