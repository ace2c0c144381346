#pragma once
// How the pages' `brimlet` object reaches the GTK host.
//
// Two user scripts go into the top frame of pages that may use the bridge, before their own
// scripts. One, in the page's script world, is the shell's page script (bridge_protocol.hpp)
// handing each call to the other as a CALL_EVENT carrying the call's text. The other runs
// in a script world of its own that page scripts cannot reach, and alone sees the script
// message handler; it posts the call to the host and hands the reply back as the shell's
// REPLY_EVENT. Frames of other origins embedded in a page therefore have no way to the
// host, and the host checks the page's address again when each call arrives.
//
// A page given as HTML text is loaded at APP_BASE_URI, a scheme of the host's own that
// serves nothing: its relative references load nothing, it cannot reach local files, and
// its address cannot be confused with any other page's.

#include <string>
#include <string_view>
#include <vector>

namespace brimlet::desktop::gtk {

inline constexpr std::string_view APP_SCHEME = "brimlet-app";
inline constexpr std::string_view APP_BASE_URI = "brimlet-app://local/";
// The script world of the relay and the name of its message handler.
inline constexpr std::string_view BRIDGE_WORLD = "brimlet-bridge";
inline constexpr std::string_view BRIDGE_HANDLER = "brimlet";
// The event on window whose detail is a call's text, from the page script to the relay.
inline constexpr std::string_view CALL_EVENT = "brimlet:call";

// The script defining `brimlet` and the relay script. `origin` is the one web origin
// allowed beside the page at APP_BASE_URI (may be empty).
std::string page_script(const std::vector<std::string>& methods, const std::string& origin);
std::string relay_script(const std::string& origin);

}  // namespace brimlet::desktop::gtk
