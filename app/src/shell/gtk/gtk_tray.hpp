// The tray icon of the GTK backend: an Ayatana AppIndicator (StatusNotifierItem) whose
// GtkMenu is exported over D-Bus as com.canonical.dbusmenu.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace halvoro::shell::gtk {

// A decoded PNG, or null when the bytes are not an image.
GdkPixbuf* pixbuf_from_png(std::string_view png);

class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(App& app, TrayIcon setup_desc);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The session bus is gone: the tray's end sends nothing over it.
  void bus_lost() { bus_lost_ = true; }

 private:
  explicit Tray(App& app) : app_(app) {}
  static void on_activate(GtkMenuItem* item, gpointer data);

  App& app_;
  TrayIcon spec_;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  GObject* indicator_ = nullptr;
  std::string icon_dir_;  // the indicator's icon theme path, holding <id>.png
  std::string icon_path_;
  bool bus_lost_ = false;
  bool temporary_ = false;  // icon_dir_ is a temporary folder of this tray's, removed with it
};

}  // namespace halvoro::shell::gtk
