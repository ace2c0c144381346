#include "desktop/win/ui_loop.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

namespace brimlet::desktop::win {

namespace {

constexpr UINT WAKE_MESSAGE = WM_APP + 7;
constexpr wchar_t LOOP_CLASS[] = L"BrimletUiLoop";

}  // namespace

UiLoop::UiLoop() : thread_(GetCurrentThreadId()) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = _procedure;
  type.hInstance = instance;
  type.lpszClassName = LOOP_CLASS;
  RegisterClassExW(&type);  // fails harmlessly when a second loop registers it again
  // A message-only window: never shown, but its thread's queue carries our wake-ups.
  window_ =
      CreateWindowExW(0, LOOP_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!window_)
    throw RuntimeError("cannot create the window loop (error " + std::to_string(GetLastError()) +
                       ")");
}

UiLoop::~UiLoop() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void UiLoop::post(std::function<void()> task) {
  base::MutexLock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!wake_posted_) wake_posted_ = PostMessageW(window_, WAKE_MESSAGE, 0, 0) != 0;
}

void UiLoop::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void UiLoop::quit() {
  post([] { PostQuitMessage(0); });
}

// One task at a time, taken under the lock and run outside it, so that a task may post
// more, and a nested loop (a menu, a message box) inside a task keeps the rest moving.
void UiLoop::_drain() {
  {
    base::MutexLock lock(mutex_);
    wake_posted_ = false;
  }
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that escapes must not end the loop.
      base::log::debug_error("win", "a loop task failed");
    }
  }
}

LRESULT CALLBACK UiLoop::_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* loop = reinterpret_cast<UiLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WAKE_MESSAGE && loop) {
    loop->_drain();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace brimlet::desktop::win
