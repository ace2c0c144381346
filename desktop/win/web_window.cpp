/*
 * Shows a web page in a native window and carries calls between that page and the application's
 * bridge. create() makes the window and asks the core for a web view, which arrives later in
 * _controller_made; that wires the events and leads to _navigate for the first page. Operations
 * such as load_url and show go through _post onto the window loop, where the window and web view
 * are used. A page's message enters at _message, runs on a bridge thread and returns through _post
 * to _answer. WM_NCDESTROY clears window_, after which operations still queued do nothing.
 */
#include "desktop/win/web_window.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "desktop/shell/bridge_protocol.hpp"
#include "desktop/win/bridge_script.hpp"
#include "desktop/win/host_core.hpp"
#include "desktop/win/text.hpp"
#include "desktop/win/webview_runtime.hpp"

namespace brimlet::desktop::win {

namespace {

// Scripts waiting for a page are few (progress lines); the oldest go past this.
constexpr std::size_t MAX_WAITING_SCRIPTS = 256;

void _register_class() {
  // The static makes this one attempt per process, at the first window. The result is not examined
  // here: without the class, CreateWindowExW in create() fails and is handled there.
  static const bool registered = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.style = CS_HREDRAW | CS_VREDRAW;
    // Only a stand-by procedure: create() puts _procedure in its place once window_ is set, so
    // messages sent during CreateWindowExW get the default handling.
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!type.hIcon) type.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&type) != 0;
  }();
  (void)registered;
}

