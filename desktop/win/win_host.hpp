#pragma once
// The Windows window host: Win32 windows showing WebView2 pages, a notification-area icon
// with its menu, and balloons as toasts. Made on the main thread, which later runs the loop.
// When no WebView2 runtime can be used, the loop shows the user why in a message box and
// run() then throws a WebViewError (desktop/win/webview_runtime.hpp) with the same text.

#include <memory>

#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::win {

std::unique_ptr<shell::WindowHost> make_host(const shell::HostOptions& options);

}  // namespace brimlet::desktop::win
