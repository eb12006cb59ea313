// The tray as a StatusNotifier host sees it: the real indicator on the test
// session bus, its menu read and clicked over com.canonical.dbusmenu.
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/gtk/app_indicator_tray.h"
#include "platform/gtk/tray_icon.h"
#include "shell/shell_flags.h"
#include "shell/tray.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/process_support.h"
#include "tests/integration/desktop/status_notifier_host.h"
#include "tests/support/capturing_log_sink.h"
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

// The registrations of process `pid`'s items with `watcher`, in order.
std::vector<StandInWatcher::Item> registrations_of(StandInWatcher& watcher, MenuClient& client, pid_t pid) {
  const auto names = client.names_of_process(pid);
  std::vector<StandInWatcher::Item> out;
  for (const auto& i : watcher.items())
    if (std::find(names.begin(), names.end(), i.bus_name) != names.end()) out.push_back(i);
  return out;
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
  h.app().states().manage(std::shared_ptr<desktop::Tray>(
      platform::gtk::make_app_indicator_tray("omvi-test-tray-" + std::to_string(::getpid()),
                                             platform::gtk::tray_icon_png(), core::null_log_sink(), core::steady_clock())));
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


// The AppIndicator objects made and finalized in this process, counted by
// wrapping the class's constructed and finalize (installed once, before the
// first indicator is made).
struct IndicatorCount {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> finalized{0};
  static inline void (*constructed)(GObject*) = nullptr;
  static inline void (*finalize)(GObject*) = nullptr;

  static void install() {
    static const bool installed = [] {
      auto* klass = G_OBJECT_CLASS(g_type_class_ref(app_indicator_get_type()));
      constructed = klass->constructed;
      finalize = klass->finalize;
      klass->constructed = [](GObject* o) {
        ++made;
        if (constructed) constructed(o);
      };
      klass->finalize = [](GObject* o) {
        ++finalized;
        finalize(o);
      };
      return true;
    }();
    (void)installed;
  }
  static int live() { return made - finalized; }
};

// The criticals of one GLib log domain whose message holds `part`, counted
// while this lives (and printed as usual).
class GLibCriticals {
 public:
  GLibCriticals(const char* domain, std::string part)
      : domain_(domain),
        part_(std::move(part)),
        handler_(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                   &GLibCriticals::on_log, this)) {}
  ~GLibCriticals() { g_log_remove_handler(domain_, handler_); }
  GLibCriticals(const GLibCriticals&) = delete;
  GLibCriticals& operator=(const GLibCriticals&) = delete;
  int count() const { return count_; }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<GLibCriticals*>(data);
    if (message && std::string_view(message).find(self->part_) != std::string_view::npos) ++self->count_;
    g_log_default_handler(domain, level, message, nullptr);
  }
  const char* domain_;
  const std::string part_;
  guint handler_;
  std::atomic<int> count_{0};
};

