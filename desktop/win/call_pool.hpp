#pragma once
// Threads for work that must stay off the window loop and may block for minutes (bridge
// calls, tray actions): at most `threads` run at once, at most `waiting` more wait their
// turn. The threads end with the process, so a call still blocked then holds nothing up.

#include <cstddef>
#include <functional>
#include <memory>

namespace brimlet::desktop::win {

class CallPool {
 public:
  CallPool(std::size_t threads, std::size_t waiting);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False (and the task dropped) when every thread is busy and the waiting line is full.
  bool submit(std::function<void()> task);

 private:
  struct State;
  static void _work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace brimlet::desktop::win
