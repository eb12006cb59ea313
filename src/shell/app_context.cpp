/*
 * Builds the fixed description of the application: its identity, the windows with their looks and
 * behaviour, and the permissions its pages hold. Each window starts from common settings, and a
 * row of ten flags then sets what differs. The capability pairs window labels with permission set
 * names, and its check resolves those names through a small table of page commands.
 */
#include "shell/app_context.h"

#include <algorithm>
#include <array>

#include "core/build_info.h"

namespace omvi::shell {
namespace {

// Windows start hidden and transparent, whatever their flags. The flags left out here are set by
// the flags call that has to follow each push_back.
desktop::WindowConfig window(std::string label, std::string page, std::string title, double w, double h) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.page = std::move(page);
  c.title = std::move(title);
  c.size = {w, h};
  c.visible = false;
  c.transparent = true;
  c.minimizable = true;
  c.closable = true;
  c.file_drop = true;
  return c;
}

// The flags in which the windows differ, in the order of the columns:
// decorated, shadow, centered, resizable, maximizable, focus, always on top,
// skip taskbar, all workspaces, accept first mouse.
void flags(desktop::WindowConfig& c, std::array<bool, 10> f) {
  c.decorated = f[0];
  c.shadow = f[1];
  c.centered = f[2];
  c.resizable = f[3];
  c.maximizable = f[4];
  c.focus = f[5];
  c.always_on_top = f[6];
  c.skip_taskbar = f[7];
  c.all_workspaces = f[8];
  c.accept_first_mouse = f[9];
}

// What each permission set grants, as the desktop layer names its page commands.
struct PermissionSet {
  std::string_view set;
  // Sets with fewer than four grants leave empty views at the end, which allows() has to skip so
  // that an empty permission never matches.
  std::array<std::string_view, 4> grants;
};
constexpr PermissionSet kPermissionSets[] = {
    {"core:event:default", {"event:emit", "event:emit-to", "event:listen", "event:unlisten"}},
    {"core:window:allow-start-dragging", {"window:start-dragging"}},
};

}  // namespace

// Both the label and a granting set must be listed. For "main" and "window:start-dragging" the
// label is found, the event set has no match, and the dragging set grants it. A listed permission
// without a row in kPermissionSets grants nothing here.
bool Capability::allows(std::string_view label, std::string_view permission) const {
  if (std::find(windows.begin(), windows.end(), label) == windows.end()) return false;
  for (const auto& set : kPermissionSets) {
    if (std::find(permissions.begin(), permissions.end(), set.set) == permissions.end()) continue;
    for (auto g : set.grants)
      if (!g.empty() && g == permission) return true;
  }
  return false;
}

AppContext build_generated_context() {
  AppContext ctx;
  ctx.identifier = std::string(core::kAppIdentifier);
  ctx.product_name = std::string(core::kProductName);
  ctx.version = std::string(core::kAppVersion);
  ctx.semver = {core::kAppVersionMajor, core::kAppVersionMinor, core::kAppVersionPatch};
  ctx.package = {"Omvi", "0.1.9", "Live translation for calls, videos and voice notes", "omvi"};

  auto& w = ctx.windows;
  w.push_back(window("main", "index.html", "Omvi", 880, 560));
  // Read against the column order above flags(): decorated, shadow, centered and focus are on.
  // This is the only window here with a system frame.
  flags(w.back(), {1, 1, 1, 0, 0, 1, 0, 0, 0, 0});
  w.push_back(window("captions", "captions.html", "Captions", 780, 216));
  flags(w.back(), {0, 0, 0, 1, 1, 0, 1, 1, 1, 1});
  // Captions is the only resizable window in this list, so it alone needs a lower limit.
  w.back().min_size = desktop::LogicalSize{420, 166};
  w.push_back(window("intro", "intro.html", "Omvi", 1280, 800));
  flags(w.back(), {0, 0, 0, 0, 1, 1, 1, 1, 0, 0});
  // The film starts with its sound: without this its audio clock never runs.
  w.back().autoplay = true;
  w.push_back(window("prompt", "prompt.html", "Omvi", 392, 150));
  // With focus off and always on top set, the prompt stays above other windows without asking for
  // the keyboard. Badge, tab and hint use the same row.
  flags(w.back(), {0, 0, 0, 0, 1, 0, 1, 1, 1, 1});
  w.push_back(window("badge", "badge.html", "Omvi", 406, 92));
  flags(w.back(), {0, 0, 0, 0, 1, 0, 1, 1, 1, 1});
  w.push_back(window("tab", "tab.html", "Omvi", 36, 76));
  flags(w.back(), {0, 0, 0, 0, 1, 0, 1, 1, 1, 1});
  w.push_back(window("hint", "hint.html", "Omvi", 240, 96));
  flags(w.back(), {0, 0, 0, 0, 1, 0, 1, 1, 1, 1});
  w.push_back(window("panel", "panel.html", "Omvi", 396, 680));
  // Differs from the prompt's row only in the focus column.
  flags(w.back(), {0, 0, 0, 0, 1, 1, 1, 1, 1, 1});

  ctx.capability.identifier = "ui";
  // Labels are matched exactly, so renaming a window above without changing it here takes away its
  // page commands.
  ctx.capability.windows = {"main", "captions", "panel", "intro", "player", "prompt", "badge", "tab", "hint"};
  ctx.capability.local_only = true;
  ctx.capability.permissions = {
      "core:event:default", "core:path:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default", "core:window:allow-start-dragging", "autostart:default", "dialog:allow-message",
      "dialog:allow-open", "notification:default"};
  return ctx;
}

AppContext enter_generated_context() { return build_generated_context(); }

}  // namespace omvi::shell
