#pragma once
// A mutex, its scoped lock and a condition variable that the thread-safety analysis sees
// (base/thread_safety.hpp): std::mutex and std::condition_variable underneath, nothing
// more.
//
// State a Mutex guards is declared with BRIMLET_GUARDED_BY(mutex) and touched under a
// MutexLock. A condition is waited for in a loop written where the guarded state is read,
// so that the analysis checks the test as well:
//
//   base::MutexLock lock(mutex_);
//   while (!ready_) changed_.wait(lock);

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_safety.hpp"

namespace brimlet::base {

class BRIMLET_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BRIMLET_ACQUIRE() { mutex_.lock(); }
  void unlock() BRIMLET_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction, apart from the stretches between
// unlock() and lock() and the waits of a CondVar.
class BRIMLET_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) BRIMLET_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() BRIMLET_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() BRIMLET_RELEASE() { lock_.unlock(); }
  void lock() BRIMLET_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits let go of the lock's mutex and hold it again when they return, so the guarded
// state may have changed across a wait; wakes may be spurious.
class CondVar {
 public:
  void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
  // std::cv_status::timeout once `deadline` has passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition_.wait_until(lock.lock_, deadline);
  }
  void notify_one() noexcept { condition_.notify_one(); }
  void notify_all() noexcept { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace brimlet::base
