#include "platform/gtk/app_indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "desktop/accelerator.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/x11_keys.h"

namespace omvi::platform::gtk {
namespace {

constexpr int kIconSize = 32;
constexpr const char* kIconName = "omvi-tray";

struct Shortcut {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

Result<Shortcut, std::string> shortcut_of(const std::string& text) {
  auto parsed = desktop::parse_accelerator(text);
  if (!parsed) return unexpected(parsed.error());
  const KeySym sym = keysym_of(parsed->code);
  if (sym == NoSymbol) return unexpected("no key for " + parsed->code);
  return Shortcut{static_cast<guint>(sym), static_cast<GdkModifierType>(x_modifiers(parsed->modifiers))};
}

struct ClickTarget {
  std::string id;
  std::function<void(const std::string&)>* on_click;
};

void activate_cb(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  if (*target->on_click) (*target->on_click)(target->id);
}

void free_target(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

// Without a tray host the indicator falls back to a status icon and looks for
// its icon folder in the default icon theme's search path. That lookup in
// libayatana-appindicator 0.5.92 only stops at an entry that matches or at a
// non-null pointer after the end, so a folder missing from the path sends it
// reading past the array's terminator (a crash when the next words are zero).
// The folder is put into the path here, before the indicator can look, so the
// lookup ends at a match inside the array.
void add_to_icon_search_path(const std::filesystem::path& dir) {
  if (!gdk_screen_get_default()) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// One item of the menu: its widget and the accelerator it shows.
class MenuItem final : public desktop::TrayMenuItem {
 public:
  MenuItem(GtkWidget* menu, int position, std::string id, const std::string& text, GtkAccelGroup* group,
           std::function<void(const std::string&)>* on_click)
      : menu_(menu), position_(position), id_(std::move(id)), group_(group), on_click_(on_click) {
    make(text);
  }
  ~MenuItem() override { g_object_unref(item_); }

  Result<void, std::string> set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return {};
  }

  Result<void, std::string> set_accelerator(const std::optional<std::string>& text) override {
    std::optional<Shortcut> next;
    if (text) {
      auto parsed = shortcut_of(*text);
      if (!parsed) return unexpected(parsed.error());
      next = *parsed;
    }
    if (shown_) {
      // The exported menu keeps a shortcut once shown, whatever happens to the
      // accelerator afterwards: the item is made anew in its place instead.
      const std::string text_now = gtk_menu_item_get_label(GTK_MENU_ITEM(item_));
      GtkWidget* old = item_;
      make(text_now);
      gtk_widget_destroy(old);
      g_object_unref(old);
      shown_.reset();
    }
    shown_ = next;
    if (shown_) gtk_widget_add_accelerator(item_, "activate", group_, shown_->key, shown_->mods, GTK_ACCEL_VISIBLE);
    return {};
  }

 private:
  void make(const std::string& text) {
    item_ = gtk_menu_item_new_with_label(text.c_str());
    g_object_ref_sink(item_);
    g_signal_connect_data(item_, "activate", G_CALLBACK(activate_cb), new ClickTarget{id_, on_click_}, free_target,
                          GConnectFlags(0));
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item_, position_);
    gtk_widget_show(item_);
  }

  GtkWidget* menu_;
  int position_;
  std::string id_;
  GtkAccelGroup* group_;  // owned by the tray, which outlives its items
  std::function<void(const std::string&)>* on_click_;
  GtkWidget* item_ = nullptr;
  std::optional<Shortcut> shown_;
};

class AppIndicatorTray final : public desktop::Tray {
 public:
  AppIndicatorTray(std::string id, std::span<const uint8_t> icon, core::LogSink& log)
      : id_(std::move(id)), icon_(icon), log_(log, "tray") {}

  ~AppIndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) gtk_widget_destroy(menu_);
    if (menu_) g_object_unref(menu_);
    if (group_) g_object_unref(group_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  Result<std::vector<std::shared_ptr<desktop::TrayMenuItem>>, std::string> build(
      const std::vector<Item>& items, const std::string& tooltip,
      std::function<void(const std::string&)> on_click) override {
    if (indicator_) return unexpected(std::string("the tray is built already"));
    auto icon_file = write_icon();
    if (!icon_file) return unexpected(icon_file.error());

    on_click_ = std::move(on_click);
    group_ = gtk_accel_group_new();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    gtk_menu_set_accel_group(GTK_MENU(menu_), group_);
    std::vector<std::shared_ptr<desktop::TrayMenuItem>> handles;
    int position = 0;
    for (const auto& item : items) {
      if (item.separator) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
        gtk_widget_show(separator);
        handles.push_back(nullptr);
        ++position;
        continue;
      }
      auto handle = std::make_shared<MenuItem>(menu_, position++, item.id, item.text, group_, &on_click_);
      if (item.accelerator) {
        if (auto set = handle->set_accelerator(item.accelerator); !set)
          return unexpected("menu item " + item.id + ": " + set.error());
      }
      handles.push_back(std::move(handle));
    }

    indicator_ = app_indicator_new(id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return unexpected(std::string("the tray icon could not be made"));
    add_to_icon_search_path(icon_dir_);
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, kIconName, tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return handles;
  }

 private:
  // Decodes the artwork and writes it where the indicator finds it by name.
  Result<std::filesystem::path, std::string> write_icon() {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* raw = nullptr;
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), icon_.data(), icon_.size(), &raw) ||
        !gdk_pixbuf_loader_close(loader.get(), raw ? nullptr : &raw)) {
      GErrorPtr err(raw);
      return unexpected("the tray icon does not decode: " + std::string(err ? err->message : "no PNG reader"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != kIconSize || gdk_pixbuf_get_height(pixbuf) != kIconSize ||
        !gdk_pixbuf_get_has_alpha(pixbuf))
      return unexpected(std::string("the tray icon is not a 32 x 32 RGBA picture"));
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / ("omvi-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected("the tray icon's folder: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    icon_dir_ = dir;
    const auto file = dir / (std::string(kIconName) + ".png");
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &raw, nullptr)) {
      GErrorPtr err(raw);
      return unexpected("the tray icon's file: " + std::string(err ? err->message : "not written"));
    }
    return file;
  }

  std::string id_;
  std::span<const uint8_t> icon_;
  core::Logger log_;
  std::function<void(const std::string&)> on_click_;
  std::filesystem::path icon_dir_;
  GtkAccelGroup* group_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::shared_ptr<desktop::Tray> make_app_indicator_tray(std::string id, std::span<const uint8_t> icon_png,
                                                       core::LogSink& log) {
  return std::make_shared<AppIndicatorTray>(std::move(id), icon_png, log);
}

}  // namespace omvi::platform::gtk
