// Test-only look into the program's real pages: evaluates a script in the web
// view that shows a given page and returns its result as JSON, and waits until
// a script's result satisfies a condition. Works on the windows of a running
// GtkDesktop (any thread; the work is posted to the main loop).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace omvi::testing {

// `script` is the body of a function whose return value is serialised with
// JSON.stringify (a promise is awaited). Null when no view shows `page`
// ("index.html"), the script throws, or `limit` passes.
std::optional<desktop::Json> evaluate_in_page(desktop::Desktop& app, const std::string& page, const std::string& script,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Why the last evaluate_in_page of this thread gave null ("" after a result):
// the script's error, no view showing the page, or the limit.
std::string last_page_error();

// Evaluates `script` again and again until `done` holds for its result or
// `limit` passes; returns the last result. Looks follow each other without a
// gap, so when `limit` passes one is usually still under way: a wait that runs
// out mostly returns null, not the last value read (have `done` keep it).
std::optional<desktop::Json> wait_in_page(desktop::Desktop& app, const std::string& page, const std::string& script,
                                          const std::function<bool(const desktop::Json&)>& done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// Sets a GTK setting that WebKit follows live: "gtk-application-prefer-dark-theme"
// (prefers-color-scheme) or "gtk-enable-animations" (prefers-reduced-motion).
void set_gtk_setting(desktop::Desktop& app, const std::string& name, bool on);

// Writes what the web view showing `page` draws (its visible area) as a PNG
// at `path`. False when no view shows the page, the snapshot fails or `limit`
// passes.
bool snapshot_page(desktop::Desktop& app, const std::string& page, const std::string& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Gives the window that shows `page` the keyboard focus (its web view
// focused), as a click on it would. False when no view shows the page.
bool focus_page(desktop::Desktop& app, const std::string& page);

// Opens a small undecorated window at (x, y) on the screen, 120 x 60, that
// offers `uris` as "text/uri-list" when the pointer drags from it (a file
// manager's drag, for drop tests). False when it could not be shown.
bool open_drag_source(desktop::Desktop& app, int x, int y, std::vector<std::string> uris);

// Waits until a dialog of the program is shown (a file chooser or a message
// box), answers it with `response` (a GtkResponseType: GTK_RESPONSE_CANCEL -6,
// GTK_RESPONSE_OK -5, GTK_RESPONSE_ACCEPT -3) as its buttons would, and
// returns its title with its kind ("file: Open", "message: Omvi"). Null when
// none showed up within `limit`.
std::optional<std::string> answer_dialog(desktop::Desktop& app, int response,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace omvi::testing
