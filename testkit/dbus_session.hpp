#pragma once
// A private D-Bus session bus for a test: its own dbus-daemon listening in a fresh folder,
// with no activatable services (so nothing on the machine answers in place of what a test
// puts on the bus), ended when the object goes.

#include <optional>
#include <string>

#include "testkit/daemon.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::testkit {

class DbusSession {
 public:
  DbusSession();

  bool running() const { return daemon_ && daemon_->running(); }
  // The bus address for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return daemon_ ? daemon_->line() : none_; }

 private:
  TempDir folder_{"brimlet-bus"};
  std::optional<Daemon> daemon_;
  std::string none_;
};

}  // namespace brimlet::testkit
