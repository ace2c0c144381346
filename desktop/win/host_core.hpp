#pragma once
// What the host's windows share: the window loop, the threads for bridge calls and tray
// actions, the one WebView2 environment, and the list of open windows.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/shell/window_host.hpp"
#include "desktop/win/call_pool.hpp"
#include "desktop/win/com.hpp"
#include "desktop/win/tray_icon.hpp"
#include "desktop/win/ui_loop.hpp"
#include "desktop/win/webview2.hpp"

namespace brimlet::desktop::win {

class WebWindow;

class HostCore {
 public:
  explicit HostCore(shell::HostOptions options);

  const shell::HostOptions& options() const { return options_; }
  UiLoop& loop() { return loop_; }
  CallPool& calls() { return calls_; }
  CallPool& actions() { return actions_; }

  // On the window loop (UiLoop): `use` gets the environment once it exists; never when it
  // cannot be made.
  void with_environment(std::function<void(wv2::ICoreWebView2Environment*)> use);
  // On the window loop: the user is told in a message box (once), then every window goes and
  // the loop ends with this error.
  void fail(const std::exception& error);
  std::exception_ptr failure() const { return failure_; }

  // Windows on the window loop; it ends when the last has gone.
  void adopt(std::shared_ptr<WebWindow> window);
  void forget(const WebWindow* window);
  std::vector<std::shared_ptr<WebWindow>> windows() const { return windows_; }

  std::unique_ptr<TrayIcon> tray;
  std::unique_ptr<TrayIcon> toast_icon;  // balloons while there is no tray icon
  bool toasts_ending = false;            // the loop ends once toast_icon has gone

 private:
  enum class Environment { none, making, ready, failed };
  void _environment_made(HRESULT result, wv2::ICoreWebView2Environment* environment);

  shell::HostOptions options_;
  UiLoop loop_;
  CallPool calls_;
  CallPool actions_;
  Environment state_ = Environment::none;
  ComRef<wv2::ICoreWebView2Environment> environment_;
  std::vector<std::function<void(wv2::ICoreWebView2Environment*)>> waiting_;
  std::exception_ptr failure_;
  bool told_ = false;
  std::vector<std::shared_ptr<WebWindow>> windows_;
};

}  // namespace brimlet::desktop::win
