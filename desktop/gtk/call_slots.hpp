#pragma once
// Bounds how many bridge calls run at once. Each call runs on a thread of its own, off the
// window loop, because a method may block for minutes; a call beyond the bound is refused
// at once instead of queueing behind calls that may never end soon.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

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
  void release();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::weak_ptr<CallSlots> self_;
};

}  // namespace brimlet::desktop::gtk
