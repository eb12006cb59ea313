/*
 * Carries out page commands on the shell's windows, shortcut and settings, answering with a JSON
 * value or a JSON error. What must last between calls sits in the managed states: ShellFlags
 * carries a tab drag from its start to the moves that follow, and RegisteredShortcut holds the
 * shortcut now in force. Results discarded with a void cast are best effort. CommandServices may
 * be absent, and the commands that use it then go on without it.
 */
#include "shell/inline_commands.h"

#include <filesystem>
#include <system_error>

#include "account/credential_source.h"
#include "shell/managed_states.h"
#include "shell/docking.h"
#include "shell/shell_flags.h"
#include "shell/tray.h"

namespace omvi::shell {

using json = desktop::Json;

CommandOutcome cmd_glass(CommandCall&) {
  // The panes only matter where the system draws glass behind a window; here
  // the pages fade their own glass ("glass://alpha"), so nothing more happens.
  return json(nullptr);
}

// Records where the tab stands as the base for cmd_tab_drag. Without a tab window the origin is
// stored empty, which also clears one left by an earlier drag.
CommandOutcome cmd_tab_drag_start(CommandCall& call) {
  auto& flags = call.app.states().get<ShellFlags>();
  std::optional<desktop::LogicalPosition> origin;
  if (call.app.has_window("tab")) origin = window_logical_position(call.app, "tab");
  flags.tab_drag_origin.set(origin);
  flags.dock_dragging = true;
  dismiss_tab_hint(call.app, flags);
  return json(nullptr);
}

CommandOutcome cmd_tab_drag(CommandCall& call) {
  auto& flags = call.app.states().get<ShellFlags>();
  const double dx = call.args["dx"].get<double>();
  const double dy = call.args["dy"].get<double>();
  const auto origin = flags.tab_drag_origin.get();
  if (!origin) return json(nullptr);
  if (call.app.has_window("tab")) {
    // dx and dy count from the start of the drag, not from the last move: an origin of (100, 200)
    // with dx 5 and dy -10 gives (105, 190), however many moves came before.
    const desktop::LogicalPosition target{origin->x + dx, origin->y + dy};
    (void)call.app.set_logical_position("tab", target);
    store_tab_position(flags, target.x, target.y);
  }
  if (call.app.has_window("panel")) {
    auto visible = call.app.is_visible("panel");
    if (visible && *visible) hide_panel_window(call.app, flags);
  }
  return json(nullptr);
}

// A boolean "show" sets the wanted state; anything else flips the present one. The window is
// placed only when it goes from hidden to shown, so a repeated show leaves it where it is.
CommandOutcome cmd_toggle_captions(CommandCall& call) {
  auto& app = call.app;
  const char* kLabel = "captions";
  if (!app.has_window(kLabel)) return json(nullptr);
  auto visible = app.is_visible(kLabel);
  if (!visible) return unexpected(json(visible.error()));
  const bool want = call.args["show"].is_boolean() ? call.args["show"].get<bool>() : !*visible;
  if (!want) {
    if (auto hidden = app.hide(kLabel); !hidden) return unexpected(json(hidden.error()));
    return json(nullptr);
  }
  if (!*visible) {
    auto monitor = app.current_monitor(kLabel);
    if (!monitor) return unexpected(json(monitor.error()));
    // The query can succeed without finding a monitor. If there is no primary one either, the
    // window is shown where it is.
    if (!*monitor) {
      monitor = app.primary_monitor();
      if (!monitor) return unexpected(json(monitor.error()));
    }
    auto& flags = app.states().get<ShellFlags>();
    if (flags.captions_at_top.exchange(false)) (void)app.emit_to(kLabel, "captions://top", false);
    if (*monitor) {
      const auto& m = (*monitor)->bounds;
      auto size = app.outer_size(kLabel);
      if (!size) return unexpected(json(size.error()));
      // Signed 64-bit values let a window larger than its monitor give a negative offset. For 800
      // × 200 on a 1920 × 1080 monitor at (0, 0), x is 560 and y is 1080 - 108 - 200 = 772.
      const int64_t mw = m.width, mh = m.height, ww = size->width, wh = size->height;
      // Centred, with the bottom edge one tenth of the monitor height above its bottom.
      const desktop::PhysicalPosition at{static_cast<int32_t>(m.x + (mw - ww) / 2),
                                         static_cast<int32_t>(m.y + mh - mh / 10 - wh)};
      if (auto moved = app.set_position(kLabel, at); !moved) return unexpected(json(moved.error()));
    }
  }
  if (auto shown = app.show(kLabel); !shown) return unexpected(json(shown.error()));
  if (auto top = app.set_always_on_top(kLabel, true); !top) return unexpected(json(top.error()));
  return json(nullptr);
}

CommandOutcome cmd_list_mics(CommandCall& call) {
  auto services = call.app.states().try_get<CommandServices>();
  json names = json::array();
  if (services && services->list_mics) {
    try {
      for (auto& n : services->list_mics()) names.push_back(std::move(n));
    } catch (...) {
      names = json::array();  // a failed listing is an empty list
    }
  }
  return names;
}

// A key in the environment comes before a stored session, which is looked up only when there is no
// key. remoteEngine is true exactly when one of the two was found.
CommandOutcome cmd_capabilities(CommandCall& call) {
  auto services = call.app.states().try_get<CommandServices>();
  json credential = nullptr;
  if (account::translation_key_from_env()) {
    credential = "key";
  } else if (services && services->credentials && account::has_stored_session(*services->credentials)) {
    credential = "account";
  }
  json out = json::object();
  out["remoteEngine"] = !credential.is_null();
  out["credential"] = credential;
  out["virtualMic"] = false;
  out["platform"] = "linux";
  return out;
}

bool language_model_present(desktop::Desktop& app) {
  auto dir = app.data_dir();
  if (!dir) return false;
  std::error_code ec;
  // This overload reports a missing file through ec instead of throwing. A partly written file of
  // another size counts as absent.
  const auto size = std::filesystem::file_size(*dir / "models" / "ggml-tiny-q8_0.bin", ec);
  return !ec && size == kLanguageModelBytes;
}

CommandOutcome cmd_language_model_ready(CommandCall& call) { return json(language_model_present(call.app)); }

CommandOutcome cmd_set_global_shortcut(CommandCall& call) {
  auto& registered = call.app.states().get<RegisteredShortcut>();
  std::optional<desktop::Accelerator> next;
  // Anything but a non-empty string clears the shortcut: next stays empty, and only the old one is
  // unregistered.
  if (call.args["shortcut"].is_string() && !call.args["shortcut"].get<std::string>().empty()) {
    auto parsed = desktop::parse_accelerator(call.args["shortcut"].get<std::string>());
    if (!parsed) return unexpected(json("That shortcut can't be used"));
    next = std::move(*parsed);
  }
  std::lock_guard lock(registered.mutex);
  if (registered.unusable) return unexpected(json("Couldn't change the shortcut"));
  try {
    // The new shortcut is registered before the old one is given up, so a refusal leaves the old
    // one in force. If the old one cannot be released, the new one is dropped again and current
    // stays as it was.
    if (next != registered.current) {
      auto& shortcuts = call.app.shortcuts();
      if (next) {
        if (auto r = shortcuts.register_shortcut(*next); !r) return unexpected(json("Another app is using that shortcut"));
      }
      if (registered.current) {
        if (auto u = shortcuts.unregister_shortcut(*registered.current); !u) {
          if (next) (void)shortcuts.unregister_shortcut(*next);
          return unexpected(json(u.error()));
        }
      }
      registered.current = next;
    }
  } catch (...) {
    registered.unusable = true;
    throw;
  }
  // The tray's "Start translating" item shows the shortcut as its accelerator.
  set_toggle_accelerator(call.app, next ? std::optional<std::string>(next->to_string()) : std::nullopt);
  return json(nullptr);
}

CommandOutcome cmd_open_privacy_settings(CommandCall& call) {
  // Whatever pane the page names, the place to allow and choose a microphone
  // here is the desktop's sound settings. A failure to open them is ignored.
  (void)call.app.open_sound_settings();
  return json(nullptr);
}

}  // namespace omvi::shell