// Sizes in the options are for 96 dpi: 800 at 144 dpi becomes 800 * 144 / 96 = 1200 pixels.
int _scaled(int size, UINT dpi) {
  return MulDiv(size, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

UINT _system_dpi() {
  UINT dpi = GetDpiForSystem();
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

WebWindow::WebWindow(std::weak_ptr<HostCore> core, shell::WindowOptions setup)
    : core_(std::move(core)),
      setup_(std::move(setup)),
      methods_(shell::method_names(setup_.bridge.get())) {
  // HTML text wins over an address. An empty pending_url_ is what tells _navigate to load the
  // HTML.
  if (setup_.html.empty()) pending_url_ = setup_.url;
}

WebWindow::~WebWindow() = default;

// The task owns a reference, so the object outlives the wait in the queue. window_ is tested when
// the task runs, not when it is posted, because the window may close in between.
void WebWindow::_post(std::function<void(WebWindow&)> operation) {
  auto core = core_.lock();
  if (!core) return;
  core->loop().post([self = shared_from_this(), operation = std::move(operation)] {
    if (self->window_) operation(*self);
  });
}

void WebWindow::create() {
  auto core = core_.lock();
  if (!core) return;
  _register_class();
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!setup_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  // No window exists yet to ask for its monitor's dpi, so the system's is used; WM_DPICHANGED
  // corrects the size if the window moves to a monitor with another.
  UINT dpi = _system_dpi();
  window_ = CreateWindowExW(0, WINDOW_CLASS, to_wide(setup_.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, _scaled(setup_.width, dpi), _scaled(setup_.height, dpi),
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window_) {
    alive_ = false;
    // The closed handler runs even though no window ever appeared, and as a later task rather than
    // from inside create().
    core->loop().post([self = shared_from_this()] { self->_closed(); });
    return;
  }
  // The pointer goes in before the procedure that reads it. It is a bare pointer, valid because
  // the core holds a reference from adopt() until WM_NCDESTROY calls forget().
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(_procedure));
  core->adopt(shared_from_this());
  if (!setup_.hidden) {
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }
  _start_webview();
}

void WebWindow::_start_webview() {
  auto core = core_.lock();
  // Both steps below finish later, perhaps after the window has gone, so they hold the window
  // weakly and look again before using it.
  std::weak_ptr<WebWindow> weak = shared_from_this();
  core->with_environment([weak](wv2::ICoreWebView2Environment* environment) {
    auto self = weak.lock();
    if (!self || !self->window_) return;
    environment->CreateCoreWebView2Controller(
        self->window_,
        Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                wv2::ICoreWebView2Controller*>::make([weak](HRESULT result, auto* controller) {
          if (auto self = weak.lock()) {
            self->_controller_made(result, controller);
          } else if (controller) {
            // Nobody is left to own this controller, so it is closed here.
            controller->Close();
          }
          return S_OK;
        }).get());
  });
}

void WebWindow::_controller_made(HRESULT result, wv2::ICoreWebView2Controller* controller) {
  auto core = core_.lock();
  // The window may have been destroyed while the controller was being made. WM_DESTROY has then
  // already passed and cannot close this one.
  if (!window_ || !core) {
    if (controller) controller->Close();
    return;
  }
  if (FAILED(result) || !controller) {
    // Handed to the core instead of thrown, since this runs inside a COM callback with no caller
    // of ours to catch it.
    core->fail(WebViewError("Brimlet 화면(WebView2)을 열지 못했어요 (" + hresult_text(result) +
                            "). Brimlet 를 다시 실행해 주세요."));
    return;
  }
  controller_ = ComRef<wv2::ICoreWebView2Controller>::share(controller);
  controller_->get_CoreWebView2(webview_.put());
  if (!webview_) return;
  // Any WM_SIZE until now found no controller, so the first bounds are set here.
  _fit();
  ComRef<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    ComRef<wv2::ICoreWebView2Settings2> settings2;
    // The user agent belongs to a later interface that an older runtime may lack; the query then
    // fails and the default user agent stays.
    if (SUCCEEDED(settings->QueryInterface(wv2::ICoreWebView2Settings2::iid,
                                           reinterpret_cast<void**>(settings2.put()))) &&
        settings2 && !core->options().user_agent.empty())
      settings2->put_UserAgent(to_wide(core->options().user_agent).c_str());
  }
  // The web view keeps these handlers and the window keeps the web view, so a strong reference
  // here would be a cycle that holds both.
  std::weak_ptr<WebWindow> weak = shared_from_this();
  wv2::EventRegistrationToken token{};
  webview_->add_WebMessageReceived(
      Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
              wv2::ICoreWebView2WebMessageReceivedEventArgs*>::make([weak](auto*, auto* args) {
        if (auto self = weak.lock(); self && args) self->_message(args);
        return S_OK;
      }).get(),
      &token);
  webview_->add_NavigationCompleted(
      Handler<wv2::ICoreWebView2NavigationCompletedEventHandler, wv2::ICoreWebView2*,
              wv2::ICoreWebView2NavigationCompletedEventArgs*>::make([weak](auto*, auto*) {
        auto self = weak.lock();
        if (!self || !self->webview_) return S_OK;
        // A navigation replaced by the next one completes too (cancelled).
        if (self->navigations_ > 0) --self->navigations_;
        // With two load_url calls in quick succession the count is 2; the cancelled first page
        // brings it to 1 and returns here, and the second brings it to 0 and lets the waiting
        // scripts run, oldest first.
        if (self->navigations_ > 0) return S_OK;
        while (!self->scripts_.empty()) {
          self->webview_->ExecuteScript(to_wide(self->scripts_.front()).c_str(), nullptr);
          self->scripts_.pop_front();
        }
        return S_OK;
      }).get(),
      &token);
  if (!setup_.bridge) {
    _navigate();
    return;
  }
  // The first page loads only once the bridge's script is in place for it.
  std::string script = bridge_script(setup_.bridge->methods(),
                                     shell::origin_of(setup_.bridge_origin), !setup_.html.empty());
  webview_->AddScriptToExecuteOnDocumentCreated(
      to_wide(script).c_str(),
      Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
              LPCWSTR>::make([weak](HRESULT, LPCWSTR) {
        // The result is not looked at: the page loads even when the script could not be added.
        if (auto self = weak.lock()) self->_navigate();
        return S_OK;
      }).get());
}

void WebWindow::_navigate() {
  // Before the web view exists the address simply stays in pending_url_, so of several early
  // load_url calls only the last is loaded.
  if (!webview_) return;
  navigated_ = true;
  // Counted before the request and taken off in NavigationCompleted; run_script holds scripts back
  // while it is above zero.
  ++navigations_;
  if (pending_url_) {
    showing_html_ = false;
    webview_->Navigate(to_wide(*pending_url_).c_str());
    pending_url_.reset();
  } else {
    showing_html_ = true;
    webview_->NavigateToString(to_wide(setup_.html).c_str());
  }
}

void WebWindow::_fit() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

// A call from a page of the bridge's origin (or the window's own HTML page) runs on a
// bridge thread. A call refused is answered by its id where it has one, so that the page's
// promise is settled.
void WebWindow::_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!setup_.bridge) return;
  wv2::CoString source, text;
  // Reading the text fails when the page posted something other than a string; such a message is
  // dropped without an answer.
  if (FAILED(args->get_Source(source.out())) || FAILED(args->TryGetWebMessageAsString(text.out())))
    return;
  std::string from = to_utf8(source.get());
  std::wstring_view wide(text.get());
  // A text of more UTF-16 units than the limit has more UTF-8 bytes still; the page script
  // sends none such.
  if (wide.size() > shell::MAX_CALL_BYTES) return;
  std::string message = to_utf8(wide);
  auto refuse = [&](const std::string& error) {
    if (const std::int64_t id = shell::call_id(message); id >= 0)
      _answer(shell::failure_reply(id, error), from);
  };
  // Comes before parsing, so that for a page that may not call, nothing but the call's id is read.
  if (!shell::may_call(from, setup_.bridge_origin, OWN_PAGE, showing_html_)) {
    refuse(std::string(shell::REFUSED_PAGE_ERROR));
    return;
  }
  shell::BridgeCall call;
  try {
    call = shell::parse_call(message, methods_);
  } catch (const std::exception& error) {
    refuse(describe(error));
    return;
  }
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<WebWindow> weak = shared_from_this();
  // Copied out because call is moved into the task, while the id is still needed if the task is
  // not taken.
  const std::int64_t id = call.id;
  // The task shares the bridge but holds the window weakly: a slow call keeps its bridge, yet does
  // not keep a closed window alive.
  bool taken = core->calls().submit([weak, bridge = setup_.bridge, call = std::move(call), from] {
    std::string reply;
    try {
      reply = shell::success_reply(call.id, bridge->call(call.method, call.args));
    } catch (const std::exception& error) {
      reply = shell::failure_reply(call.id, describe(error));
    }
    // Back to the loop, where the web view may be used. If the window has gone, the reply is
    // dropped.
    if (auto self = weak.lock())
      self->_post(
          [reply = std::move(reply), from](WebWindow& window) { window._answer(reply, from); });
  });
  if (!taken) _answer(shell::failure_reply(id, "RuntimeError: too many calls at once"), from);
}

