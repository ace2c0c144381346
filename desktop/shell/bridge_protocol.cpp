#include "desktop/shell/bridge_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/error.hpp"
#include "base/text.hpp"
#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::shell {

namespace {

// Texts go into scripts as JSON literals with non-ASCII escaped: valid script literals that
// hold no line terminator, so nothing is spliced in as code.
std::string literal(const Json& value) {
  return base::dumps(value, {.ascii = true, .spaced = false});
}
std::string text_literal(std::string_view text) {
  return base::quote(text, /*ascii=*/true);
}

bool scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// The port text of an authority ("" when none); nullopt when it is not a port.
std::optional<int> port_number(std::string_view text) {
  if (text.empty()) return -1;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

// The deepest nesting of lists and objects in a text, strings skipped; stops counting once
// past `limit`.
int nesting(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A call id: an integer from 0 to the largest int64.
std::int64_t id_value(const Json& value) {
  if (!value.is_number_unsigned()) return -1;
  const auto id = value.get<std::uint64_t>();
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(id);
}

// Reads the top-level "id" member of a text without building any value, so that a call
// nested however deep still shows its id. The last "id" counts, as in parse_json.
class IdReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json()); }
  bool boolean(bool) { return value(Json()); }
  bool number_integer(number_integer_t) { return value(Json()); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t, const string_t&) { return value(Json()); }
  bool string(string_t&) { return value(Json()); }
  bool binary(binary_t&) { return value(Json()); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

  std::int64_t id() const { return id_; }

 private:
  bool value(const Json& v) {
    if (at_id_) id_ = id_value(v);
    at_id_ = false;
    return true;
  }
  bool open() {
    if (at_id_) id_ = -1;
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool at_id_ = false;
  std::int64_t id_ = -1;
};

}  // namespace

std::string origin_of(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = address.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!scheme_char(scheme[i], i == 0)) return {};
  }
  const std::string_view rest = address.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@\\ \t\r\n") != std::string_view::npos) return {};
  // A bracketed IPv6 address holds colons of its own.
  const std::size_t host_end =
      authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  if (host_end == 0) return {};
  const std::string_view host = authority.substr(0, host_end);
  std::string_view port_text;
  if (host_end < authority.size()) {
    if (authority[host_end] != ':') return {};
    port_text = authority.substr(host_end + 1);
  }
  const auto port = port_number(port_text);
  if (host.empty() || !port) return {};
  const std::string lowered = base::ascii_lower(scheme);
  std::string origin = lowered + "://" + base::ascii_lower(host);
  if (*port != -1 && *port != default_port(lowered)) origin += ":" + std::to_string(*port);
  return origin;
}

bool is_own_page(std::string_view address, std::string_view own_page) {
  return !own_page.empty() && address.starts_with(own_page);
}

bool may_call(std::string_view address, std::string_view bridge_origin, std::string_view own_page,
              bool own_page_shown) {
  if (is_own_page(address, own_page)) return own_page_shown;
  const std::string allowed = origin_of(bridge_origin);
  return !allowed.empty() && origin_of(address) == allowed;
}

std::string page_guard(const std::string& origin, std::string_view own_page) {
  std::string allowed;
  if (!origin.empty()) allowed = "location.origin === " + text_literal(origin);
  if (!own_page.empty()) {
    if (!allowed.empty()) allowed += " ||\n      ";
    allowed += "location.href.startsWith(" + text_literal(own_page) + ")";
  }
  if (allowed.empty()) allowed = "false";
  return "  if (window.top !== window) return;\n  if (!(" + allowed + ")) return;\n";
}

std::string page_script(const std::vector<std::string>& methods, const std::string& origin,
                        std::string_view own_page, std::string_view connect) {
  Json names = Json::array();
  for (const auto& m : methods)
    names.push_back(m);
  std::string script =
      "(() => {\n" + page_guard(origin, own_page) +
      "  if (Object.prototype.hasOwnProperty.call(window, \"brimlet\")) return;\n" +
      "  const METHODS = " + literal(names) +
      ";\n  const LIMIT = " + std::to_string(MAX_CALL_BYTES) +
      ";\n  const REPLY_EVENT = " + text_literal(REPLY_EVENT) + ";\n";
  script += connect;
  script += R"JS(
  const pending = new Map();
  let next = 0;
  window.addEventListener(REPLY_EVENT, (event) => {
    if (typeof event.detail !== "string") return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.result);
    else waiting.reject(new Error(String(reply.error)));
  });
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = ++next;
    const text = JSON.stringify({id, method, args});
    if (new TextEncoder().encode(text).length > LIMIT) {
      reject(new Error("ValueError: the call is too large"));
      return;
    }
    pending.set(id, {resolve, reject});
    send(text);
  });
  const api = Object.create(null);
  for (const name of METHODS) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "brimlet", {value: Object.freeze(api), enumerable: true});
  const ready = () => window.dispatchEvent(new Event("brimletready"));
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, {once: true});
  } else {
    ready();
  }
})();
)JS";
  return script;
}

std::set<std::string> method_names(const Bridge* bridge) {
  if (!bridge) return {};
  const auto names = bridge->methods();
  return {names.begin(), names.end()};
}

BridgeCall parse_call(std::string_view text, const std::set<std::string>& methods) {
  if (text.size() > MAX_CALL_BYTES) {
    throw ValueError("a call of " + std::to_string(text.size()) + " bytes is over the limit of " +
                     std::to_string(MAX_CALL_BYTES));
  }
  if (nesting(text, MAX_CALL_DEPTH) > MAX_CALL_DEPTH) {
    throw ValueError("a call nested deeper than " + std::to_string(MAX_CALL_DEPTH) + " levels");
  }
  const Json call = base::parse_json(text, "bridge call");
  const auto id = call.is_object() ? call.find("id") : call.end();
  const auto method = call.is_object() ? call.find("method") : call.end();
  const auto args = call.is_object() ? call.find("args") : call.end();
  if (id == call.end() || id_value(*id) < 0 || method == call.end() || !method->is_string() ||
      args == call.end() || !args->is_array()) {
    throw ValueError("not a bridge call");
  }
  BridgeCall out{id_value(*id), method->get<std::string>(), *args};
  if (!methods.contains(out.method)) {
    throw ValueError("no bridge method named " + base::quote(out.method.substr(0, 80)));
  }
  return out;
}

std::int64_t call_id(std::string_view text) noexcept {
  try {
    if (text.size() > MAX_CALL_BYTES || text.find('\0') != std::string_view::npos) return -1;
    IdReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return -1;
    return reader.id();
  } catch (...) {
    return -1;
  }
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

std::string settle_script(std::string_view reply, std::string_view address) {
  const std::string origin = origin_of(address);
  const std::string here = origin.empty() ? "location.href === " + text_literal(address)
                                          : "location.origin === " + text_literal(origin);
  return "(() => { if (window.top === window && " + here +
         ") window.dispatchEvent(new CustomEvent(" + text_literal(REPLY_EVENT) +
         ", {detail: " + text_literal(reply) + "})); })();";
}

}  // namespace brimlet::desktop::shell
