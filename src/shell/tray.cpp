/*
 * Builds the tray menu, acts on its clicks and keeps its texts in step with the program.
 * build_tray stores the item handles in managed state, and the later updates look them up there.
 * Before it has run, or in a run without a tray, those updates find no handles and do nothing.
 * Clicks come back by item id through the callback given to the tray, which refers to the app, so
 * the app must outlive the tray.
 */
#include "shell/tray.h"

#include "shell/docking.h"
#include "shell/main_windows.h"
#include "shell/quit.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

// Runs `job` on the main thread: at once there, else queued.
void on_main(desktop::Desktop& app, std::function<void()> job) {
  if (app.is_main_thread()) {
    job();
  } else {
    (void)app.post(std::move(job));
  }
}

}  // namespace

std::vector<desktop::Tray::Item> tray_menu_items() {
  return {
      {"toggle", "Start translating", std::nullopt, false},
      {"captions", "Show captions", std::nullopt, false},
      {"", "", std::nullopt, true},
      {"panel", "Show panel", std::nullopt, false},
      {"settings", "Settings\u2026", std::nullopt, false},
      {"quit", "Quit", std::string(kQuitAccelerator), false},
  };
}

Result<void, std::string> build_tray(desktop::Desktop& app) {
  auto tray = app.states().try_get<desktop::Tray>();
  if (!tray) return {};
  auto built = tray->build(tray_menu_items(), std::string(kTrayTooltip),
                           [&app](const std::string& id) { on_tray_menu_event(app, id); });
  if (!built) return unexpected(built.error());
  const auto& handles = *built;
  // The separator has a handle too, so the positions match tray_menu_items: 0 is the toggle, 1 the
  // captions, 2 the separator and 3 the panel. Adding or moving an entry means changing this count
  // and the indexes below.
  if (handles.size() != 6) return unexpected(std::string("the tray menu was not built whole"));
  app.states().manage(std::make_shared<ToggleItem>(ToggleItem{handles[0]}));
  app.states().manage(std::make_shared<TrayItems>(TrayItems{handles[1], handles[3]}));
  return {};
}

void on_tray_menu_event(desktop::Desktop& app, const std::string& id) {
  if (id == "quit") {
    start_quit(app);
  } else if (id == "panel") {
    toggle_panel_window(app);
  } else if (id == "toggle") {
    (void)app.emit("app://toggle", nullptr);
  } else if (id == "captions") {
    (void)app.emit("app://captions", nullptr);
  } else if (id == "settings") {
    // Read before the main window is shown, so that showing it can't affect the answer. While the
    // intro is visible the settings event is held back; a failed query counts as not visible.
    bool intro_visible = false;
    if (app.has_window("intro")) {
      auto visible = app.is_visible("intro");
      intro_visible = visible && *visible;
    }
    show_main_window(app);
    if (!intro_visible) (void)app.emit("app://settings", nullptr);
  }
}

void set_panel_item_text(desktop::Desktop& app, bool open) {
  auto items = app.states().try_get<TrayItems>();
  if (!items || !items->panel) return;
  // The job holds its own share of the items, so the handle stays valid if the job is queued.
  on_main(app, [items, open] { (void)items->panel->set_text(open ? "Hide panel" : "Show panel"); });
}

void set_toggle_accelerator(desktop::Desktop& app, const std::optional<std::string>& shortcut) {
  auto toggle = app.states().try_get<ToggleItem>();
  if (!toggle || !toggle->item) return;
  // A refused shortcut is cleared as well, or the menu would go on showing the previous one.
  if (!shortcut || !toggle->item->set_accelerator(shortcut)) (void)toggle->item->set_accelerator(std::nullopt);
}

CommandOutcome cmd_tray_state(CommandCall& call) {
  const bool live = call.args["live"].get<bool>();
  const bool captions = call.args["captions"].get<bool>();
  if (auto toggle = call.app.states().try_get<ToggleItem>(); toggle && toggle->item)
    (void)toggle->item->set_text(live ? "Stop translating" : "Start translating");
  if (auto items = call.app.states().try_get<TrayItems>(); items && items->captions)
    (void)items->captions->set_text(captions ? "Hide captions" : "Show captions");
  return json(nullptr);
}

}  // namespace omvi::shell
