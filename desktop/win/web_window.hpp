#pragma once
// One application window: a Win32 window of our own class holding a WebView2 controller.
// Every operation is carried out on the window loop, in the order made.

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/mutex.hpp"
#include "desktop/shell/window_host.hpp"
#include "desktop/win/com.hpp"
#include "desktop/win/webview2.hpp"

namespace brimlet::desktop::win {

class HostCore;

inline constexpr wchar_t WINDOW_CLASS[] = L"BrimletWindow";

class WebWindow : public shell::Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(std::weak_ptr<HostCore> core, shell::WindowOptions setup);
  ~WebWindow() override;

  // On the window loop (UiLoop): makes the native window and starts its web view.
  void create();
  // On the window loop: the native window goes now (the host itself is going).
  void destroy_now();

  void load_url(const std::string& url) override;
  void run_script(const std::string& script) override;
  void show() override;
  void hide() override;
  void restore() override;
  void minimize() override;
  bool maximize() override;
  void toggle_fullscreen() override;
  void destroy() override;
  bool alive() const override { return alive_; }
  void on_closing(std::function<bool()> handler) override;
  void on_closed(std::function<void()> handler) override;

 private:
  static LRESULT CALLBACK _procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);
  void _post(std::function<void(WebWindow&)> operation);
  void _start_webview();
  void _controller_made(HRESULT result, wv2::ICoreWebView2Controller* controller);
  void _navigate();
  void _fit();
  void _message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  // On the loop: hands `reply` to the page at `source`.
  void _answer(const std::string& reply, const std::string& source);
  void _closed();

  std::weak_ptr<HostCore> core_;
  shell::WindowOptions setup_;
  const std::set<std::string> methods_;  // the bridge's
  std::atomic<bool> alive_{true};
  base::Mutex handlers_mutex_;
  std::function<bool()> closing_ BRIMLET_GUARDED_BY(handlers_mutex_);
  std::function<void()> closed_ BRIMLET_GUARDED_BY(handlers_mutex_);

  // The window loop's own.
  HWND window_ = nullptr;
  ComRef<wv2::ICoreWebView2Controller> controller_;
  ComRef<wv2::ICoreWebView2> webview_;
  std::optional<std::string> pending_url_;  // waiting for the web view
  bool navigated_ = false;                  // the first page has been asked for
  int navigations_ = 0;  // ours not completed yet: scripts wait until none is left
  bool showing_html_ = false;
  std::deque<std::string> scripts_;  // waiting for the page
  bool fullscreen_ = false;
  LONG_PTR saved_style_ = 0;
  WINDOWPLACEMENT saved_placement_{};
};

}  // namespace brimlet::desktop::win
