/*
 * Shows GTK dialogs whose answers arrive through callbacks, and lets other threads wait for such
 * an answer. A small heap struct holding the callback goes out as the signal's data pointer; the
 * response handler takes it back, tears the dialog down and then calls it. The blocking methods
 * post the showing to the main thread and sleep on a shared waiter until that callback fills it or
 * the program quits.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace omvi::platform::gtk {

std::string extension_pattern(const std::string& ext) {
  if (ext.empty()) return {};
  std::string out = "*.";
  for (const char c : ext) {
    // One such character drops the whole extension: "tar.gz" fails at the dot, and the chooser
    // then adds no pattern for it.
    if (!g_ascii_isalnum(c)) return {};
    if (g_ascii_isalpha(c))
      out += std::string("[") + g_ascii_tolower(c) + g_ascii_toupper(c) + "]";
    else
      out += c;
  }
  return out;
}

MessageBox message_box_from_args(const desktop::Json& args) {
  MessageBox box;
  if (!args.is_object()) return box;
  // A value that is not a string counts as missing: {"kind": 3} reads as empty text, matches no
  // name below and leaves the default.
  const auto text = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  box.title = text("title");
  box.message = text("message");
  const std::string kind = text("kind");
  // Names are matched exactly, case included: "Warning" stays info.
  if (kind == "warning") box.kind = MessageKind::warning;
  if (kind == "error") box.kind = MessageKind::error;
  const std::string buttons = text("buttons");
  if (buttons == "OkCancel") box.buttons = MessageButtons::ok_cancel;
  if (buttons == "YesNo") box.buttons = MessageButtons::yes_no;
  return box;
}

namespace {

struct FileDone {
  std::function<void(std::optional<std::string>)> done;
};

void file_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the struct allocated when the signal was connected, so it is freed on return.
  std::unique_ptr<FileDone> d(static_cast<FileDone*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; the caller then gets nothing, as after a cancel.
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  // No later response may reach this handler, since data is freed when it returns.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // Drops the reference from creation, which kept the chooser alive while it was open.
  g_object_unref(dialog);
  d->done(std::move(chosen));
}

struct MessageDone {
  std::function<void(bool)> done;
};

void message_response_cb(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDone> d(static_cast<MessageDone*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  // GTK itself owns a top-level window, so it is destroyed here rather than unreferenced.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window gives a response code of its own, which counts as false like Cancel and No.
  d->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

// Waits for an answer that the main thread gives; gives up once the program
// quits (a dialog still open then never answers).
template <typename T>
struct AnswerWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard l(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  std::optional<T> wait(desktop::Desktop& app) {
    std::unique_lock l(mutex);
    while (!value) {
      if (app.is_quitting()) return std::nullopt;
      // An answer wakes the wait at once, but nothing here signals a quit, so is_quitting() is
      // looked at again about every 250 ms.
      cv.wait_for(l, std::chrono::milliseconds(250));
    }
    return value;
  }
};

}  // namespace

void show_open_file_dialog(GtkWindow* parent, const std::string& title, const std::optional<FileFilter>& filter,
                           std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    for (const auto& e : filter->extensions)
      if (auto pattern = extension_pattern(e); !pattern.empty()) gtk_file_filter_add_pattern(f, pattern.c_str());
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  // The response handler frees this struct and the chooser; both must outlive this call.
  g_signal_connect(chooser, "response", G_CALLBACK(file_response_cb), new FileDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message_box(GtkWindow* parent, const MessageBox& box, std::function<void(bool)> done) {
  const GtkMessageType type = box.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : box.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = box.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                 : box.buttons == MessageButtons::yes_no  ? GTK_BUTTONS_YES_NO
                                                                          : GTK_BUTTONS_OK;
  // The texts are the page's: shown as plain text ("%s"), never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, buttons,
                                             "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(message_response_cb), new MessageDone{std::move(done)});
  gtk_widget_show(dialog);
}

std::optional<std::string> GtkDialogs::pick_file(const std::string& title, const std::vector<std::string>& extensions) {
  if (app_.is_main_thread()) return std::nullopt;
  // Shared because the caller may give up at quit while the dialog's callback still holds the
  // waiter. The outer optional says whether an answer came, the inner one whether a file was
  // chosen.
  auto waiter = std::make_shared<AnswerWaiter<std::optional<std::string>>>();
  std::optional<FileFilter> filter;
  // The title doubles as the filter's name; without extensions no filter is set.
  if (!extensions.empty()) filter = FileFilter{title, extensions};
  // Captures copies, as the closure may run after this call has returned. If posting fails, no
  // answer would come, so there is no wait.
  if (!app_.post([waiter, title, filter] {
        show_open_file_dialog(nullptr, title, filter, [waiter](std::optional<std::string> p) { waiter->set(std::move(p)); });
      }))
    return std::nullopt;
  auto got = waiter->wait(app_);
  return got ? *got : std::nullopt;
}

bool GtkDialogs::confirm(const std::string& title, const std::string& message) {
  if (app_.is_main_thread()) return false;
  auto waiter = std::make_shared<AnswerWaiter<bool>>();
  MessageBox box{title, message, MessageKind::warning, MessageButtons::ok_cancel};
  if (!app_.post([waiter, box] { show_message_box(nullptr, box, [waiter](bool ok) { waiter->set(ok); }); }))
    return false;
  // Quitting before an answer counts as a refusal.
  return waiter->wait(app_).value_or(false);
}

}  // namespace omvi::platform::gtk
