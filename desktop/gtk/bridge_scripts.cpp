/*
 * Builds the two halves of the bridge as script text: page code sends a call as a window event,
 * and the relay posts it to the host and dispatches the answer as a second event.
 */
#include "desktop/gtk/bridge_scripts.hpp"

#include "base/json.hpp"
#include "desktop/shell/bridge_protocol.hpp"

namespace brimlet::desktop::gtk {

namespace {

std::string literal(std::string_view text) {
  return base::quote(text, /*ascii=*/true);
}

}  // namespace

std::string page_script(const std::vector<std::string>& methods, const std::string& origin) {
  // Defines the `send` function for the shell's page script; the event name must match the one the
  // relay listens for.
  const std::string connect = "  const send = (text) => window.dispatchEvent(new CustomEvent(" +
                              literal(CALL_EVENT) + ", {detail: text}));\n";
  return shell::page_script(methods, origin, APP_BASE_URI, connect);
}

// A call over the limit never comes from the page script, which refuses it itself.
std::string relay_script(const std::string& origin) {
  // Without a handler the relay adds no listener. The id is read before posting so that a rejected
  // post still gets a failure reply the page can match to its call; text that fails to parse, or
  // parses to null, is dropped unanswered.
  return "(() => {\n" + shell::page_guard(origin, APP_BASE_URI) +
         "  const handler = window.webkit.messageHandlers[" + literal(BRIDGE_HANDLER) +
         "];\n  if (!handler) return;\n  const LIMIT = " + std::to_string(shell::MAX_CALL_BYTES) +
         ";\n  const CALL_EVENT = " + literal(CALL_EVENT) +
         ";\n  const REPLY_EVENT = " + literal(shell::REPLY_EVENT) + ";\n" +
         R"JS(  const settle = (text) => window.dispatchEvent(new CustomEvent(REPLY_EVENT, {detail: text}));
  window.addEventListener(CALL_EVENT, (event) => {
    if (typeof event.detail !== "string" || event.detail.length > LIMIT) return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch (e) { return; }
    handler.postMessage(event.detail).then(
      (text) => settle(String(text)),
      (error) => settle(JSON.stringify({id, ok: false, error: String(error && error.message || error)})));
  });
})();
)JS";
}

}  // namespace brimlet::desktop::gtk
