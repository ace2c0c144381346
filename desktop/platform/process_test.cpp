/*
 * Runs real programs through OutputChild and start_detached and checks what can be seen from
 * outside: bytes, exit statuses, environment, open descriptors, parent and session. Tests that
 * need output and status together go through _shell, which reads to the end and then waits. Where
 * the calling process itself must lose its descriptors or end, the test forks, and the forked copy
 * reports only through its exit status. The detached program has no pipe to the test, so the two
 * signal each other by creating files in a temporary folder.
 */
#include "desktop/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::platform {
namespace {

using namespace std::chrono_literals;

std::string _read_all(OutputChild& child) {
  std::string text;
  char buffer[7];  // small, so that output arrives in several reads
  // A read of 0 means the end of the output. The buffer carries no terminating zero, so only the
  // bytes just received are appended.
  while (std::size_t got = child.read(buffer, sizeof buffer))
    text.append(buffer, got);
  return text;
}

// Output and exit status of a shell command.
std::pair<std::string, int> _shell(const std::string& script, const EnvOverrides& env = {}) {
  OutputChild child("/bin/sh", {"-c", script}, env);
  // Reading comes before waiting: a child with more output than the pipe holds blocks in its write
  // and would never exit.
  std::string output = _read_all(child);
  return {output, child.wait()};
}

// A file that cannot be opened gives an empty text, not an error.
std::string _slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Passes only if the action throws an Error of kind OSError whose message contains the needle. An
// exception of another type is not caught here and fails the test through gtest.
void _expect_os_error(const std::function<void()>& action, const std::string& needle) {
  try {
    action();
    ADD_FAILURE() << "no error for " << needle;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(e.message().find(needle), std::string::npos) << e.message();
  }
}

TEST(OutputChild, JoinsOutputAndErrorAndReadsToTheEnd) {
  // printf repeats its format for each number and %.0s prints none of it, which leaves 5000
  // letters. The whole output is 8 + 5000 + 6 = 5014 bytes, so _read_all needs at least 717 reads
  // of 7 bytes.
  auto [output, status] = _shell(
      "echo out; echo err >&2; printf 'a%.0s' $(seq 5000); echo; "
      "echo last >&2");
  EXPECT_EQ(output, "out\nerr\n" + std::string(5000, 'a') + "\nlast\n");
  EXPECT_EQ(status, 0);
}

TEST(OutputChild, AnswersTheExitStatus) {
  // A child ended by a signal answers 128 plus the signal's number, as shells do: SIGTERM is 15,
  // hence 143.
  const std::vector<std::pair<std::string, int>> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + 15}};
  for (const auto& [script, expected] : cases) {
    OutputChild child("/bin/sh", {"-c", script});
    EXPECT_EQ(child.wait(), expected) << script;
    EXPECT_EQ(child.wait(), expected) << script;  // the same answer again
  }
}

TEST(OutputChild, ArgumentsArriveUnchanged) {
  // The shell takes "sh" as $0, so "$@" starts at "two words". The brackets make the empty
  // argument visible.
  OutputChild child("/bin/sh", {"-c", R"(for a in "$@"; do echo "[$a]"; done)", "sh", "two words",
                                "", "quote\"s", "별"});
  EXPECT_EQ(_read_all(child), "[two words]\n[]\n[quote\"s]\n[별]\n");
}

TEST(OutputChild, RefusesWhatCannotRun) {
  testkit::TempDir folder{"brimlet-process"};
  std::filesystem::path plain = folder.path() / "not-a-program";
  // The content is a valid script, but a file made by ofstream gets no execute permission, so the
  // start has to fail on that alone.
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  _expect_os_error([&] { OutputChild("/nonexistent/brimlet-tool", {}); },
                   "/nonexistent/brimlet-tool");
  _expect_os_error([&] { OutputChild(plain, {}); }, "Permission denied");
}

TEST(OutputChild, ChildSeesOverridesOnTopOfOurEnvironment) {
  // The first variable is not among the overrides and must be inherited; the second must change
  // for the child only, which the last check confirms in our own environment.
  testkit::ScopedEnv kept("BRIMLET_TEST_KEPT", "ours"), replaced("BRIMLET_TEST_REPLACED", "old");
  auto [output, status] =
      _shell(R"(echo "$BRIMLET_TEST_KEPT|$BRIMLET_TEST_REPLACED|$BRIMLET_TEST_NEW")",
             {{"BRIMLET_TEST_REPLACED", "new"}, {"BRIMLET_TEST_NEW", "a=b c"}});
  EXPECT_EQ(output, "ours|new|a=b c\n");
  EXPECT_EQ(std::getenv("BRIMLET_TEST_REPLACED"), std::string("old"));
}

TEST(OutputChild, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec, as careless code might.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard descriptor, which the child has anyway, and the test
  // would prove nothing.
  ASSERT_GE(leaky, 3);
  // $$ is the shell, so ls lists the shell's descriptors and not the one it opens itself to read
  // the folder. The cut turns a target such as pipe:[12345] into pipe.
  auto [output, status] = _shell(
      "cd /proc/$$/fd && ls; readlink 0; [ \"$(readlink 1)\" = \"$(readlink 2)\" ] && "
      "readlink 1 | cut -d: -f1");
  ::close(leaky);
  EXPECT_EQ(output, "0\n1\n2\n/dev/null\npipe\n");
}

