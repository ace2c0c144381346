#include "desktop/win/host_core.hpp"

#include <algorithm>

#include "desktop/win/text.hpp"
#include "desktop/win/web_window.hpp"
#include "desktop/win/webview_runtime.hpp"

namespace brimlet::desktop::win {

namespace {

// A bridge call may block for minutes (a login capture): several at once, a few waiting.
constexpr std::size_t CALL_THREADS = 8;
constexpr std::size_t CALLS_WAITING = 32;
constexpr std::size_t ACTION_THREADS = 2;
constexpr std::size_t ACTIONS_WAITING = 8;

}  // namespace

HostCore::HostCore(shell::HostOptions options)
    : options_(std::move(options)),
      calls_(CALL_THREADS, CALLS_WAITING),
      actions_(ACTION_THREADS, ACTIONS_WAITING) {}

void HostCore::with_environment(std::function<void(wv2::ICoreWebView2Environment*)> use) {
  switch (state_) {
    case Environment::ready:
      use(environment_.get());
      return;
    case Environment::failed:
      return;
    case Environment::making:
      waiting_.push_back(std::move(use));
      return;
    case Environment::none:
      break;
  }
  // Queued and marked as making before the loader is called, so a handler that ran before
  // create_environment returned would still find this caller in the list.
  waiting_.push_back(std::move(use));
  state_ = Environment::making;
  try {
    static WebViewLoader* loader = new WebViewLoader();  // for the process's life
    loader->create_environment(
        options_.storage_dir,
        Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                wv2::ICoreWebView2Environment*>::make([this](HRESULT result, auto* environment) {
          _environment_made(result, environment);
          return S_OK;
        }));
  } catch (const std::exception& error) {
    state_ = Environment::failed;
    waiting_.clear();
    fail(error);
  }
}

void HostCore::_environment_made(HRESULT result, wv2::ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    state_ = Environment::failed;
    waiting_.clear();
    fail(WebViewError("Brimlet 화면(WebView2)을 열지 못했어요 (" + hresult_text(result) +
                      "). Brimlet 를 다시 실행해 주세요."));
    return;
  }
  environment_ = ComRef<wv2::ICoreWebView2Environment>::share(environment);
  // Ready before the callbacks run: one that calls with_environment again is then served at once,
  // not added to a list that is already being emptied.
  state_ = Environment::ready;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& use : waiting)
    use(environment_.get());
}

void HostCore::fail(const std::exception& error) {
  if (told_) return;
  told_ = true;
  // make_exception_ptr copies the static type, so passing the std::exception reference itself
  // would slice the error. WebViewError is tested before Error so that it keeps its own type.
  if (const auto* ours = dynamic_cast<const WebViewError*>(&error)) {
    failure_ = std::make_exception_ptr(*ours);
  } else if (const auto* other = dynamic_cast<const Error*>(&error)) {
    failure_ = std::make_exception_ptr(*other);
  } else {
    failure_ = std::make_exception_ptr(RuntimeError(error.what()));
  }
  std::string text = dynamic_cast<const Error*>(&error)
                         ? dynamic_cast<const Error*>(&error)->message()
                         : std::string(error.what());
  // A task of its own, not inside the runtime's callback; other windows' work goes on in
  // the box's own loop until the user closes it.
  loop_.post([this, text] {
    MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(options_.app_name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    // Each destroy posts a task and quit posts one behind them, so the windows go before the loop
    // ends.
    for (auto& window : windows())
      window->destroy();
    loop_.quit();
  });
}

void HostCore::adopt(std::shared_ptr<WebWindow> window) {
  windows_.push_back(std::move(window));
}

void HostCore::forget(const WebWindow* window) {
  std::erase_if(windows_, [&](const auto& held) { return held.get() == window; });
  if (windows_.empty()) loop_.quit();
}

}  // namespace brimlet::desktop::win
