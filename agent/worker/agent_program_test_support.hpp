#pragma once
// The brimlet-agent program in a process of its own, for tests: its output goes to files,
// loopback pages are allowed, and no developer's settings file gets in. The test target
// names the program in BRIMLET_AGENT_PROGRAM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testkit/secret_watch.hpp"

extern char** environ;

namespace brimlet::worker::agent_test {

// Whether `done` holds within `limit`, looking every 100 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return done();
}

using testkit::read_text;

// The program started with `args`; `env` settings win over the test's own environment. With
// a `wrapper`, that command runs first and is handed the program and its arguments last.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& args, std::vector<std::string> env = {},
                 std::vector<std::string> wrapper = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("brimlet-agent-test-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = std::move(wrapper);
    all.emplace_back(BRIMLET_AGENT_PROGRAM);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // The first of two equal names wins: the given settings, then the test's own.
    std::vector<std::string> env_texts = std::move(env);
    env_texts.emplace_back("BRIMLET_DEV_ALLOW_LOOPBACK=1");
    env_texts.emplace_back("BRIMLET_MAX_CONCURRENT=2");
    // An empty settings file of its own: no developer's .env gets in.
    std::ofstream(dir_ / "env").close();
    env_texts.emplace_back("BRIMLET_ENV_FILE=" + (dir_ / "env").string());
    for (char** e = environ; *e; ++e)
      env_texts.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_texts)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The exit status (128 + signal for a killed one), waiting at most `limit`; -1 when it
  // did not end.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_text(dir_ / "out"); }
  std::string err() const { return read_text(dir_ / "err"); }
  // A folder that lives as long as this object, e.g. for the program's TMPDIR.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace brimlet::worker::agent_test
