/*
 * Checks the exact bytes of formatted lines and which output each level reaches. Formatting is
 * tested in this process; the outputs are tested in a forked child whose stdout and stderr are
 * pipes that the parent reads to the end. The expected texts follow the order of the calls in that
 * child.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace brimlet::base::log {
namespace {

TEST(LogTest, LinesStayOneLineAndValidUtf8) {
  const struct {
    std::string_view tag, text, line;
  } cases[] = {
      {"worker", "claimed job 1 (type=0, ch=2)", "[worker] claimed job 1 (type=0, ch=2)\n"},
      {"", "no tag", "no tag\n"},
      {"notify", "first\nsecond\r\nthird", "[notify] first\\nsecond\\r\\nthird\n"},
      {"notify", "bell\a del\x7f tab\tkept", "[notify] bell? del? tab\tkept\n"},
      {"notify", "bad \xff byte", "[notify] bad \xEF\xBF\xBD byte\n"},
      {"ta\ng", "text", "[ta\\ng] text\n"},
      {"worker", "한국어 그대로", "[worker] 한국어 그대로\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format(c.tag, c.text), c.line) << c.text;
}

// What a child process that writes one line of each level prints on its two outputs, with
// BRIMLET_LOG_LEVEL as given (nullptr: unset).
std::pair<std::string, std::string> outputs_of_child(const char* level) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0)
    ADD_FAILURE() << "pipe";
  // debug_enabled keeps its first answer for the life of the process, so each level gets a new
  // child. The parent must not ask before forking, or the child would inherit that answer.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (level)
      ::setenv(std::string(LEVEL_VARIABLE).c_str(), level, 1);
    else
      ::unsetenv(std::string(LEVEL_VARIABLE).c_str());
    debug("devtools", "-> Page.navigate");
    try {
      throw ValueError("not a date");
    } catch (...) {
      debug_error("collect", "date ignored");
    }
    info("worker", "claimed");
    warn("worker", "careful");
    break_line(Level::error);
    error("worker", "failed");
    // Skips exit handlers and the stdio flush, so output the parent had buffered before the fork
    // is not printed twice; put has already flushed the child's own lines.
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  // read returns 0 only once every write end is closed, which is why the parent closes its copies
  // first.
  auto drain = [](int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  // Draining one pipe after the other works while the child's stderr text fits in the pipe's
  // buffer; beyond that both processes would wait on each other.
  std::string stdout_text = drain(out[0]);
  std::string stderr_text = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return {stdout_text, stderr_text};
}

TEST(LogTest, LevelsChooseTheOutputAndDebugIsOptIn) {
  for (const char* quiet : {static_cast<const char*>(nullptr), "", "info", "warn", "verbose"}) {
    const auto [out, err] = outputs_of_child(quiet);
    EXPECT_EQ(out, "[worker] claimed\n") << (quiet ? quiet : "unset");
    // The empty line is the one break_line writes between the warning and the error.
    EXPECT_EQ(err, "[worker] careful\n\n[worker] failed\n") << (quiet ? quiet : "unset");
  }
  for (const char* loud : {"debug", " DEBUG "}) {
    const auto [out, err] = outputs_of_child(loud);
    EXPECT_EQ(out, "[worker] claimed\n");
    EXPECT_EQ(err,
              "[devtools] -> Page.navigate\n[collect] date ignored: ValueError: not a date\n"
              "[worker] careful\n\n[worker] failed\n");
  }
}

}  // namespace
}  // namespace brimlet::base::log
