#pragma once
// For tests that must act only once another thread of this process waits: an event meant to
// arrive during a wait is sent when the waiter provably sits in its blocking call, not
// after a pause that merely hopes so. Reads /proc/self/task/<tid>/syscall (Linux).

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace brimlet::testkit {

// The kernel's id of the calling thread, for the functions below.
inline pid_t this_thread_id() {
  return ::gettid();
}

// Returns once thread `tid` of this process sits in poll(2) or ppoll(2). Throws when the
// thread has ended, or has not gone to wait within `limit` (a hung test, not a slow one).
inline void wait_until_in_poll(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("thread " + std::to_string(tid) + " ended before it waited");
    long number = -1;  // the first field is "running" while the thread runs
    if (in >> number) {
#ifdef SYS_poll
      if (number == SYS_poll) return;
#endif
      if (number == SYS_ppoll) return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("thread " + std::to_string(tid) + " never waited in poll");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace brimlet::testkit
