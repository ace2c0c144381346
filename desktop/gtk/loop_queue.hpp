#pragma once
// Work for the GTK main loop, handed over from any thread and run on the loop in the order
// it was posted. Work posted before the loop runs waits for it; none is dropped until the
// queue is closed.

#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.hpp"

namespace brimlet::desktop::gtk {

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  static std::shared_ptr<LoopQueue> create();

  // Thread-safe. Dropped once the queue is closed.
  void post(std::function<void()> work);
  // Drops what waits and everything posted later. Call on the GTK main loop's thread.
  void close();

 private:
  LoopQueue() = default;
  static int drain(void* self);
  void run_pending();

  base::Mutex mutex_;
  std::deque<std::function<void()>> pending_ BRIMLET_GUARDED_BY(mutex_);
  bool scheduled_ BRIMLET_GUARDED_BY(mutex_) = false;
  bool closed_ BRIMLET_GUARDED_BY(mutex_) = false;
};

}  // namespace brimlet::desktop::gtk
