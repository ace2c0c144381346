#include "automation/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "automation/errors.hpp"
#include "base/settings.hpp"

namespace brimlet::automation::detail {

namespace {

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Moves a descriptor above the standard and pipe numbers (0..4) so that the child's
// dup2 onto them never meets a source that is already there.
int lift(int fd) {
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Exit statuses of a child that failed before its program started; it also reports the
// failure on a pipe, which the parent reads to raise the error.
constexpr int EXIT_SETUP_FAILED = 120;
constexpr int EXIT_USER_FAILED = 121;
constexpr int EXIT_WORKDIR_FAILED = 122;
constexpr int EXIT_EXEC_FAILED = 127;

struct ChildFailure {
  int status = 0;  // one of the exit statuses above
  int err = 0;
  char step[24] = {};
};

// Everything the child needs, prepared before fork: after it, only system calls.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int moves[5][2] = {};  // {descriptor, number it takes in the child}
  int report = -1;
  const RunAs* user = nullptr;
  const char* workdir = nullptr;
};

[[noreturn]] void child_fails(int report, int status, const char* step, int err) noexcept {
  ChildFailure failure;
  failure.status = status;
  failure.err = err;
  for (std::size_t i = 0; step[i] != '\0' && i + 1 < sizeof failure.step; ++i)
    failure.step[i] = step[i];
  while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(status);
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // Default dispositions and an open mask, as a freshly started program expects.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A group of its own: the browser's helpers can be ended together, and a terminal's
  // Ctrl-C reaches us first, so that we tear the browser down in order.
  if (::setpgid(0, 0) != 0) child_fails(plan.report, EXIT_SETUP_FAILED, "setpgid", errno);
  // dup2 clears close-on-exec on the copies only, so exactly fds 0..4 reach the program;
  // anything a library of ours opened without close-on-exec is closed at exec as well.
  for (const auto& [from, to] : plan.moves) {
    if (::dup2(from, to) < 0) child_fails(plan.report, EXIT_SETUP_FAILED, "dup2", errno);
  }
  ::close_range(5, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.user != nullptr) {
    const char* step = "";
    if (int err = become_user(*plan.user, step); err != 0) {
      child_fails(plan.report, EXIT_USER_FAILED, step, err);
    }
  }
  if (plan.workdir != nullptr && ::chdir(plan.workdir) != 0) {
    child_fails(plan.report, EXIT_WORKDIR_FAILED, "chdir", errno);
  }
  ::execve(plan.exe, plan.argv, plan.envp);
  child_fails(plan.report, EXIT_EXEC_FAILED, "execve", errno);
}

std::string failure_text(const ChildFailure& failure, const ChildSetup& setup) {
  const std::string why = std::string(failure.step) + ": " + errno_text(failure.err);
  const std::string user = setup.user ? setup.user->name : std::string("?");
  switch (failure.status) {
    case EXIT_USER_FAILED:
      return "cannot be run as the user " + user + " (" + why + ")";
    case EXIT_WORKDIR_FAILED:
      return "the user " + user + " cannot enter " + setup.workdir + " (" + why +
             "); every folder above it must let that user pass (TMPDIR names where the "
             "browser's folders are made)";
    case EXIT_EXEC_FAILED:
      if (setup.user && failure.err == EACCES) {
        return "cannot be started by the user " + user + " (" + errno_text(failure.err) + ")";
      }
      return "cannot be started (" + errno_text(failure.err) + ")";
    default:
      return "cannot be prepared (" + why + ")";
  }
}

// Opens `path` for the child, close-on-exec and above the numbers it takes in the child.
int open_for_child(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) fd = lift(fd);
  if (fd < 0) {
    throw BrowserError(std::string("cannot open ") + path +
                       " for the browser: " + errno_text(errno));
  }
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ > 0 && !status_) kill_and_reap();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

int become_user(const RunAs& user, const char*& step) noexcept {
  // Plain system calls: the child has one thread, and the C library's wrappers are meant
  // for processes whose threads all share the change.
  step = "setgroups";
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
  step = "setresgid";
  if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) return errno;
  step = "setresuid";
  if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) return errno;
  // For good: there must be no way back.
  step = "dropping root";
  if (user.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) return EPERM;
  return 0;
}

