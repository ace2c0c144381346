// Children start with the default signal handling and only the descriptors named here:
// the rest of the process (browser pipes, sockets) never reaches them, whatever flags
// other code opened its descriptors with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "desktop/platform/process.hpp"

// POSIX leaves this declaration to the program; ExecVectors reads it as the base of a child's
// environment.
extern char** environ;

namespace brimlet::desktop::platform {

namespace {

// The error number is passed in because it does not always come from errno: posix_spawn returns
// it, and a detached child sends it through a pipe.
[[noreturn]] void _fail(const std::string& what, const std::filesystem::path& program, int error) {
  throw Error("OSError", what + " " + program.string() + ": " + std::strerror(error));
}

// Sole owner of a descriptor; -1 means none, which is also what a move leaves behind.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Forgetting the number after closing matters: the system may hand it out again, and a second
  // close would hit someone else's descriptor.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Above the standard descriptors even when some of those are closed, so that setting up a
// child's 0, 1 and 2 never overwrites an end.
Fd _above_stdio(Fd fd, const std::filesystem::path& program) {
  if (fd.get() > 2) return fd;
  // Takes the lowest free number from 3 up; the original is closed when `fd` goes out of scope. If
  // stdin was closed, pipe2 can return 0 for an end, which moves to 3 or higher here.
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (moved.get() < 0) _fail("cannot create a pipe for", program, errno);
  return moved;
}

Pipe _pipe(const std::filesystem::path& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) _fail("cannot create a pipe for", program, errno);
  // Both ends get an owner before either is moved, so a throw from _above_stdio closes them both.
  Fd read(ends[0]), write(ends[1]);
  return {_above_stdio(std::move(read), program), _above_stdio(std::move(write), program)};
}

// argv and envp as the exec family wants them; the strings stay owned here.
class ExecVectors {
 public:
  ExecVectors(const std::filesystem::path& program, const std::vector<std::string>& args,
              const EnvOverrides& env) {
    args_.push_back(program.string());
    args_.insert(args_.end(), args.begin(), args.end());
    std::map<std::string, std::string> merged;
    // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c". Entries with
    // no name or no equals sign are dropped, and of duplicate names the first one stays.
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      std::size_t equals = text.find('=');
      if (equals == std::string_view::npos || equals == 0) continue;
      merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (const auto& [name, value] : env)
      merged[name] = value;
    for (const auto& [name, value] : merged)
      env_.push_back(name + "=" + value);
    // Taken last, once both string lists are final: growing a list afterwards could move its
    // strings and leave these pointers dangling.
    argv_ = _pointers(args_);
    envp_ = _pointers(env_);
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  static std::vector<char*> _pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
      pointers.push_back(text.data());
    // The exec family finds the end of each array by this null pointer.
    pointers.push_back(nullptr);
    return pointers;
  }

  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // Ignored signals and the signal mask survive an exec, so both are reset: all signals to their
    // default action, none blocked. The attributes take effect only through the two flags set
    // below.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// An empty range counts as done. With `lowest` and `keep` both 3, the part below `keep` would run
// from 3 to 2, which the system call rejects.
bool _close_range(unsigned first, unsigned last) {
  return first > last || ::close_range(first, last, 0) == 0;
}

// Every descriptor from `lowest` up except `keep`; a kernel without close_range gets the
// slow loop.
void _close_from(int lowest, int keep) {
  // Two ranges leave a gap at `keep`: from 3 with 7 kept, they are 3 to 6 and 8 to the highest
  // number.
  unsigned low = static_cast<unsigned>(lowest);
  bool closed = keep >= lowest ? _close_range(low, static_cast<unsigned>(keep) - 1) &&
                                     _close_range(static_cast<unsigned>(keep) + 1, ~0U)
                               : _close_range(low, ~0U);
  if (closed) return;
  long highest = ::sysconf(_SC_OPEN_MAX);
  // The limit may be unknown (-1) or huge; the cap bounds the number of close calls.
  if (highest < 0 || highest > 65536) highest = 65536;
  for (int fd = lowest; fd < highest; ++fd)
    if (fd != keep) ::close(fd);
}

// Runs in the grandchild, after fork in a process that may have threads: only calls that
// are safe there. An exec failure goes back as its errno through `report`.
[[noreturn]] void _exec_detached(const char* path, char* const* argv, char* const* envp,
                                 int report) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
    // Saved first, because the write may change errno.
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  // Also closes the spare /dev/null descriptor. `report` stays open for an exec failure; it is
  // close-on-exec, so a successful exec closes it.
  _close_from(3, report);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // The call fails for SIGKILL and SIGSTOP, whose action cannot be changed; that result is
  // ignored.
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  // Reached only when execve failed, since on success it does not return.
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

struct OutputChild::Handles {
  pid_t pid = -1;
  Fd output;
  // Filled by the first successful wait; a reaped process cannot be waited for again.
  std::optional<int> status;
};

OutputChild::OutputChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvOverrides& env)
    : handles_(std::make_unique<Handles>()) {
  ExecVectors vectors(program, args, env);
  Pipe pipe = _pipe(program);
  // The file actions run in the order they are added: the write end must be copied to 1 and 2
  // before everything from 3 up is closed. _pipe keeps the ends above 2, so opening 0 cannot
  // overwrite them.
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), pipe.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(setup.actions(), pipe.write.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                            vectors.argv(), vectors.envp());
  if (error != 0) _fail("cannot start", program, error);
  handles_->pid = pid;
  // Our write end closes when `pipe` goes out of scope. Were it kept, read would not see the end
  // of the output after the child ends.
  handles_->output = std::move(pipe.read);
}

