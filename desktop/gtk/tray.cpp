#include "desktop/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"

namespace brimlet::desktop::gtk {

namespace fs = std::filesystem;

struct Tray::Parts {
  fs::path folder;
  fs::path picture;
  std::string name;
  std::string tooltip;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* default_item = nullptr;
  guint watch = 0;  // the panel's watcher on the session bus
  guint check = 0;  // pending look at whether the indicator reached it
  int misses = 0;   // looks in a row that found it unconnected
  int new_indicators = 0;
};

namespace {

fs::path private_folder() {
  const char* runtime = g_get_user_runtime_dir();
  std::string pattern = (fs::path(runtime) / "brimlet-tray-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw RuntimeError("cannot make a folder for the tray picture");
  return pattern;  // mkdtemp makes it 0700
}

void write_picture(const shell::TrayOptions& setup, const fs::path& file) {
  const std::size_t size = static_cast<std::size_t>(setup.width) * setup.height * 4;
  if (setup.width <= 0 || setup.height <= 0 || setup.width > 1024 || setup.height > 1024 ||
      setup.rgba.size() != size) {
    throw ValueError("the tray picture is not width * height RGBA pixels");
  }
  GdkPixbuf* picture =
      gdk_pixbuf_new_from_data(setup.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, setup.width,
                               setup.height, setup.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr);
  g_object_unref(picture);
  if (error) g_error_free(error);
  if (!saved) throw RuntimeError("cannot write the tray picture");
}

struct ItemTarget {
  std::function<void()> action;
};

void run_action(GtkMenuItem*, gpointer data) {
  const auto& action = static_cast<ItemTarget*>(data)->action;
  if (!action) return;
  try {
    std::thread([action] {
      try {
        action();
      } catch (...) {
        base::log::debug_error("gtk", "a tray action failed");
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

void make_indicator(Tray::Parts& parts);

// The indicator asks for the session bus and watches for the panel at the same time; when
// the panel's answer comes first it drops the panel for good (a GLib critical about a
// missing connection). Whether it reached a panel that is there is looked at every 2 s, and
// a fresh indicator takes its place when three looks in a row find it unconnected: a slow
// but sound start (a loaded machine, a slow panel) is left alone.
constexpr guint CHECK_SECONDS = 2;
constexpr int MISSES_BEFORE_NEW = 3;
constexpr int MAX_NEW_INDICATORS = 5;

bool connected(AppIndicator* indicator) {
  gboolean yes = FALSE;
  g_object_get(indicator, "connected", &yes, nullptr);
  return yes;
}

gboolean check_reached(gpointer data) {
  auto& parts = *static_cast<Tray::Parts*>(data);
  if (connected(parts.indicator) || parts.new_indicators >= MAX_NEW_INDICATORS) {
    parts.check = 0;
    parts.misses = 0;
    return G_SOURCE_REMOVE;
  }
  if (++parts.misses < MISSES_BEFORE_NEW) return G_SOURCE_CONTINUE;
  parts.misses = 0;
  ++parts.new_indicators;
  // The lost answer also keeps a reference to the old indicator: disposing it is what takes
  // its objects off the bus, so that the new one can put them there.
  g_object_run_dispose(G_OBJECT(parts.indicator));
  g_object_unref(parts.indicator);
  make_indicator(parts);
  return G_SOURCE_CONTINUE;
}

void panel_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& parts = *static_cast<Tray::Parts*>(data);
  parts.new_indicators = 0;
  parts.misses = 0;
  if (parts.check == 0) parts.check = g_timeout_add_seconds(CHECK_SECONDS, check_reached, &parts);
}

void panel_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& parts = *static_cast<Tray::Parts*>(data);
  if (parts.check != 0) g_source_remove(parts.check);
  parts.check = 0;
}

void make_indicator(Tray::Parts& parts) {
  parts.indicator = app_indicator_new(parts.name.c_str(), parts.picture.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(parts.indicator, parts.tooltip.c_str());
  if (parts.default_item)
    app_indicator_set_secondary_activate_target(parts.indicator, parts.default_item);
  app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
  app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

Tray::Tray(const shell::TrayOptions& setup) : parts_(std::make_unique<Parts>()) {
  parts_->folder = private_folder();
  parts_->picture = parts_->folder / "icon.png";
  parts_->name = setup.name;
  parts_->tooltip = setup.tooltip;
  try {
    write_picture(setup, parts_->picture);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(parts_->folder, ignored);
    throw;
  }
  parts_->menu = gtk_menu_new();
  g_object_ref_sink(parts_->menu);
  for (const auto& item : setup.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(run_action), new ItemTarget{item.action},
        [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(parts_->menu), widget);
    if (item.is_default) parts_->default_item = widget;
  }
  gtk_widget_show_all(parts_->menu);
  make_indicator(*parts_);
  parts_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                   G_BUS_NAME_WATCHER_FLAGS_NONE, panel_appeared, panel_vanished,
                                   parts_.get(), nullptr);
}

Tray::~Tray() {
  if (parts_->watch != 0) g_bus_unwatch_name(parts_->watch);
  if (parts_->check != 0) g_source_remove(parts_->check);
  if (parts_->indicator) {
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
  }
  if (parts_->menu) {
    gtk_widget_destroy(parts_->menu);
    g_object_unref(parts_->menu);
  }
  std::error_code ignored;
  fs::remove_all(parts_->folder, ignored);
}

}  // namespace brimlet::desktop::gtk
