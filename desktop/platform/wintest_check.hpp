#pragma once
// The few lines the Windows check programs share (gtest does not build for MinGW here):
// each check prints "ok" or "FAIL" with its name, from any thread; the program's exit status
// says whether any failed.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

namespace brimlet::desktop::wintest {

inline std::atomic<int> failures{0};
inline std::mutex print_mutex;

inline void check(const std::string& name, bool passed, const std::string& detail = {}) {
  std::string line = (passed ? "ok   " : "FAIL ") + name;
  if (!passed && !detail.empty()) line += "\n     " + detail;
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!passed) ++failures;
}

template <typename T>
void check_equal(const std::string& name, const T& got, const T& expected) {
  std::ostringstream detail;
  detail << "got [" << got << "], expected [" << expected << "]";
  check(name, got == expected, detail.str());
}

inline void note(const std::string& text) {
  std::lock_guard lock(print_mutex);
  std::printf("note %s\n", text.c_str());
  std::fflush(stdout);
}

// Prints the count of failed checks; the program's exit status.
inline int finish() {
  std::printf("%d failed\n", failures.load());
  return failures == 0 ? 0 : 1;
}

}  // namespace brimlet::desktop::wintest
