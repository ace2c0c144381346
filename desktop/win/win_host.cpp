#include "desktop/win/win_host.hpp"

#include <objbase.h>

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "base/log.hpp"
#include "desktop/win/host_core.hpp"
#include "desktop/win/web_window.hpp"

namespace brimlet::desktop::win {

namespace {

// Crisp text on every monitor; the newest form the system knows.
void _be_dpi_aware() {
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
  SetProcessDPIAware();
}

class WinHost final : public shell::WindowHost {
 public:
  explicit WinHost(const shell::HostOptions& options)
      : core_(std::make_shared<HostCore>(options)) {}

  // Windows still open go first: their native windows point at objects the core holds.
  ~WinHost() override {
    if (!core_->loop().on_loop_thread()) return;
    for (auto& window : core_->windows())
      window->destroy_now();
    core_->tray.reset();
    core_->toast_icon.reset();
  }

  std::shared_ptr<shell::Window> create_window(shell::WindowOptions setup) override {
    if (setup.url.empty() == setup.html.empty())
      throw ValueError("a window shows either an address or HTML text");
    auto window = std::make_shared<WebWindow>(core_, std::move(setup));
    core_->loop().post([window] { window->create(); });
    return window;
  }

  void run() override {
    core_->loop().run();
    if (auto failure = core_->failure()) std::rethrow_exception(failure);
  }

  void quit() override { core_->loop().quit(); }

  void start_tray(shell::TrayOptions setup) override {
    std::weak_ptr<HostCore> weak = core_;
    core_->loop().post([weak, setup = std::move(setup)]() mutable {
      auto core = weak.lock();
      if (!core) return;
      core->toast_icon.reset();
      core->tray.reset();
      try {
        core->tray =
            std::make_unique<TrayIcon>(std::move(setup), [weak](std::function<void()> act) {
              if (auto core = weak.lock()) core->actions().submit(std::move(act));
            });
      } catch (const std::exception&) {
        // No tray (no picture could be made): the application goes on without it.
      }
    });
  }

  void stop_tray() override {
    std::weak_ptr<HostCore> weak = core_;
    core_->loop().post([weak] {
      if (auto core = weak.lock()) core->tray.reset();
    });
  }

  // Runs the loop until the icon made for toasts (there is no tray yet) has gone with its
  // balloon, or until `bound` ends it.
  void finish_toasts(std::chrono::milliseconds bound) override {
    if (!core_->loop().on_loop_thread()) return;
    std::weak_ptr<HostCore> weak = core_;
    core_->loop().post([weak] {
      auto core = weak.lock();
      if (!core) return;
      if (core->toast_icon) {
        core->toasts_ending = true;
      } else {
        core->loop().quit();
      }
    });
    const auto millis = static_cast<UINT>(std::max<long long>(1, bound.count()));
    const UINT_PTR timer = SetTimer(nullptr, 0, millis, &_end_loop);
    core_->loop().run();
    if (timer) KillTimer(nullptr, timer);
    core_->toasts_ending = false;
  }

  void notify(const std::string& title, const std::string& message) noexcept override {
    try {
      std::weak_ptr<HostCore> weak = core_;
      core_->loop().post([weak, title, message] {
        auto core = weak.lock();
        if (!core) return;
        if (core->tray) return core->tray->balloon(title, message);
        // No tray icon: one of the system's own, gone once its balloon has.
        shell::TrayOptions setup;
        setup.name = setup.tooltip = core->options().app_name;
        core->toast_icon.reset();
        core->toast_icon = std::make_unique<TrayIcon>(
            std::move(setup), [](std::function<void()>) {},
            [weak] {
              if (auto core = weak.lock())
                core->loop().post([weak] {
                  auto core = weak.lock();
                  if (!core) return;
                  core->toast_icon.reset();
                  if (core->toasts_ending) core->loop().quit();
                });
            });
        core->toast_icon->balloon(title, message);
      });
    } catch (...) {
      base::log::debug_error("win", "a toast was not shown");
    }
  }

 private:
  // A thread timer's procedure, called on the thread that set it (the loop's).
  static void CALLBACK _end_loop(HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(0); }

  std::shared_ptr<HostCore> core_;
};

}  // namespace

std::unique_ptr<shell::WindowHost> make_host(const shell::HostOptions& options) {
  _be_dpi_aware();
  // The web view's callbacks come on this thread's loop, which must be a COM apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return std::make_unique<WinHost>(options);
}

}  // namespace brimlet::desktop::win
