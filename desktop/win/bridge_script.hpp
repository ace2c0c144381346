#pragma once
// How a WebView2 page reaches the host: the document script is the shell's page script
// (bridge_protocol.hpp) posting each call's text through chrome.webview; the host hands each
// reply back with the shell's settle script, run in the page.

#include <string>
#include <string_view>
#include <vector>

namespace brimlet::desktop::win {

// Where WebView2 shows a page given as HTML text.
inline constexpr std::string_view OWN_PAGE = "about:blank";

// The document-creation script: defines `brimlet` with `methods` in a top-level document
// whose origin is `origin`, or in the window's own HTML page (OWN_PAGE) when `html_page`;
// elsewhere it does nothing.
std::string bridge_script(const std::vector<std::string>& methods, const std::string& origin,
                          bool html_page);

}  // namespace brimlet::desktop::win