// The source goes along with the reply because the window may show another page by the time a slow
// call ends.
void WebWindow::_answer(const std::string& reply, const std::string& source) {
  if (webview_)
    webview_->ExecuteScript(to_wide(shell::settle_script(reply, source)).c_str(), nullptr);
}

void WebWindow::load_url(const std::string& url) {
  _post([url](WebWindow& window) {
    window.pending_url_ = url;
    window._navigate();
  });
}

void WebWindow::run_script(const std::string& script) {
  _post([script](WebWindow& window) {
    // A count of zero alone is not enough: it is also zero before the first page has been asked
    // for, which navigated_ tells apart.
    if (window.webview_ && window.navigated_ && window.navigations_ == 0) {
      window.webview_->ExecuteScript(to_wide(script).c_str(), nullptr);
      return;
    }
    if (window.scripts_.size() >= MAX_WAITING_SCRIPTS) window.scripts_.pop_front();
    window.scripts_.push_back(script);
  });
}

void WebWindow::show() {
  _post([](WebWindow& window) {
    ShowWindow(window.window_, SW_SHOW);
    SetForegroundWindow(window.window_);
  });
}

void WebWindow::hide() {
  _post([](WebWindow& window) { ShowWindow(window.window_, SW_HIDE); });
}

void WebWindow::restore() {
  _post([](WebWindow& window) {
    // Only when minimized, because SW_RESTORE would also shrink a maximized window to its normal
    // size.
    if (IsIconic(window.window_)) ShowWindow(window.window_, SW_RESTORE);
    ShowWindow(window.window_, SW_SHOW);
    SetForegroundWindow(window.window_);
  });
}

void WebWindow::minimize() {
  _post([](WebWindow& window) { ShowWindow(window.window_, SW_MINIMIZE); });
}

// The result says whether the request was accepted, not that the window is maximized yet.
bool WebWindow::maximize() {
  if (!setup_.resizable) return false;
  _post([](WebWindow& window) { ShowWindow(window.window_, SW_MAXIMIZE); });
  return true;
}