ChildProcess ChildProcess::spawn(const ChildSetup& setup, PipeEnds& pipe_ends) {
  int commands[2];  // [0] child reads (fd 3), [1] we write
  int answers[2];   // [0] we read, [1] child writes (fd 4)
  int reports[2];   // [0] we read, [1] the child says why it failed before exec
  if (::pipe2(commands, O_CLOEXEC) != 0) throw BrowserError("pipe: " + errno_text(errno));
  Fd cmd_read(lift(commands[0])), cmd_write(lift(commands[1]));
  if (::pipe2(answers, O_CLOEXEC) != 0) throw BrowserError("pipe: " + errno_text(errno));
  Fd ans_read(lift(answers[0])), ans_write(lift(answers[1]));
  if (::pipe2(reports, O_CLOEXEC) != 0) throw BrowserError("pipe: " + errno_text(errno));
  Fd report_read(lift(reports[0])), report_write(lift(reports[1]));
  if (cmd_read.fd < 0 || cmd_write.fd < 0 || ans_read.fd < 0 || ans_write.fd < 0 ||
      report_read.fd < 0 || report_write.fd < 0) {
    throw BrowserError("pipe: " + errno_text(errno));
  }
  Fd null_in(open_for_child("/dev/null", O_RDONLY));
  Fd null_out(open_for_child("/dev/null", O_WRONLY));
  Fd err_out(open_for_child(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));

  std::vector<std::string> args = setup.argv;
  std::vector<std::string> envs = setup.env;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  ChildPlan plan;
  plan.exe = args.at(0).c_str();
  plan.argv = arg_ptrs.data();
  plan.envp = env_ptrs.data();
  const int moves[5][2] = {
      {null_in.fd, 0}, {null_out.fd, 1}, {err_out.fd, 2}, {cmd_read.fd, 3}, {ans_write.fd, 4}};
  std::memcpy(plan.moves, moves, sizeof moves);
  plan.report = report_write.fd;
  plan.user = setup.user ? &*setup.user : nullptr;
  plan.workdir = setup.workdir.empty() ? nullptr : setup.workdir.c_str();

  // No handler of ours may run in the child before it has put the defaults back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw BrowserError("cannot be started (fork: " + errno_text(fork_error) + ")");

  // Until exec closes the child's end, the child may still say why it failed; a browser
  // that starts answers nothing here.
  ::close(report_write.release());
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(report_read.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failure)) {
      throw BrowserError("failed before it started (exit status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    throw BrowserError(failure_text(failure, setup));
  }

  ChildProcess child;
  child.pid_ = pid;
#ifdef SYS_pidfd_open
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
#endif
  pipe_ends.to_child = cmd_write.release();
  pipe_ends.from_child = ans_read.release();
  return child;
}

bool ChildProcess::try_reap() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = r == pid_ ? status : 0;
    return true;
  }
  return false;
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  // The group outlives its leader while helpers remain, so this also works after reaping.
  ::kill(-pid_, SIGKILL);
  if (!status_) ::kill(pid_, SIGKILL);
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  kill_group();
  // SIGKILL takes effect at once, but dying takes a moment; wait a bounded while so that
  // nothing of the browser runs after teardown.
  for (int i = 0; i < 200 && group_alive(); ++i)
    ::usleep(5000);
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
    } else if (r < 0 && errno != EINTR) {
      status_ = 0;
    }
  }
}

bool ChildProcess::group_alive() const {
  if (pid_ <= 0) return false;
  if (::kill(-pid_, 0) != 0 && errno == ESRCH) return false;
  // Members exist; look for one that is not a zombie.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 3, "%ld %ld", &ppid, &pgrp) != 2) continue;
    if (pgrp == pid_ && state != 'Z' && state != 'X') return true;
  }
  return false;
}

std::string ChildProcess::status_text() const {
  if (!status_) return "is running";
  if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "was killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended";
}

std::string make_temp_dir(const std::string& prefix) {
  const std::string base = base::settings::get("TMPDIR").value_or("/tmp");
  std::string templ = base + "/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw BrowserError("cannot create a profile folder in " + base + ": " + errno_text(errno));
  }
  return templ;
}

int hold_folder(const std::string& folder) noexcept {
  const std::string path = folder + "/" + IN_USE_FILE;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void let_go_folder(int hold) noexcept {
  if (hold >= 0) ::close(hold);
}

int remove_abandoned_folders(const std::string& prefix) noexcept {
  // A folder without its mark may be one whose owner is just making it.
  constexpr auto UNMARKED_GRACE = std::chrono::hours(1);
  const std::string base = base::settings::get("TMPDIR").value_or("/tmp");
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string folder = it->path().string();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    const std::string mark = folder + "/" + IN_USE_FILE;
    int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool abandoned = false;
    if (fd >= 0) {
      abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    } else if (errno == ENOENT) {
      const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
      abandoned = std::chrono::system_clock::now() - modified > UNMARKED_GRACE;
    }
    if (abandoned) {
      remove_tree(folder);
      ++removed;
    }
    if (fd >= 0) ::close(fd);
  }
  return removed;
}

}  // namespace brimlet::automation::detail
