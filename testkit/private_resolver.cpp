/*
 * Runs the calling test a second time in a child process and turns the child's result into that of
 * the first run. in_private_resolver is entered twice: in the suite's process it writes the
 * resolver files, starts the helper and reports what came back; in the child, known by the MARKER
 * variable, it checks its surroundings and lets the body go on. What passes between the two is the
 * command line, the environment, the folder, one pipe and the exit status. Exceptions on the way
 * become a failure of the current test.
 */
#include "testkit/private_resolver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace brimlet::testkit {

namespace {

namespace fs = std::filesystem;

// Names the test to run inside the namespace; set only in that process's environment.
constexpr std::string_view MARKER = "BRIMLET_PRIVATE_RESOLVER_TEST";

std::string errno_text(int error) {
  return std::strerror(error);
}

// The outer run writes this text and the inner run compares it with /etc/hosts, so both must pass
// the same entries in the same order.
std::string hosts_text(const std::vector<HostEntry>& hosts) {
  std::string text;
  for (const auto& h : hosts)
    text += h.address + " " + h.name + "\n";
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) throw std::runtime_error("in_private_resolver is for test bodies only");
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A temporary folder with the test's hosts file and a resolv.conf, gone with the object.
class ResolverFiles {
 public:
  explicit ResolverFiles(const std::vector<HostEntry>& hosts) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/brimlet-resolver-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("cannot make a temporary folder in /tmp");
    dir_ = name;
    write_file(dir_ / "hosts", hosts_text(hosts));
    // Nothing listens on loopback port 53, so any query fails at once and stays local.
    write_file(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }
  ~ResolverFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ResolverFiles(const ResolverFiles&) = delete;
  ResolverFiles& operator=(const ResolverFiles&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// This process's environment for the copy, less GoogleTest's settings (sharding, report
// files, repeats), which belong to the run of the whole suite.
std::vector<std::string> child_environment(const std::string& test) {
  std::vector<std::string> env;
  const std::string marker = std::string(MARKER) + "=";
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_") || entry.starts_with(marker)) continue;
    env.emplace_back(entry);
  }
  env.push_back(marker + test);
  return env;
}

// The pointers reach into the strings of `texts`, which must stay alive and unchanged until
// posix_spawn has returned. The null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Outcome {
  int status = 0;      // as waitpid gives it
  std::string output;  // standard output and error together
};

// Starts this program again through the helper, running just `test`, and waits for it.
Outcome run_inside(const fs::path& dir, const std::string& test) {
  // The helper takes the folder and runs everything from the third entry on, so that entry is both
  // the program's path and its argv[0]. Colour is off because report() searches the output for
  // plain markers.
  std::vector<std::string> argv = {BRIMLET_PRIVATE_RESOLVER_HELPER,
                                   dir.string(),
                                   fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=" + test,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_color=no"};
  std::vector<std::string> env = child_environment(test);
  auto arg_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make a pipe: " + errno_text(errno));
  Fd from_child{ends[0]};
  Fd to_parent{ends[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 outlive the exec while the
  // pipe's own ends do not.
  posix_spawn_file_actions_adddup2(&actions, to_parent.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, to_parent.fd, 2);
  // Only the pipe goes along, not this process's fixture sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + errno_text(rc));
  ::close(std::exchange(to_parent.fd, -1));

  Outcome outcome;
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // write and never exit. The end can come only because this process has closed its own write end.
  outcome.output = read_all(from_child.fd);
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

std::string ending(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by ") + strsignal(WTERMSIG(status));
  return "ended in an unknown way";
}

// Makes the run inside the namespace this test's outcome.
void report(const std::string& test, const Outcome& run) {
  // The helper returns this status instead of starting the program. Trailing newlines are cut:
  // "no\n" gives end 1 and keeps two characters, while newlines alone give npos, whose + 1 wraps
  // to 0 and keeps none.
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == NO_PRIVATE_RESOLVER) {
    const auto end = run.output.find_last_not_of('\n');
    GTEST_SKIP() << "no private resolver here: " << run.output.substr(0, end + 1);
  }
  // A skipped test can also end with status 0, so this comes before the check for a pass.
  // GTEST_SKIP returns from report().
  if (run.output.find("[  SKIPPED ] " + test) != std::string::npos) {
    GTEST_SKIP() << "skipped in its private resolver:\n" << run.output;
  }
  // Status 0 alone does not show that the test ran, as a filter that matches nothing can end with
  // 0 too; the OK line does.
  const bool passed = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
                      run.output.find("[       OK ] " + test) != std::string::npos;
  if (!passed) {
    ADD_FAILURE() << test << " in its private resolver " << ending(run.status) << ":\n"
                  << run.output;
  }
}

}  // namespace

bool in_private_resolver(const std::vector<HostEntry>& hosts) {
  try {
    const std::string test = current_test();
    if (const char* inside = std::getenv(std::string(MARKER).c_str())) {
      if (inside != test) {
        ADD_FAILURE() << "the private resolver was made for " << inside << ", not " << test;
        return false;
      }
      // Shows that the helper's bind mount is in place before the body looks up a name.
      if (read_file("/etc/hosts") != hosts_text(hosts)) {
        ADD_FAILURE() << "/etc/hosts is not the test's own inside the private resolver";
        return false;
      }
      return true;
    }
    // Has to live until run_inside returns, since the child's mounted files come from this folder.
    const ResolverFiles files(hosts);
    report(test, run_inside(files.dir(), test));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return false;
}

}  // namespace brimlet::testkit
