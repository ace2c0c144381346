#include "desktop/gtk/loop_queue.hpp"

#include <glib.h>

#include <utility>

#include "base/log.hpp"

namespace brimlet::desktop::gtk {

std::shared_ptr<LoopQueue> LoopQueue::create() {
  return std::shared_ptr<LoopQueue>(new LoopQueue);
}

void LoopQueue::post(std::function<void()> work) {
  std::function<void()> dropped;  // destroyed outside the lock
  base::MutexLock lock(mutex_);
  if (closed_) {
    dropped = std::move(work);
    return;
  }
  pending_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source drains everything waiting, so the order of posting is the order run.
  auto* self = new std::shared_ptr<LoopQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, self,
                  [](void* p) { delete static_cast<std::shared_ptr<LoopQueue>*>(p); });
}

int LoopQueue::drain(void* self) {
  (*static_cast<std::shared_ptr<LoopQueue>*>(self))->run_pending();
  return G_SOURCE_REMOVE;
}

void LoopQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    base::MutexLock lock(mutex_);
    scheduled_ = false;
    if (closed_) return;
    batch.swap(pending_);
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (...) {
      // A failing operation must not take the loop down; the others still run.
      base::log::debug_error("gtk", "a loop task failed");
    }
  }
}

void LoopQueue::close() {
  std::deque<std::function<void()>> dropped;
  base::MutexLock lock(mutex_);
  closed_ = true;
  dropped.swap(pending_);
}

}  // namespace brimlet::desktop::gtk
