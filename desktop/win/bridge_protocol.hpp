#pragma once
// How pages and the host talk: the script that gives a page its `brimlet` object, the call
// messages it posts ({"id", "method", "args"} as JSON text), and the script that settles a
// call's promise. Results travel as JSON literals, never as text spliced into script.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::desktop::win {

inline constexpr std::size_t kMaxCallBytes = 256 * 1024;
inline constexpr int kMaxCallDepth = 32;

struct BridgeCall {
  std::int64_t id = 0;
  std::string method;
  Json args;  // an array
};

// The document-creation script: defines `brimlet` with `methods` in a top-level document
// whose origin is `origin`, or in the window's own HTML page (about:blank) when
// `html_page`; elsewhere it does nothing.
std::string bridge_script(const std::vector<std::string>& methods, const std::string& origin,
                          bool html_page);

// A call message, or nullopt for anything else (too long, too deep, not JSON, a missing or
// mistyped member).
std::optional<BridgeCall> parse_call(std::string_view text);

// "scheme://host[:port]" of an http(s) address in lower case (default ports dropped);
// empty for anything else.
std::string origin_of(std::string_view url);

// Whether a message from the document at `source` may reach the bridge: a page of
// `bridge_origin`, or the window's own HTML page while it is shown.
bool source_allowed(std::string_view source, const std::string& bridge_origin, bool showing_html);

// Script settling call `id` in the document at `source`: resolved with `value` when `ok`,
// else rejected with an Error whose message is value's text. A document that is no longer
// the one that called (another page has loaded since) is left alone.
std::string settle_script(std::int64_t id, bool ok, const Json& value, std::string_view source);

}  // namespace brimlet::desktop::win
