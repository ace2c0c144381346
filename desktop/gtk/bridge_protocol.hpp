#pragma once
// How the pages' `brimlet` object talks to the host.
//
// Two user scripts go into the top frame of pages that may use the bridge, before their own
// scripts. One, in the page's script world, defines `brimlet` and hands each call to the
// other as a DOM event carrying JSON text. The other runs in a script world of its own that
// page scripts cannot reach, and alone sees the script message handler; it posts the call
// to the host and hands the reply back the same way. Frames of other origins embedded in a
// page therefore have no way to the host, and the host checks the page's address again
// when each call arrives.
//
// A page given as HTML text is loaded at APP_BASE_URI, a scheme of the host's own that
// serves nothing: its relative references load nothing, it cannot reach local files, and
// its address cannot be confused with any other page's.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::desktop::gtk {

inline constexpr std::string_view APP_SCHEME = "brimlet-app";
inline constexpr std::string_view APP_BASE_URI = "brimlet-app://local/";
inline constexpr std::string_view APP_ORIGIN = "brimlet-app://local";
// The script world of the relay and the name of its message handler.
inline constexpr std::string_view BRIDGE_WORLD = "brimlet-bridge";
inline constexpr std::string_view BRIDGE_HANDLER = "brimlet";
// The largest call text the host reads; the console's calls are a few hundred bytes.
inline constexpr std::size_t MAX_CALL_BYTES = 1 << 20;

// "scheme://host[:port]" of an absolute address, the port left out when it is the
// scheme's default; empty when the text has no host.
std::string origin_of(std::string_view uri);

// The script defining `brimlet` and the relay script. `origin` is the one web origin
// allowed beside APP_ORIGIN (may be empty).
std::string page_script(const std::vector<std::string>& methods, const std::string& origin);
std::string relay_script(const std::string& origin);

struct BridgeCall {
  std::int64_t id = 0;
  std::string method;
  Json args = Json::array();
};

// Reads the call id alone, so that a call refused for its content is still answered.
// -1 when the text carries none.
std::int64_t call_id(std::string_view text) noexcept;
// Reads a call; ValueError when it is too large, not a call, or names no known method.
BridgeCall parse_call(std::string_view text, const std::set<std::string>& methods);

// The texts the relay hands back to the page.
std::string success_reply(std::int64_t id, const Json& result);
std::string failure_reply(std::int64_t id, std::string_view error);

}  // namespace brimlet::desktop::gtk
