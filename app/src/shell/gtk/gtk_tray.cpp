#include "shell/gtk/gtk_tray.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/accelerator.hpp"
#include "common/files.hpp"
#include "shell/app_core.hpp"

namespace halvoro::shell::gtk {
namespace {

constexpr const char* kItemIdKey = "halvoro-menu-item-id";

// The key value and modifiers of an accelerator; false when GDK knows no such key.
bool gdk_accelerator(const Accelerator& acc, guint& key, GdkModifierType& mods) {
  key = gdk_keyval_from_name(keysym_name(acc.key).c_str());
  int m = 0;
  if (acc.modifiers & modifier_control) m |= GDK_CONTROL_MASK;
  if (acc.modifiers & modifier_alt) m |= GDK_MOD1_MASK;
  if (acc.modifiers & modifier_shift) m |= GDK_SHIFT_MASK;
  if (acc.modifiers & modifier_super) m |= GDK_SUPER_MASK;
  mods = static_cast<GdkModifierType>(m);
  return key != GDK_KEY_VoidSymbol && key != 0;
}

// The tray icon's folder in the user's cache folder, <cache>/<product>/tray, made when it is
// missing; none without a cache folder or a product name, or when it cannot be made.
std::optional<std::string> cache_icon_folder(const std::string& product) {
  const std::optional<std::filesystem::path> cache = files::cache_home();
  if (!cache || product.empty()) return std::nullopt;
  const std::filesystem::path dir = *cache / product / "tray";
  if (!files::make_dirs(dir, 0700)) return std::nullopt;
  return dir.string();
}

}  // namespace

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

Result<std::unique_ptr<Tray>> Tray::create(App& app, TrayIcon setup_desc) {
  if (!setup_desc.icon) return fail("the tray icon has no image");
  // The id names the D-Bus object path and the icon file.
  if (setup_desc.id.empty() || !std::all_of(setup_desc.id.begin(), setup_desc.id.end(),
                                      [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_'; }))
    return fail("a tray id is made of letters, digits, '-' and '_'");
  if (GdkPixbuf* check = pixbuf_from_png(setup_desc.icon->png)) {
    g_object_unref(check);
  } else {
    return fail("the tray icon's image cannot be read");
  }
  std::unique_ptr<Tray> tray(new Tray(app));

  // The indicator takes its icon as a file, which tray hosts read whenever they like: the
  // user's cache folder holds it at a fixed place, written anew at each start. It stays there
  // at the end, as programs running at once share it; one file replaced at every start does
  // not pile up, however a program ends.
  if (auto dir = cache_icon_folder(app.context().product_name)) {
    tray->icon_dir_ = *dir;
    tray->icon_path_ = tray->icon_dir_ + "/" + setup_desc.id + ".png";
    if (!files::replace_file(tray->icon_path_, setup_desc.icon->png, 0644)) tray->icon_dir_.clear();
  }
  if (tray->icon_dir_.empty()) {
    // No cache folder to be had: a private temporary one, removed with the tray.
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("halvoro-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string message = std::string("cannot store the tray icon: ") + error->message;
      g_error_free(error);
      return fail(message);
    }
    tray->icon_dir_ = dir;
    g_free(dir);
    tray->temporary_ = true;
    tray->icon_path_ = tray->icon_dir_ + "/" + setup_desc.id + ".png";
    if (!g_file_set_contents(tray->icon_path_.c_str(), setup_desc.icon->png.data(),
                             static_cast<gssize>(setup_desc.icon->png.size()), &error)) {
      std::string message = std::string("cannot store the tray icon: ") + error->message;
      g_error_free(error);
      return fail(message);
    }
  }

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  tray->accel_group_ = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(tray->menu_), tray->accel_group_);
  for (const MenuItem& item : setup_desc.menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    if (item.accelerator) {
      auto acc = parse_accelerator(*item.accelerator);
      guint key = 0;
      GdkModifierType mods{};
      if (!acc || !gdk_accelerator(*acc, key, mods)) return fail("invalid accelerator " + *item.accelerator);
      gtk_widget_add_accelerator(widget, "activate", tray->accel_group_, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
  }
  gtk_widget_show_all(tray->menu_);

  // The icon is named in a theme folder of its own, the form every tray host reads.
  AppIndicator* indicator = app_indicator_new_with_path(
      setup_desc.id.c_str(), setup_desc.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_dir_.c_str());
  if (indicator == nullptr) return fail("cannot create the tray icon");
  tray->indicator_ = G_OBJECT(indicator);
  app_indicator_set_icon_full(indicator, setup_desc.id.c_str(), setup_desc.tooltip.c_str());
  // A StatusNotifierItem host shows the title where other trays show a tooltip.
  app_indicator_set_title(indicator, setup_desc.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->spec_ = std::move(setup_desc);
  return tray;
}

Tray::~Tray() {
  // With the session bus gone the indicator is left as it is: its end would tell the bus,
  // which can only fail (and warn); the program is ending.
  if (indicator_ != nullptr && !bus_lost_) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (accel_group_ != nullptr) g_object_unref(accel_group_);
  if (temporary_) {
    g_remove(icon_path_.c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

void Tray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr && tray->spec_.on_menu_event) tray->spec_.on_menu_event(tray->app_, MenuEvent{id});
}

}  // namespace halvoro::shell::gtk