OutputChild::OutputChild(OutputChild&& other) noexcept = default;

// The read end is closed before waiting, so a child blocked on a full pipe gets a write failure or
// SIGPIPE instead of holding us up for good. A moved-from object has no handles and returns at
// once.
OutputChild::~OutputChild() {
  if (!handles_) return;
  handles_->output.reset();
  if (handles_->pid <= 0) return;
  // An exception leaving a destructor would terminate the process.
  try {
    wait();
  } catch (const Error&) {
    // Already reaped elsewhere (SIGCHLD ignored): nothing is left to wait for.
  }
}

// Blocks until output or its end arrives and retries when a signal interrupts it. A `size` of 0
// also answers 0, which looks like the end.
std::size_t OutputChild::read(char* buffer, std::size_t size) {
  if (handles_->output.get() < 0) return 0;
  for (;;) {
    ssize_t got = ::read(handles_->output.get(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR)
      throw Error("OSError", std::string("cannot read a child's output: ") + std::strerror(errno));
  }
}

int OutputChild::wait() {
  if (handles_->status) return *handles_->status;
  int raw = 0;
  while (::waitpid(handles_->pid, &raw, 0) < 0) {
    if (errno != EINTR)
      throw Error("OSError", std::string("cannot wait for a child: ") + std::strerror(errno));
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  handles_->status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  return *handles_->status;
}

// A double fork: the middle process starts a new session, forks the program and ends at
// once, so the program is adopted by init and never becomes our zombie.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Built before the fork: another thread may hold the allocator's lock at that moment, and the
  // forked side could then wait for it forever.
  ExecVectors vectors(program, args, {});
  Pipe report = _pipe(program);
  const char* path = program.c_str();
  pid_t middle = ::fork();
  if (middle < 0) _fail("cannot start", program, errno);
  if (middle == 0) {
    report.read.reset();
    int error = 0;
    if (::setsid() < 0) {
      error = errno;
    } else if (pid_t grandchild = ::fork(); grandchild == 0) {
      _exec_detached(path, vectors.argv(), vectors.envp(), report.write.get());
    } else if (grandchild < 0) {
      error = errno;
    }
    if (error != 0) (void)!::write(report.write.get(), &error, sizeof error);
    ::_exit(error == 0 ? 0 : 1);
  }
  // Must come before the read below: while this process holds a write end, the pipe has no end of
  // file and a successful start would block here.
  report.write.reset();
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  // Waits for the outcome of the exec: 0 bytes means the write ends closed without a report, as a
  // successful exec does, and a whole int is the errno of the step that failed.
  do {
    got = ::read(report.read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) _fail("cannot start", program, error);
  if (got < 0) _fail("cannot learn whether it started:", program, errno);
}

}  // namespace brimlet::desktop::platform
