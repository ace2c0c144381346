/*
 * Builds the two scripts that carry a page's calls to the host, and reads and writes the JSON
 * texts that travel between them. A call made in page_script gets an id, passes through
 * relay_script to the message handler, and is read by parse_call or call_id. The answer is built
 * by success_reply or failure_reply with the same id, which page_script uses to settle the waiting
 * promise. The functions share no state; pending calls live in the page.
 */
#include "desktop/gtk/bridge_protocol.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "base/error.hpp"

namespace brimlet::desktop::gtk {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Schemes without a known default give -1, which matches no explicit port, so origin_of keeps
  // the port.
  return -1;
}

// The method names and the origin go into the scripts as JSON literals (with non-ASCII
// escaped), which are also valid script literals: nothing is spliced in as code.
std::string literal(const Json& value) {
  return base::dumps(value, {.ascii = true, .spaced = false});
}

// The text returns from the function around it, so both scripts place it first, before they listen
// to or define anything. An empty origin matches no page, since location.origin is never empty,
// which leaves only pages under APP_BASE_URI.
std::string origin_check(const std::string& origin) {
  return "const allowed = location.origin === " + literal(origin) +
         " || location.href.startsWith(" + literal(std::string(APP_BASE_URI)) +
         ");\n"
         "  if (!allowed || window !== window.top) return;\n";
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    const std::string s = lower(scheme);
    origin = s + "://" + lower(host);
    const int port = g_uri_get_port(parsed);
    // For https, 443 is dropped and 8443 is appended; -1 means the address names no port.
    if (port != -1 && port != default_port(s)) origin += ":" + std::to_string(port);
  }
  // scheme and host point into parsed, so the origin is copied out before this.
  g_uri_unref(parsed);
  return origin;
}

// Each call is stored in pending before its event goes out, because dispatch is synchronous and
// the relay can answer an oversized call before dispatchEvent returns. A reply removes its entry,
// so a second reply with the same id is ignored.
std::string page_script(const std::vector<std::string>& methods, const std::string& origin) {
  Json names = Json::array();
  for (const auto& m : methods)
    names.push_back(m);
  return "(() => {\n  " + origin_check(origin) + "  const methods = " + literal(names) +
         ";\n"
         R"JS(  const pending = new Map();
  let next = 1;
  window.addEventListener('brimlet:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.result);
    else waiting.reject(new Error(String(reply.error)));
  });
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = next++;
    const text = JSON.stringify({id, method, args});
    pending.set(id, {resolve, reject});
    window.dispatchEvent(new CustomEvent('brimlet:call', {detail: text}));
  });
  const api = Object.create(null);
  for (const name of methods) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, 'brimlet', {value: Object.freeze(api), enumerable: true});
  const ready = () => window.dispatchEvent(new Event('brimletready'));
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, {once: true});
  } else {
    ready();
  }
})();
)JS";
}

// The id is read before the size check so that a refusal can reach the right promise. The length
// here counts UTF-16 units while parse_call counts bytes, so non-ASCII text can pass here and
// still be refused there.
std::string relay_script(const std::string& origin) {
  return "(() => {\n  " + origin_check(origin) +
         "  const handler = window.webkit.messageHandlers[" + literal(std::string(BRIDGE_HANDLER)) +
         "];\n  const limit = " + std::to_string(MAX_CALL_BYTES) + ";\n" +
         R"JS(  if (!handler) return;
  const settle = (text) => window.dispatchEvent(new CustomEvent('brimlet:reply', {detail: text}));
  window.addEventListener('brimlet:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch (e) { return; }
    if (event.detail.length > limit) {
      settle(JSON.stringify({id, ok: false, error: 'ValueError: the call is too large'}));
      return;
    }
    handler.postMessage(event.detail).then(
      (text) => settle(String(text)),
      (error) => settle(JSON.stringify({id, ok: false, error: String(error && error.message || error)})));
  });
})();
)JS";
}

std::int64_t call_id(std::string_view text) noexcept {
  try {
    if (text.size() > MAX_CALL_BYTES) return -1;
    const Json call = base::parse_json(text, "bridge call");
    if (!call.is_object()) return -1;
    const auto it = call.find("id");
    if (it == call.end() || !it->is_number_integer()) return -1;
    const auto id = it->get<std::int64_t>();
    // Negative ids become -1 too, so callers need only test for a value below zero.
    return id >= 0 ? id : -1;
  } catch (...) {
    return -1;
  }
}

BridgeCall parse_call(std::string_view text, const std::set<std::string>& methods) {
  if (text.size() > MAX_CALL_BYTES) {
    throw ValueError("a call of " + std::to_string(text.size()) + " bytes is over the limit of " +
                     std::to_string(MAX_CALL_BYTES));
  }
  const Json call = base::parse_json(text, "bridge call");
  BridgeCall out;
  out.id = call_id(text);
  // A text that is not an object gives end() for both, and the test below stops before
  // dereferencing either.
  const auto method = call.is_object() ? call.find("method") : call.end();
  const auto args = call.is_object() ? call.find("args") : call.end();
  if (out.id < 0 || method == call.end() || !method->is_string() || args == call.end() ||
      !args->is_array()) {
    throw ValueError("not a bridge call");
  }
  out.method = method->get<std::string>();
  if (!methods.contains(out.method)) {
    // At most 80 bytes of the unknown name go into the error, which keeps the message short.
    std::string shown = out.method.substr(0, 80);
    throw ValueError("no bridge method named " + base::quote(shown));
  }
  out.args = *args;
  return out;
}

std::string success_reply(std::int64_t id, const Json& result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = result;
  return base::dumps(reply, {.spaced = false});
}

std::string failure_reply(std::int64_t id, std::string_view error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = std::string(error);
  return base::dumps(reply, {.spaced = false});
}

}  // namespace brimlet::desktop::gtk
