#pragma once
// What a desktop program sees of a person's session, made private for a test: an X display
// (Xvfb), a session bus of its own and a runtime folder, put in DISPLAY,
// DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for the scope. GTK reads these once per
// process, so a test program makes one session for all its tests (a global environment).

#include <memory>
#include <optional>
#include <string>

#include "testkit/dbus_session.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::testkit {

class DesktopSession {
 public:
  DesktopSession() {
    if (!x_.running() || !bus_.running() || runtime_.path().empty()) return;
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", x_.display()));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("GDK_BACKEND", "x11"));
    // No accessibility bus on the private session.
    env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& display() const { return x_.display(); }
  const std::string& bus_address() const { return bus_.address(); }
  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }

 private:
  Xvfb x_;
  DbusSession bus_;
  TempDir runtime_{"brimlet-runtime"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  bool ready_ = false;
};

}  // namespace brimlet::testkit
