#pragma once
// The tray side of StatusNotifierItem for tests: registers org.kde.StatusNotifierWatcher on
// a bus (the test's private session), so that a tray icon (an app indicator) exports itself
// there, and then reads and drives the icon as a panel would: its properties, its menu
// (com.canonical.dbusmenu) and the activation of the icon itself.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/bus_peer.hpp"

namespace brimlet::testkit {

struct TrayMenuItem {
  int id = 0;
  std::string label;
};

class TrayHost {
 public:
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool serving() const { return serving_; }
  // Waits until an icon has registered.
  bool wait_for_item(std::chrono::milliseconds timeout);
  // A text property of the icon ("Id", "Title", "IconName", "Status"); empty when the
  // icon cannot be reached.
  std::string property(const std::string& name);
  // The icon's menu items at the top level, in order.
  std::vector<TrayMenuItem> menu();
  // Clicks the item with this label; false when there is none.
  bool click(const std::string& label);
  // Activates the icon itself the way a panel does for its secondary action.
  bool activate();

 private:
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path,
                               const char* interface, const char* name, GError** error,
                               gpointer self);
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type);
  std::string item_service() const;
  std::string item_path() const;

  mutable std::mutex mutex_;
  std::condition_variable registered_;
  std::string service_;
  std::string path_;
  guint registration_ = 0;
  bool serving_ = false;
  std::unique_ptr<BusPeer> peer_;
};

}  // namespace brimlet::testkit
