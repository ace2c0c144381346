#pragma once
// A connection to a D-Bus bus with a loop on a thread of its own, for the services a test
// puts on the bus (a notification daemon, a tray's watcher): their method handlers run on
// that thread, while the test calls other peers from its own.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace brimlet::testkit {

class BusPeer {
 public:
  explicit BusPeer(const std::string& address);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  bool connected() const { return connection_ != nullptr; }
  GDBusConnection* connection() const { return connection_; }
  // Runs `work` on the peer's thread and waits for it: exports and name requests made
  // there dispatch there.
  void run(const std::function<void()>& work);
  // Asks the bus for `name`; false when someone else has it.
  bool own_name(const std::string& name);

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace brimlet::testkit