// Full screen: the frame goes and the window covers its monitor; again, and it comes back.
void WebWindow::toggle_fullscreen() {
  _post([](WebWindow& window) {
    HWND hwnd = window.window_;
    if (!window.fullscreen_) {
      MONITORINFO monitor{};
      monitor.cbSize = sizeof monitor;
      // GetWindowPlacement requires the length to be set first. If either query fails, nothing has
      // been changed and fullscreen_ stays false.
      window.saved_placement_.length = sizeof window.saved_placement_;
      if (!GetWindowPlacement(hwnd, &window.saved_placement_) ||
          !GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor))
        return;
      window.saved_style_ = GetWindowLongPtrW(hwnd, GWL_STYLE);
      SetWindowLongPtrW(hwnd, GWL_STYLE, window.saved_style_ & ~WS_OVERLAPPEDWINDOW);
      const RECT& area = monitor.rcMonitor;
      // SWP_FRAMECHANGED makes the system apply the new style to the frame; rcMonitor, unlike the
      // work area, includes the taskbar's strip.
      SetWindowPos(hwnd, HWND_TOP, area.left, area.top, area.right - area.left,
                   area.bottom - area.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
      window.fullscreen_ = true;
    } else {
      // The style comes back before the placement, and the last call moves nothing but has the
      // frame recalculated.
      SetWindowLongPtrW(hwnd, GWL_STYLE, window.saved_style_);
      SetWindowPlacement(hwnd, &window.saved_placement_);
      SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
      window.fullscreen_ = false;
    }
  });
}

void WebWindow::destroy() {
  // alive() turns false at once, ahead of the queued task. DestroyWindow sends no WM_CLOSE, so the
  // closing handler is not asked.
  alive_ = false;
  _post([](WebWindow& window) { DestroyWindow(window.window_); });
}

void WebWindow::destroy_now() {
  alive_ = false;
  if (window_) DestroyWindow(window_);
}

void WebWindow::on_closing(std::function<bool()> handler) {
  base::MutexLock lock(handlers_mutex_);
  closing_ = std::move(handler);
}

void WebWindow::on_closed(std::function<void()> handler) {
  base::MutexLock lock(handlers_mutex_);
  closed_ = std::move(handler);
}

void WebWindow::_closed() {
  alive_ = false;
  std::function<void()> handler;
  {
    base::MutexLock lock(handlers_mutex_);
    // Taken out under the lock, so a handler runs at most once, and called outside it, so it may
    // itself set handlers.
    handler = std::exchange(closed_, nullptr);
  }
  if (handler) {
    try {
      handler();
    } catch (...) {
      base::log::debug_error("win", "a window's closed handler failed");
    }
  }
}

LRESULT WebWindow::_handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      UINT dpi = GetDpiForWindow(window_);
      if (!dpi) dpi = USER_DEFAULT_SCREEN_DPI;
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // A minimum of zero or less leaves the system's own limit.
      if (setup_.min_width > 0) limits->ptMinTrackSize.x = _scaled(setup_.min_width, dpi);
      if (setup_.min_height > 0) limits->ptMinTrackSize.y = _scaled(setup_.min_height, dpi);
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The system's suggested rectangle suits the new dpi; the resize brings WM_SIZE, and with it
      // _fit.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      _fit();
      break;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_CLOSE: {
      std::function<bool()> handler;
      {
        base::MutexLock lock(handlers_mutex_);
        // Copied so that the handler runs without the lock held.
        handler = closing_;
      }
      bool close = true;
      if (handler) {
        try {
          close = handler();
        } catch (...) {
          base::log::debug_error("win", "a window's closing handler failed");
          // A handler that throws counts as consent, so it cannot keep the window open.
          close = true;
        }
      }
      if (close) DestroyWindow(window_);
      return 0;
    }
    case WM_DESTROY:
      alive_ = false;
      // The controller is closed while its parent window still exists.
      if (controller_) controller_->Close();
      webview_.reset();
      controller_.reset();
      break;
    case WM_NCDESTROY: {
      HWND gone = window_;
      // From here _procedure no longer finds the object, and tasks from _post see a null window_.
      // The handle is kept in gone for the final default call.
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      window_ = nullptr;
      auto self = shared_from_this();  // the core's reference goes next
      _closed();
      if (auto core = core_.lock()) core->forget(this);
      return DefWindowProcW(gone, message, wparam, lparam);
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT CALLBACK WebWindow::_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<WebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->_handle(message, wparam, lparam);
}

}  // namespace brimlet::desktop::win