// Runs `job` on the main thread and waits until it has run. The limit only
// ends a failing test: at load 100 on eight cores the main loop of a test just
// started has taken more than run_on_main()'s ten seconds to reach a job.
bool on_main(desktop::Desktop& app, std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  if (!app.post([job = std::move(job), done] {
        job();
        done->set_value();
      }))
    return false;
  return ran.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

// The tray alone on a desktop without windows, on a manual clock and a log of
// the test's: built and dropped on the main thread, its clicks recorded, its
// item's registrations with `watcher` counted.
//
// The library loses an indicator's registration now and then on its own
// (about one start in a few hundred: the fault the tray makes up for), saying
// so with a GIO critical about the missing bus connection. Waits for
// registrations move the clock past the limit for each such loss, so that the
// tray makes the item anew; the counts of indicators expect those.
class LoneTray {
 public:
  static constexpr platform::gtk::TrayRegistration kRegistration{std::chrono::seconds(5), 3};

  explicit LoneTray(StandInWatcher* watcher) : watcher_(watcher) {
    IndicatorCount::install();
    made_before_ = IndicatorCount::made;
    live_before_ = IndicatorCount::live();
  }
  ~LoneTray() { EXPECT_EQ(gobject_criticals_.count(), 0) << "GObject criticals (a reference released twice?)"; }

  core::ManualClock& clock() { return clock_; }
  CapturingLogSink& log() { return log_; }
  MenuClient& client() { return client_; }
  void set_watcher(StandInWatcher* watcher) { watcher_ = watcher; }

  bool build(desktop::Desktop& app) {
    bool built = false;
    const bool ran = on_main(app, [&] {
      tray_ = platform::gtk::make_app_indicator_tray("omvi-lone-tray-" + std::to_string(::getpid()),
                                                     platform::gtk::tray_icon_png(), log_, clock_, kRegistration);
      auto handles = tray_->build(shell::tray_menu_items(), "Omvi", [this](const std::string& id) {
        std::lock_guard l(mutex_);
        clicked_.push_back(id);
      });
      if (handles) {
        handles_ = std::move(*handles);
        built = true;
      }
    });
    return ran && built;
  }
  bool set_text(desktop::Desktop& app, size_t index, const std::string& text) {
    bool set = false;
    return on_main(app, [&] { set = handles_.at(index) && handles_[index]->set_text(text).has_value(); }) && set;
  }
  bool drop(desktop::Desktop& app) {
    return on_main(app, [&] {
      handles_.clear();
      tray_.reset();
    });
  }
  std::vector<std::string> clicked() {
    std::lock_guard l(mutex_);
    return clicked_;
  }

  // The indicators made since this tray was, those of them not finalized, and
  // the registrations the library lost. The library keeps a reference to an
  // indicator whose registration it lost: that one is never finalized.
  int made() const { return IndicatorCount::made - made_before_; }
  int live() const { return IndicatorCount::live() - live_before_; }
  int lost() const { return lost_registrations_.count(); }

  std::vector<StandInWatcher::Item> registrations() { return registrations_of(*watcher_, client_, ::getpid()); }
  // The tray waits for its item's answer until one limit from now.
  bool waits() { return clock_.waiters_until(clock_.now() + kRegistration.limit) == 1; }

  // Waits until `n` registrations have reached the watcher.
  bool registrations_reach(size_t n) {
    return eventually([&] {
      if (registrations().size() >= n) return true;
      if (lost() > lost_handled_ && waits()) {
        ++lost_handled_;
        clock_.advance(kRegistration.limit);
      }
      return false;
    });
  }
  // Waits until `n` indicators have tried to register (a registration, or
  // one the library lost) and the tray waits for the last one's answer.
  bool attempts_reach(size_t n) {
    const bool reached =
        eventually([&] { return registrations().size() + static_cast<size_t>(lost()) >= n && waits(); });
    lost_handled_ = lost();  // counted as attempts: the clock moves for them no more
    return reached;
  }

 private:
  StandInWatcher* watcher_;
  core::ManualClock clock_;
  CapturingLogSink log_;
  MenuClient client_;
  std::shared_ptr<desktop::Tray> tray_;
  std::vector<std::shared_ptr<desktop::TrayMenuItem>> handles_;
  std::mutex mutex_;
  std::vector<std::string> clicked_;
  int made_before_ = 0;
  int live_before_ = 0;
  int lost_handled_ = 0;
  GLibCriticals gobject_criticals_{"GLib-GObject", ""};
  GLibCriticals lost_registrations_{"GLib-GIO", "G_IS_DBUS_CONNECTION"};
};

size_t lines_with(const CapturingLogSink& log, std::string_view part) {
  const auto lines = log.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

// Every job the main loop had queued has run.
void main_loop_round_trip(desktop::Desktop& app) { ASSERT_TRUE(on_main(app, [] {})); }

// The item registered last answers a host: its menu reads whole, a click
// reaches the tray, and its texts follow the tray's.
void item_answers(desktop::Desktop& app, LoneTray& tray) {
  MenuClient& client = tray.client();
  const auto item = tray.registrations().back();
  EXPECT_EQ(client.string_property(item.bus_name, item.path, "Title"), "Omvi");
  const auto menu_path = client.string_property(item.bus_name, item.path, "Menu");
  ASSERT_TRUE(menu_path);
  // The menu is exported once its server has the bus, which may come a moment
  // after the registration (a host reads it again when told of a new layout).
  std::optional<std::vector<MenuEntry>> menu;
  ASSERT_TRUE(eventually([&] { return (menu = client.layout(item.bus_name, *menu_path)).has_value(); }))
      << *menu_path;
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Start translating", "Show captions", "-", "Show panel",
                                                       "Settings\u2026", "Quit"}));
  ASSERT_TRUE(entry(*menu, "Show captions"));
  ASSERT_TRUE(client.click(item.bus_name, *menu_path, entry(*menu, "Show captions")->id));
  EXPECT_TRUE(eventually([&] { return tray.clicked() == std::vector<std::string>{"captions"}; }));
  ASSERT_TRUE(tray.set_text(app, 0, "Stop translating"));
  EXPECT_TRUE(label_becomes(client, item, *menu_path, 0, "Stop translating"));
}

constexpr auto kLimit = LoneTray::kRegistration.limit;
constexpr int kRetries = LoneTray::kRegistration.retries;

// A watcher already on the bus answers at once: one indicator, one
// registration, and the limit passing later changes nothing.
TEST(TrayDbusTest, AnAnsweredRegistrationIsTheOnlyOne) {
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.running());
  DesktopHarness h({}, "com.ulmar.omvi.test-tray-answered-" + std::to_string(::getpid()));
  LoneTray tray(&watcher);
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(tray.build(app));
    ASSERT_TRUE(tray.registrations_reach(1));
    ASSERT_TRUE(eventually([&] { return tray.clock().waiters() == 0; })) << "the answer ends the wait";
    tray.clock().advance(10 * kLimit);
    main_loop_round_trip(app);
    EXPECT_EQ(tray.registrations().size(), 1u);
    EXPECT_EQ(tray.made(), 1 + tray.lost());
    EXPECT_EQ(lines_with(tray.log(), "did not register"), static_cast<size_t>(tray.lost())) << tray.log().text();
    item_answers(app, tray);
    ASSERT_TRUE(tray.drop(app));
    EXPECT_TRUE(eventually([&] { return tray.live() == tray.lost(); })) << tray.live();
  });
}

