/*
 * Writes a bus configuration into the session's own folder and starts dbus-daemon on it, taking
 * the printed address as the ready line.
 */
#include "testkit/dbus_session.hpp"

#include <fstream>

namespace brimlet::testkit {

namespace {

// `unix:dir=` lets the daemon choose the socket's name in the folder, so clients need the printed
// address.
std::string config(const std::string& folder) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         folder + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

// The daemon prints its address as one line once it listens.
DbusSession::DbusSession() {
  if (folder_.path().empty()) return;
  const auto file = folder_.path() / "session.conf";
  // The temporary stream is closed at the end of this statement, before the daemon reads the file.
  std::ofstream(file) << config(folder_.path().string());
  // `--nofork` keeps the daemon under the pid that Daemon stops.
  daemon_.emplace(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + file.string(), "--nofork",
                               "--nopidfile", "--nosyslog", "--print-address=1"},
      1);
}

}  // namespace brimlet::testkit
