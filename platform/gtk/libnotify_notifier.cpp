/*
 * Sends desktop notifications through libnotify, starting the library at the first notify() rather
 * than at construction. One mutex covers starting, sending and shutdown, so calls from several
 * threads take turns.
 */
#include "platform/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <mutex>

#include "platform/gtk/gobject_ptr.h"

namespace omvi::platform::gtk {
namespace {

class LibnotifyNotifier final : public desktop::Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LibnotifyNotifier() override {
    std::lock_guard lock(mutex_);
    // Undoes only a start that succeeded.
    if (started_) notify_uninit();
  }

  Result<void, std::string> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    // A failed start leaves started_ false, so the next call tries again.
    if (!started_ && !(started_ = notify_init(app_name_.c_str())))
      return unexpected(std::string("notifications are not available"));
    GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (!note) return unexpected(std::string("the notification could not be made"));
    GError* raw = nullptr;
    if (!notify_notification_show(note.get(), &raw)) {
      // Takes over the error so that it is freed after its message is copied into the result.
      GErrorPtr err(raw);
      return unexpected("no notification server: " + std::string(err ? err->message : "unknown error"));
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<desktop::Notifier> make_libnotify_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace omvi::platform::gtk
