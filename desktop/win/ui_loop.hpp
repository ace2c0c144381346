#pragma once
// The window loop of the thread that made it: tasks posted from any thread run on it, one
// at a time, in the order they were posted, including those posted before run() starts.

#include <windows.h>

#include <deque>
#include <functional>

#include "base/mutex.hpp"

namespace brimlet::desktop::win {

class UiLoop {
 public:
  // On the thread that will run the loop.
  UiLoop();
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  void post(std::function<void()> task);
  // Dispatches messages and tasks until quit(); tasks still waiting then are dropped.
  void run();
  // From any thread: the loop ends after the tasks posted before this call.
  void quit();
  bool on_loop_thread() const { return GetCurrentThreadId() == thread_; }

 private:
  static LRESULT CALLBACK _procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void _drain();

  DWORD thread_;
  HWND window_ = nullptr;
  base::Mutex mutex_;
  std::deque<std::function<void()>> tasks_ BRIMLET_GUARDED_BY(mutex_);
  bool wake_posted_ BRIMLET_GUARDED_BY(mutex_) = false;
};

}  // namespace brimlet::desktop::win