// The fault this guards against, as a host sees it: the item never hears from
// the watcher. The tray makes it anew once the limit has passed, and the new
// item answers.
TEST(TrayDbusTest, AnItemTheWatcherLeftUnansweredIsMadeAnewAndThenAnswers) {
  StandInWatcher watcher(/*unanswered=*/1);
  ASSERT_TRUE(watcher.running());
  DesktopHarness h({}, "com.ulmar.omvi.test-tray-unanswered-" + std::to_string(::getpid()));
  LoneTray tray(&watcher);
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(tray.build(app));
    ASSERT_TRUE(tray.registrations_reach(1));
    ASSERT_TRUE(eventually([&] { return tray.waits(); })) << "the tray waits for the answer";
    tray.clock().advance(kLimit - std::chrono::milliseconds(1));
    main_loop_round_trip(app);
    EXPECT_EQ(tray.registrations().size(), 1u) << "nothing before the limit";
    tray.clock().advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(tray.registrations_reach(2));
    ASSERT_TRUE(eventually([&] { return tray.clock().waiters() == 0; })) << "the answer ends the wait";
    EXPECT_EQ(tray.made(), 2 + tray.lost());
    EXPECT_EQ(lines_with(tray.log(), "making it anew (attempt 1 of 3)"), 1u) << tray.log().text();
    EXPECT_EQ(lines_with(tray.log(), "stays unregistered"), 0u) << tray.log().text();
    item_answers(app, tray);
    ASSERT_TRUE(tray.drop(app));
    // The item that was replaced goes once the watcher answers its registration.
    watcher.answer_held();
    EXPECT_TRUE(eventually([&] { return tray.live() == tray.lost(); })) << tray.live();
  });
}

// A watcher that never answers: a limited number of new items, one give-up in
// the log, and nothing of the items given up on is left: not on the bus (a new
// watcher hears from the one live item only), not in memory.
TEST(TrayDbusTest, AWatcherThatNeverAnswersGetsALimitedNumberOfNewItemsAndNothingIsLeftBehind) {
  auto watcher = std::make_unique<StandInWatcher>(StandInWatcher::kNever);
  ASSERT_TRUE(watcher->running());
  DesktopHarness h({}, "com.ulmar.omvi.test-tray-never-" + std::to_string(::getpid()));
  LoneTray tray(watcher.get());
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(tray.build(app));
    const size_t attempts = 1 + kRetries;
    // Lost registrations of the items given up on (the last item made is the
    // tray's own, lost or not).
    int lost_given_up = 0;
    for (size_t k = 1; k <= attempts; ++k) {
      ASSERT_TRUE(tray.attempts_reach(k)) << k;
      if (k + 1 == attempts) lost_given_up = tray.lost();
      tray.clock().advance(kLimit);
    }
    ASSERT_TRUE(eventually([&] { return tray.log().contains("stays unregistered"); })) << tray.log().text();
    EXPECT_EQ(tray.clock().waiters(), 0u) << "no wait after the give-up";
    tray.clock().advance(10 * kLimit);
    main_loop_round_trip(app);
    EXPECT_EQ(tray.registrations().size() + static_cast<size_t>(tray.lost()), attempts);
    EXPECT_EQ(tray.made(), static_cast<int>(attempts));
    EXPECT_EQ(lines_with(tray.log(), "making it anew"), static_cast<size_t>(kRetries)) << tray.log().text();
    EXPECT_EQ(lines_with(tray.log(), "stays unregistered"), 1u) << tray.log().text();

    // Answered at last, the calls let go of the items given up on: only the
    // tray's own is left (and those whose registration the library lost).
    watcher->answer_held();
    EXPECT_TRUE(eventually([&] { return tray.live() == 1 + lost_given_up; }))
        << tray.live() << " live, " << lost_given_up << " given up on lost, " << tray.lost() << " lost in all";

    // A watcher that comes anew gets one registration, from the live item, which answers.
    watcher.reset();
    watcher = std::make_unique<StandInWatcher>();
    ASSERT_TRUE(watcher->running());
    tray.set_watcher(watcher.get());
    ASSERT_TRUE(tray.registrations_reach(1));
    ASSERT_TRUE(eventually([&] { return tray.clock().waiters() == 0; })) << "the answer ends the wait";
    main_loop_round_trip(app);
    EXPECT_EQ(tray.registrations().size(), 1u);
    EXPECT_EQ(tray.made(), static_cast<int>(attempts));
    item_answers(app, tray);

    const auto item = tray.registrations().back();
    ASSERT_TRUE(tray.drop(app));
    EXPECT_TRUE(eventually([&] { return tray.live() == tray.lost(); })) << tray.live();
    EXPECT_TRUE(tray.client().child_nodes(item.bus_name, "/org/ayatana/NotificationItem").empty())
        << "the item is off the bus";
  });
}

}  // namespace
}  // namespace omvi::testing
