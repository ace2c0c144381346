// The GTK host's two user scripts: the shell's page script over DOM events, and the relay.

#include "desktop/gtk/bridge_scripts.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/bridge_protocol.hpp"

namespace brimlet::desktop::gtk {
namespace {

// Both scripts carry the allowed origin and the method names only as literals, and let
// through the same documents.
TEST(GtkBridgeScripts, HoldNamesAsLiteralsAndTheSameGuard) {
  const std::string page = page_script({"a\"b", "worker_log"}, "http://x\"y");
  const std::string relay = relay_script("http://x\"y");
  EXPECT_NE(page.find(R"(["a\"b","worker_log"])"), std::string::npos) << page;
  const std::string guard = shell::page_guard("http://x\"y", APP_BASE_URI);
  EXPECT_NE(guard.find(R"("http://x\"y")"), std::string::npos) << guard;
  EXPECT_NE(guard.find(R"(startsWith("brimlet-app://local/"))"), std::string::npos) << guard;
  EXPECT_NE(page.find(guard), std::string::npos) << page;
  EXPECT_NE(relay.find(guard), std::string::npos) << relay;
  EXPECT_NE(relay.find(R"(window.webkit.messageHandlers["brimlet"])"), std::string::npos);
  EXPECT_NE(page.find(R"(new CustomEvent("brimlet:call")"), std::string::npos) << page;
  EXPECT_NE(relay.find(R"(const CALL_EVENT = "brimlet:call";)"), std::string::npos) << relay;
}

}  // namespace
}  // namespace brimlet::desktop::gtk
