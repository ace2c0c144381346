/*
 * Starts a child process with a pipe on the chosen descriptor and takes its first line as the sign
 * that it is ready. A child that gives no line is stopped at once, so running() also means that
 * line() is filled.
 */
#include "testkit/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimlet::testkit {

namespace {

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file means the child closed its end or exited; it shows because the parent closed its
    // own write end first.
    if (n <= 0) return {};
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (line.find('\n') == std::string::npos) return {};
  return line.substr(0, line.find('\n'));
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& argv, int line_fd, int timeout_ms) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (args.size() < 2 || ::pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], line_fd);
    ::fcntl(line_fd, F_SETFD, 0);  // kept across exec even when out[1] was line_fd already
    const int null = ::open("/dev/null", O_WRONLY);
    // With line_fd 1 this would replace the pipe with /dev/null.
    if (line_fd != 1) ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  line_ = read_line(out[0], timeout_ms);
  ::close(out[0]);
  if (line_.empty()) stop();
}

Daemon::~Daemon() {
  stop();
}

void Daemon::stop() {
  // Besides a repeated stop, this keeps -1 from kill(), which would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace brimlet::testkit
