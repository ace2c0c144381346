#pragma once
// Bounds how many bridge calls run at once. Each call runs on a thread of its own, off the
// GTK main loop, because a method may block for minutes; a call beyond the bound is refused
// at once instead of queueing behind calls that may never end soon.

#include <cstddef>
#include <functional>
#include <memory>

#include "base/mutex.hpp"

namespace brimlet::desktop::gtk {

class CallSlots {
 public:
  static constexpr std::size_t MAX_RUNNING = 8;

  static std::shared_ptr<CallSlots> create(std::size_t limit = MAX_RUNNING);

  // Starts `work` on a new thread when a slot is free; false (and nothing runs) otherwise.
  bool try_start(std::function<void()> work);
  std::size_t running() const;
  std::size_t limit() const { return limit_; }

 private:
  explicit CallSlots(std::size_t limit) : limit_(limit) {}
  void release() BRIMLET_EXCLUDES(mutex_);

  const std::size_t limit_;
  mutable base::Mutex mutex_;
  std::size_t running_ BRIMLET_GUARDED_BY(mutex_) = 0;
  std::weak_ptr<CallSlots> self_;
};

}  // namespace brimlet::desktop::gtk
