#include "desktop/win/bridge_script.hpp"

#include "desktop/shell/bridge_protocol.hpp"

namespace brimlet::desktop::win {

std::string bridge_script(const std::vector<std::string>& methods, const std::string& origin,
                          bool html_page) {
  static constexpr std::string_view CONNECT =
      R"JS(  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const send = (text) => webview.postMessage(text);
)JS";
  return shell::page_script(methods, origin, html_page ? OWN_PAGE : std::string_view(), CONNECT);
}

}  // namespace brimlet::desktop::win