TEST(OutputChild, WorksInAProcessWithoutStandardDescriptors) {
  // With 0, 1 and 2 closed, new descriptors get just these numbers, so the pipe ends collide with
  // the places where the child's standard streams belong.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    // Each bit names one failure: 1 wrong output or status, 2 no error from the failed start, 4 an
    // Error of the wrong kind or text, 8 another exception. The copy leaves with _exit, so it
    // never returns into gtest or flushes buffers copied from the parent.
    int result = 0;
    try {
      OutputChild child("/bin/sh", {"-c", "echo out; echo err >&2"});
      if (_read_all(child) != "out\nerr\n" || child.wait() != 0) result |= 1;
      start_detached("/nonexistent/brimlet-setup", {});
      result |= 2;  // the failed start went unnoticed
    } catch (const Error& e) {
      if (e.kind() != "OSError" || e.message().find("/nonexistent/") == std::string::npos)
        result |= 4;
    } catch (...) {
      result |= 8;
    }
    ::_exit(result);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  // A copy killed by a signal has no exit status to read, so that case fails here.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST(OutputChild, EndingEarlyDoesNotHangOnAChattyChild) {
  auto started = std::chrono::steady_clock::now();
  {
    // yes writes without end, so the destructor cannot count on the child finishing by itself.
    OutputChild child("/bin/sh", {"-c", "yes"});
    char buffer[16];
    EXPECT_GT(child.read(buffer, sizeof buffer), 0u);
    // The pipe and the child move along: reading goes on through the new object, and destroying
    // the emptied one must do nothing.
    OutputChild moved(std::move(child));
    EXPECT_GT(moved.read(buffer, sizeof buffer), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The parent and session of a running process, from /proc/<pid>/stat.
std::pair<long, long> _parent_and_session(long pid) {
  std::string stat = _slurp("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command in parentheses and may itself contain spaces or a ")". Cutting
  // after the last one makes "12 (a) b) S 1 12 12" start at "S 1 12 12". The process must still
  // exist, as an empty text makes substr throw.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return {parent, session};
}

// Each open descriptor of a running process and what it points to.
std::map<int, std::string> _descriptors(long pid) {
  std::map<int, std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    found[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path());
  return found;
}

// Also returns when the 15 seconds are over, so the caller has to check what it waited for.
void _wait_for(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
}

TEST(StartDetached, OutlivesItsStarterInASessionOfItsOwnWithNullStdio) {
  testkit::TempDir folder{"brimlet-process"};
  std::filesystem::path go = folder.path() / "go", report = folder.path() / "report",
                        done = folder.path() / "done";
  // The program waits until its starter has ended, tells its pid, and stays until told.
  auto wait_for = [](const std::filesystem::path& path) {
    // The loop gives up after 300 pauses of 0.05 s, 15 seconds in all, so a failed test leaves no
    // shell waiting forever.
    return "i=0; while [ ! -e '" + path.string() +
           "' ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; ";
  };
  // The pid goes to a .part file that is then renamed, so the test never finds a report without
  // its content.
  std::string script = wait_for(go) + "echo $$ > '" + report.string() + ".part' && mv '" +
                       report.string() + ".part' '" + report.string() + "'; " + wait_for(done);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    try {
      start_detached("/bin/sh", {"-c", script});
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(starter, &raw, 0), starter);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  // Created only after the starter has been reaped, so a report proves that the program outlived
  // it. Only the file's existence counts.
  std::ofstream(go).put('\n');

  _wait_for(report);
  long pid = 0;
  std::istringstream(_slurp(report)) >> pid;
  ASSERT_GT(pid, 0) << "the detached program wrote no report";
  auto [parent, session] = _parent_and_session(pid);
  std::map<int, std::string> descriptors = _descriptors(pid);
  // Parent, session and descriptors are read before this, while the program is still held in its
  // second wait; afterwards its /proc entry may vanish.
  std::ofstream(done).put('\n');
  EXPECT_NE(parent, starter);
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  // A session numbered like the starter would mean that the starter had become the session's
  // leader instead of a process below it.
  EXPECT_NE(session, starter);
  const std::map<int, std::string> null_stdio = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  // Comparing the whole map also catches any descriptor beyond the three.
  EXPECT_EQ(descriptors, null_stdio);
}

TEST(StartDetached, LeavesNoChildOfOursBehind) {
  start_detached("/bin/sleep", {"1"});
  int raw = 0;
  // A child still running would give 0 and a finished one its pid. Only -1 with ECHILD shows that
  // there is no child at all, although sleep has a second to run.
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, ReportsAProgramThatCannotRun) {
  testkit::TempDir folder{"brimlet-process"};
  std::filesystem::path plain = folder.path() / "not-a-program";
  std::ofstream(plain) << "#!/bin/sh\n";
  _expect_os_error([] { start_detached("/nonexistent/brimlet-setup", {"/SILENT"}); },
                   "No such file or directory");
  _expect_os_error([&] { start_detached(plain, {}); }, "Permission denied");
}

}  // namespace
}  // namespace brimlet::desktop::platform
