#pragma once
// A test's own server process that says it is ready by writing one line (its address, its
// display number) to a descriptor it is handed; stopped with SIGTERM when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace brimlet::testkit {

class Daemon {
 public:
  // Runs `argv` (looked up on PATH) with the write end of a pipe as descriptor `line_fd`,
  // standard error to /dev/null, and waits up to `timeout_ms` for the first line.
  Daemon(const std::vector<std::string>& argv, int line_fd, int timeout_ms = 10000);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool running() const { return pid_ > 0; }
  // The ready line without its newline; empty when none came.
  const std::string& line() const { return line_; }

 private:
  void stop();
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace brimlet::testkit
