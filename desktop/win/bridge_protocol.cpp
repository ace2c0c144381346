/*
 * Builds the scripts that the host runs in a page and checks what the page sends back.
 * bridge_script() numbers each call and posts it as text, parse_call() turns that text into a
 * BridgeCall, and settle_script() answers under the same id. source_allowed() decides by the
 * sender's address, using the same origin_of() form that settle_script() puts in its guard.
 */
#include "desktop/win/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>

namespace brimlet::desktop::win {

namespace {

constexpr std::string_view kHtmlPage = "about:blank";

// Invalid UTF-8 is replaced instead of making dump() throw, so a result with broken text still
// settles its call.
std::string _literal(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The deepest nesting of arrays and objects, strings skipped; stops early past `limit`.
int _depth(std::string_view text, int limit) {
  // Brackets inside strings do not count: [{"a": "[["}] has depth 2. An escaped quote does not end
  // a string, hence the escaped flag.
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
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // At a limit of 32 the scan ends at the 33rd open bracket, and the returned 33 tells the
      // caller that the limit was passed.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string _lower(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::string bridge_script(const std::vector<std::string>& methods, const std::string& origin,
                          bool html_page) {
  // Starts as an array so that no methods gives [], which the script can loop over, and not null,
  // which it cannot.
  Json names = Json::array();
  for (const std::string& method : methods)
    names.push_back(method);
  std::string script = "(() => {\n  const METHODS = " + _literal(names) +
                       ";\n  const ORIGIN = " + _literal(origin) +
                       ";\n  const HTML_PAGE = " + (html_page ? "true" : "false") + ";\n";
  // The origin is compared as given, so it must already have the form of location.origin, without
  // a default port. Each promise waits in pending under its id until __brimletSettle removes it,
  // so a second answer to the same id does nothing. While the document is loading, the ready event
  // is held until DOMContentLoaded, when listeners added by the page's ordinary scripts are in
  // place.
  script += R"JS(  if (window.top !== window || !window.chrome || !window.chrome.webview) return;
  const here = location.origin === ORIGIN && ORIGIN !== "" ||
      HTML_PAGE && location.href === "about:blank";
  if (!here || Object.prototype.hasOwnProperty.call(window, "brimlet")) return;
  const webview = window.chrome.webview;
  const pending = new Map();
  let next = 0;
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, {resolve, reject});
    webview.postMessage(JSON.stringify({id, method, args}));
  });
  const api = {};
  for (const name of METHODS) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "brimlet", {value: Object.freeze(api), enumerable: true});
  Object.defineProperty(window, "__brimletSettle", {value: (id, ok, value) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) entry.resolve(value); else entry.reject(new Error(value));
  }});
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

std::optional<BridgeCall> parse_call(std::string_view text) {
  // The cheap length test comes first, and both limits are applied before the parser sees the
  // text.
  if (text.size() > kMaxCallBytes || _depth(text, kMaxCallDepth) > kMaxCallDepth)
    return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  auto method = message.find("method");
  auto args = message.find("args");
  if (id == message.end() || !id->is_number_integer() || method == message.end() ||
      !method->is_string() || args == message.end() || !args->is_array())
    return std::nullopt;
  return BridgeCall{id->get<std::int64_t>(), method->get<std::string>(), std::move(*args)};
}

std::string origin_of(std::string_view url) {
  std::string lower = _lower(url);
  std::string_view scheme;
  if (lower.starts_with("http://")) scheme = "http";
  if (lower.starts_with("https://")) scheme = "https";
  if (scheme.empty()) return {};
  std::string_view rest = std::string_view(lower).substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority.empty()) return {};
  std::string host(authority);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  return std::string(scheme) + "://" + host;
}

bool source_allowed(std::string_view source, const std::string& bridge_origin, bool showing_html) {
  if (showing_html && source == kHtmlPage) return true;
  // The empty test is needed because a source that is not http(s) also has an empty origin and
  // would otherwise match.
  return !bridge_origin.empty() && origin_of(source) == origin_of(bridge_origin);
}

std::string settle_script(std::int64_t id, bool ok, const Json& value, std::string_view source) {
  // The test runs inside the page, since another document may have loaded between the call and its
  // answer.
  std::string guard = source == kHtmlPage ? "location.href === \"about:blank\""
                                          : "location.origin === " + _literal(origin_of(source));
  return "(() => { if (" + guard + " && typeof window.__brimletSettle === \"function\") " +
         "window.__brimletSettle(" + std::to_string(id) + ", " + (ok ? "true" : "false") + ", " +
         _literal(value) + "); })();";
}

}  // namespace brimlet::desktop::win
