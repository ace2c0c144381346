#include "desktop/win/call_pool.hpp"

#include <deque>
#include <thread>

#include "base/log.hpp"
#include "base/mutex.hpp"

namespace brimlet::desktop::win {

struct CallPool::State {
  std::size_t threads_limit;
  std::size_t waiting_limit;
  base::Mutex mutex;
  base::CondVar wake;
  std::deque<std::function<void()>> tasks BRIMLET_GUARDED_BY(mutex);
  std::size_t threads BRIMLET_GUARDED_BY(mutex) = 0;
  std::size_t idle BRIMLET_GUARDED_BY(mutex) = 0;
  bool stopping BRIMLET_GUARDED_BY(mutex) = false;
};

CallPool::CallPool(std::size_t threads, std::size_t waiting) : state_(std::make_shared<State>()) {
  state_->threads_limit = threads == 0 ? 1 : threads;
  state_->waiting_limit = waiting;
}

CallPool::~CallPool() {
  base::MutexLock lock(state_->mutex);
  state_->stopping = true;
  state_->tasks.clear();
  state_->wake.notify_all();
}

bool CallPool::submit(std::function<void()> task) {
  base::MutexLock lock(state_->mutex);
  if (state_->stopping) return false;
  std::size_t free_threads = state_->idle + (state_->threads_limit - state_->threads);
  if (state_->tasks.size() >= free_threads + state_->waiting_limit) return false;
  state_->tasks.push_back(std::move(task));
  if (state_->idle > state_->tasks.size() - 1) {
    state_->wake.notify_one();
  } else if (state_->threads < state_->threads_limit) {
    ++state_->threads;
    std::thread([state = state_] { _work(state); }).detach();
  }
  return true;
}

void CallPool::_work(const std::shared_ptr<State>& state) {
  base::MutexLock lock(state->mutex);
  for (;;) {
    ++state->idle;
    while (!state->stopping && state->tasks.empty())
      state->wake.wait(lock);
    --state->idle;
    if (state->stopping) break;
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A call answers the page itself; what escapes it has no one to go to.
      base::log::debug_error("win", "a call failed");
    }
    task = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace brimlet::desktop::win
