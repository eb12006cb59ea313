// The desktop's dialogs over GTK: the file chooser for opening one file
// (GtkFileChooserNative, which goes through the desktop portal where there is
// one) and the message box. Neither runs a nested loop: the answer comes back
// through a callback on the main thread, so the windows and the bridge keep
// working while a dialog is open.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/seams.h"

namespace omvi::platform::gtk {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // "mp3"; matched without regard to case
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageBox {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

// "mp3" as the case-blind glob "*.[mM][pP]3"; empty for an empty extension or
// one with anything but ASCII letters and digits (never a wider pattern).
std::string extension_pattern(const std::string& extension);

// {title, message, kind, buttons} of the page command; unknown or missing
// values take the defaults ("info", "Ok").
MessageBox message_box_from_args(const desktop::Json& args);

// Main thread. Shows the chooser, modal to `parent` (may be null); `done`
// gets the chosen path, or nothing when the user cancelled.
void show_open_file_dialog(GtkWindow* parent, const std::string& title, const std::optional<FileFilter>& filter,
                           std::function<void(std::optional<std::string>)> done);

// Main thread. Shows the message box, modal to `parent` (may be null); `done`
// gets true for OK or Yes, false for Cancel, No or a closed box.
void show_message_box(GtkWindow* parent, const MessageBox& box, std::function<void(bool)> done);

// The Dialogs seam for the program's own code: the dialogs above, shown on the
// main thread while the calling thread waits for the answer.
class GtkDialogs final : public desktop::Dialogs {
 public:
  // `app` must outlive this object.
  explicit GtkDialogs(desktop::Desktop& app) : app_(app) {}

  // Any thread but the main one (the loop must keep running while the user
  // chooses): waits until the user answers. On the main thread, or once the
  // program quits, returns nothing / false at once.
  std::optional<std::string> pick_file(const std::string& title, const std::vector<std::string>& extensions) override;
  bool confirm(const std::string& title, const std::string& message) override;

 private:
  desktop::Desktop& app_;
};

}  // namespace omvi::platform::gtk
