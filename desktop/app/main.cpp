// The Brimlet desktop application: a window over the service's console, the tray icon and
// the local collection worker. Brimlet.exe on Windows (Win32 + WebView2), brimlet-desktop on
// Linux (GTK + WebKitGTK).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "desktop/engine/browser_bootstrap.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/shell/app.hpp"

#ifdef _WIN32
// windows.h first: shellapi.h builds on it.
#include <windows.h>

#include <shellapi.h>

#include "base/win32.hpp"
#include "desktop/win/win_host.hpp"
#else
#include "desktop/gtk/gtk_host.hpp"
#endif

namespace {

#ifdef _WIN32
// The arguments as the user gave them (UTF-16), without the program's own name.
std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i)
    args.push_back(brimlet::base::win::to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}
constexpr auto make_host = brimlet::desktop::win::make_host;
#else
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}
constexpr auto make_host = brimlet::desktop::gtk::make_host;
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace brimlet;
  int status = 1;
  try {
    // No .env: the folder the program is started in may belong to anyone. The browsers
    // folder's default writes the environment, so it comes before any thread.
    base::settings::forbid_dumps();
    desktop::engine::browser_bootstrap::use_browsers_dir_by_default();
    // Device calls, collection and updates go the way the system's settings name (a proxy
    // on Windows), as the console in the web view does.
    base::http::set_proxy_finder(
        [](const std::string& url) { return desktop::platform::system_proxy(url); });
    status = desktop::shell::run(arguments(argc, argv), make_host);
  } catch (const std::exception& e) {
    base::log::error("", "brimlet-desktop: " + describe(e));
  }
  // The worker, updater and tray threads end with the process, without clean-up.
  std::fflush(nullptr);
  std::_Exit(status);
}
