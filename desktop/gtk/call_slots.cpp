#include "desktop/gtk/call_slots.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace brimlet::desktop::gtk {

std::shared_ptr<CallSlots> CallSlots::create(std::size_t limit) {
  std::shared_ptr<CallSlots> slots(new CallSlots(limit));
  // Weak, because an object owning itself would never be freed.
  slots->self_ = slots;
  return slots;
}

bool CallSlots::try_start(std::function<void()> work) {
  {
    base::MutexLock lock(mutex_);
    if (running_ >= limit_) return false;
    ++running_;
  }
  // The thread keeps the slots alive: a call may outlast the host that started it.
  auto self = self_.lock();
  try {
    std::thread([self, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // A call answers the page itself; what escapes it has no one to go to.
        base::log::debug_error("gtk", "a call failed");
      }
      self->release();
    }).detach();
  } catch (const std::system_error&) {
    release();
    return false;
  }
  return true;
}

std::size_t CallSlots::running() const {
  base::MutexLock lock(mutex_);
  return running_;
}

void CallSlots::release() {
  base::MutexLock lock(mutex_);
  --running_;
}

}  // namespace brimlet::desktop::gtk
