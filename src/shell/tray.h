// The tray icon and its menu: "Start translating", "Show captions", a
// separator, "Show panel", "Settings…" and "Quit". The toggle, captions and
// settings items only tell the main page ("app://toggle", "app://captions",
// "app://settings"); the panel and quit items act here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/desktop.h"
#include "desktop/seams.h"
#include "shell/command_table.h"

namespace omvi::shell {

inline constexpr std::string_view kTrayTooltip = "Omvi";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";

// The "toggle" item, whose accelerator follows the global shortcut.
struct ToggleItem {
  std::shared_ptr<desktop::TrayMenuItem> item;
};

// The items whose texts follow the captions and the panel.
struct TrayItems {
  std::shared_ptr<desktop::TrayMenuItem> captions;
  std::shared_ptr<desktop::TrayMenuItem> panel;
};

// The six entries of the menu, top to bottom.
std::vector<desktop::Tray::Item> tray_menu_items();

// Builds the menu and the icon through the managed desktop::Tray and
// registers ToggleItem and TrayItems. Without a managed tray there is no tray
// in this run and nothing is registered. The tray's error is returned as is.
// Main thread.
Result<void, std::string> build_tray(desktop::Desktop& app);

// A click on the menu item `id`. Main thread.
void on_tray_menu_event(desktop::Desktop& app, const std::string& id);

// "Hide panel" when open, else "Show panel"; nothing without TrayItems. Any thread.
void set_panel_item_text(desktop::Desktop& app, bool open);

// The toggle item's accelerator: the global shortcut's text, or none. Text
// the menu cannot show leaves none. Main thread.
void set_toggle_accelerator(desktop::Desktop& app, const std::optional<std::string>& shortcut);

// tray_state {live, captions}. Main thread.
CommandOutcome cmd_tray_state(CommandCall& call);

}  // namespace omvi::shell
