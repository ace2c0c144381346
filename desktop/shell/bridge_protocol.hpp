#pragma once
// The console bridge's message protocol, the same under every window host: which pages may
// call, the calls a page sends, the replies it gets and the page-side script that turns
// them into the `brimlet` object's promises (window_host.hpp). A host adds only how a
// call's text reaches it and how a reply's text gets back into the page.
//
// A page sends each call as the JSON text {"id": n, "method": "name", "args": [...]}, and
// gets back {"id": n, "ok": true, "result": value} or {"id": n, "ok": false, "error":
// "Kind: message"} as the detail of a REPLY_EVENT on window. Values travel as JSON inside
// script literals, never as text spliced into script. Nothing here touches a window system.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::desktop::shell {

// The largest call text a host reads, in UTF-8 bytes. The console's calls are a few hundred
// bytes (a method name, a device key, an address); 64 KiB leaves two orders of magnitude
// above that while bounding what a page makes the host read and copy per call. The page
// script refuses a larger call itself, so that its promise is settled.
inline constexpr std::size_t MAX_CALL_BYTES = 64 * 1024;
// The deepest nesting of lists and objects in a call, the call object itself counted. Calls
// are two levels deep with texts and numbers as arguments; 32 leaves room for object
// arguments while keeping the recursion of copying and writing them shallow.
inline constexpr int MAX_CALL_DEPTH = 32;
// The event on window whose detail is a reply's text.
inline constexpr std::string_view REPLY_EVENT = "brimlet:reply";

// "scheme://host[:port]" of an absolute address, scheme and host in lower case, the port
// left out when it is the scheme's default (http 80, https 443). Empty when the text has no
// "scheme://host" form or its authority is not a plain host and port (user info, a
// malformed port): such an address has no origin that may call.
std::string origin_of(std::string_view address);

// Whether `address` is the host's own page, loaded at `own_page` (the address a page given
// as HTML text gets): that address, or one that begins with it. Nothing when own_page is
// empty.
bool is_own_page(std::string_view address, std::string_view own_page);

// The origin rule: whether the page at `address` may call. The host's own page (see
// is_own_page) may while the host shows it (`own_page_shown`); any other page when it is
// of bridge_origin's origin, which must have one.
bool may_call(std::string_view address, std::string_view bridge_origin, std::string_view own_page,
              bool own_page_shown);

// Script statements that end the enclosing function unless it runs in the top frame of a
// document of `origin` (may be empty) or of the host's own page at `own_page` (empty for
// none): the page-side half of the origin rule, which the host checks again per call.
std::string page_guard(const std::string& origin, std::string_view own_page);

// The page-side script defining `brimlet` with `methods` in the documents page_guard lets
// through; elsewhere it does nothing. `connect` is the host's script text, run once the page
// is known to get the bridge: it defines `send(text)`, which hands a call's text to the host,
// and may `return` when the host cannot be reached from this page. Replies come back as
// REPLY_EVENT events; a call too large to send is refused in the page.
std::string page_script(const std::vector<std::string>& methods, const std::string& origin,
                        std::string_view own_page, std::string_view connect);

class Bridge;

// The method names of `bridge` (window_host.hpp) as parse_call takes them; none for null.
std::set<std::string> method_names(const Bridge* bridge);

struct BridgeCall {
  std::int64_t id = 0;
  std::string method;
  Json args = Json::array();
};

// Reads a call; ValueError when the text is too large, nests too deep, is not JSON, is not
// a call (a non-negative integer id, a text method, a list of arguments) or names no
// method in `methods`. The error is answered with call_id's id.
BridgeCall parse_call(std::string_view text, const std::set<std::string>& methods);
// The id of a call text alone, read even where parse_call refuses the rest, so that the
// refusal can be answered; -1 when the text is too large, not JSON, or carries no id.
std::int64_t call_id(std::string_view text) noexcept;

// The reply texts.
std::string success_reply(std::int64_t id, const Json& result);
std::string failure_reply(std::int64_t id, std::string_view error);
// The error of a call from a page that may not call.
inline constexpr std::string_view REFUSED_PAGE_ERROR =
    "PermissionError: this page may not use the application";

// A script that hands `reply` to the page-side script of the document at `address`: it
// dispatches REPLY_EVENT in the top document when that is still of address's origin (at
// the address itself, for one without an origin), and does nothing in any other document.
std::string settle_script(std::string_view reply, std::string_view address);

}  // namespace brimlet::desktop::shell
