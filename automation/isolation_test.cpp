// What a launched browser gets from the agent: only the environment it needs (none of the
// agent's secrets), its sandbox, and, under root, a user of its own.

#include "automation/isolation.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "automation/browser.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testkit::ScopedEnv;

std::string read_file(const fs::path& path) {
  // Through the stream, which turns a read error (a process that ended meanwhile) into an
  // empty text instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '\0');)
    out.push_back(part);
  return out;
}

// A line of /proc/<pid>/status without its name, e.g. "999\t999\t999\t999" for "Uid".
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "<none>";
}

struct Proc {
  pid_t pid;
  std::vector<std::string> cmdline;
  std::vector<std::string> environ;  // empty when we may not read it
};

// The live processes of a browser: its process group.
std::vector<Proc> browser_processes(pid_t leader) {
  std::vector<Proc> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != leader || state == 'Z') continue;
    out.push_back({std::stoi(name), split_nul(read_file(entry.path() / "cmdline")),
                   split_nul(read_file(entry.path() / "environ"))});
  }
  return out;
}

bool has_arg(const Proc& p, const std::string& prefix) {
  // Helpers that renamed themselves hold their whole command line in one string.
  for (const auto& part : p.cmdline) {
    std::istringstream words(part);
    for (std::string word; words >> word;) {
      if (word.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// Starts a browser, shows a page (so that a renderer runs) and hands its processes to
// `check` while it is still running.
void with_running_browser(
    LaunchOptions options,
    const std::function<void(const Browser&, const std::vector<Proc>&)>& check) {
  asio::io_context io;
  testkit::run_sync(io, [&]() -> Task<void> {
    auto browser = co_await Browser::launch(options);
    auto context = co_await browser->new_context();
    auto page = co_await context->new_page();
    co_await page->navigate("data:text/html,<title>t</title>");
    EXPECT_EQ(co_await page->evaluate("document.title"), "t");
    check(*browser, browser_processes(browser->pid()));
    co_await browser->close();
  }());
}

TEST(IsolationTest, TheBrowserSeesOnlyTheVariablesItNeeds) {
  ScopedEnv db("BRIMLET_DB", "postgresql://agent:secret-value@127.0.0.1/brimlet");
  ScopedEnv key("AWS_SECRET_ACCESS_KEY", "secret-key-value");
  ScopedEnv lang("LC_ALL", "C.UTF-8");
  LaunchOptions options;
  options.env = {{"BROWSER_EXTRA", "given"}};
  with_running_browser(options, [](const Browser& browser, const std::vector<Proc>& procs) {
    bool saw_browser = false;
    for (const auto& p : procs) {
      for (const auto& var : p.environ) {
        EXPECT_EQ(var.find("secret-"), std::string::npos) << p.pid << ": " << var;
        EXPECT_NE(var.rfind("BRIMLET_", 0), 0u) << p.pid << ": " << var;
      }
      if (p.pid != browser.pid()) continue;
      saw_browser = true;
      // The browser's own block is exactly what it was started with.
      std::set<std::string> names;
      for (const auto& var : p.environ)
        names.insert(var.substr(0, var.find('=')));
      for (const auto& name : names) {
        const bool allowed = name == "PATH" || name == "HOME" || name == "LANG" ||
                             name == "LANGUAGE" || name == "TZ" || name == "DISPLAY" ||
                             name == "XAUTHORITY" || name == "WAYLAND_DISPLAY" ||
                             name == "TMPDIR" || name == "BROWSER_EXTRA" ||
                             name.rfind("LC_", 0) == 0 || name.rfind("XDG_", 0) == 0 ||
                             name.rfind("FONTCONFIG_", 0) == 0;
        EXPECT_TRUE(allowed) << name;
      }
      const std::set<std::string> vars(p.environ.begin(), p.environ.end());
      EXPECT_EQ(vars.count("PATH=" + std::string(std::getenv("PATH"))), 1u);
      EXPECT_EQ(vars.count("LC_ALL=C.UTF-8"), 1u);
      EXPECT_EQ(vars.count("BROWSER_EXTRA=given"), 1u);
      // Temporary files go to the browser's own folder, removed with it; under root, so
      // does its home.
      const std::string folder = fs::path(browser.profile_dir()).parent_path().string();
      EXPECT_EQ(vars.count("TMPDIR=" + folder + "/tmp"), 1u) << folder;
      if (::geteuid() == 0) {
        EXPECT_EQ(vars.count("HOME=" + folder + "/home"), 1u) << folder;
      }
    }
    EXPECT_TRUE(saw_browser) << "could not read the browser's environment";
  });
}

TEST(IsolationTest, TheBrowserKeepsItsSandboxAndUnderRootRunsAsItsOwnUser) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a thread of its own in every forked child, and the kernel refuses
  // a new user namespace to a process with more than one thread: the probe then rightly
  // finds no sandbox.
  GTEST_SKIP() << "no user namespaces from a ThreadSanitizer build's children";
#endif
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(std::string(detail::BROWSER_USER).c_str());
    ASSERT_NE(user, nullptr) << "run scripts/deps to create the user " << detail::BROWSER_USER;
    uid = user->pw_uid;
    gid = user->pw_gid;
  }
  const std::string uids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                           std::to_string(uid) + "\t" + std::to_string(uid);
  const std::string gids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                           std::to_string(gid) + "\t" + std::to_string(gid);
  LaunchOptions full_build;
  full_build.channel = "chromium";
  for (const LaunchOptions& options : {LaunchOptions{}, full_build}) {
    with_running_browser(options, [&](const Browser& browser, const std::vector<Proc>& procs) {
      SCOPED_TRACE(browser.executable());
      int renderers = 0;
      for (const auto& p : procs) {
        ASSERT_FALSE(p.cmdline.empty()) << p.pid;
        SCOPED_TRACE(p.cmdline[0] + " " + (has_arg(p, "--type=") ? "helper" : "browser"));
        EXPECT_EQ(status_field(p.pid, "Uid"), uids);
        EXPECT_EQ(status_field(p.pid, "Gid"), gids);
        if (::geteuid() == 0) {
          EXPECT_EQ(status_field(p.pid, "Groups"), "");
        }
        EXPECT_FALSE(has_arg(p, "--no-sandbox"));
        if (!has_arg(p, "--type=renderer")) continue;
        ++renderers;
        // Sandboxed: a system-call filter, and a process namespace of its own (so its
        // pid has a second, inner number).
        EXPECT_EQ(status_field(p.pid, "Seccomp"), "2");
        EXPECT_NE(status_field(p.pid, "NSpid").find('\t'), std::string::npos);
      }
      EXPECT_GE(renderers, 1);
      // What a killed browser leaves behind lies in its own folder, which goes with it.
      const fs::path profile = browser.profile_dir();
      std::error_code ec;
      const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
      if (options.channel) {
        EXPECT_EQ(socket.string().rfind(profile.parent_path().string() + "/tmp/", 0), 0u) << socket;
      }
    });
  }
}

TEST(IsolationTest, UnderRootAFolderTheBrowserUserCannotEnterIsRefusedClearly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root switches to the browser user";
  std::string closed = (fs::temp_directory_path() / "brimlet-closed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(closed.data()), nullptr);  // mode 0700: root's alone
  {
    ScopedEnv tmp("TMPDIR", closed);
    asio::io_context io;
    try {
      testkit::run_sync(io, Browser::launch());
      ADD_FAILURE() << "launched in a folder its user cannot enter";
    } catch (const BrowserError& e) {
      EXPECT_NE(e.message().find("the user " + std::string(detail::BROWSER_USER) +
                                 " cannot enter " + closed + "/brimlet-browser-"),
                std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find("TMPDIR"), std::string::npos) << e.message();
    }
  }
  // The failed launch took its folders with it.
  EXPECT_TRUE(fs::is_empty(closed));
  fs::remove_all(closed);
}

TEST(IsolationTest, AStartThatFailsSaysWhy) {
  std::string closed = (fs::temp_directory_path() / "brimlet-closed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(closed.data()), nullptr);  // mode 0700
  const std::string hidden = closed + "/browser";
  std::ofstream(hidden) << "#!/bin/sh\nexit 0\n";
  fs::permissions(hidden, fs::perms::all);
  struct Case {
    std::string executable;
    std::string why;
  };
  std::vector<Case> cases = {
      {closed + "-gone/browser", "cannot be started (No such file or directory)"}};
  if (::geteuid() == 0) {
    cases.push_back({hidden, "cannot be started by the user " + std::string(detail::BROWSER_USER) +
                                 " (Permission denied)"});
  }
  asio::io_context io;
  for (const auto& c : cases) {
    LaunchOptions options;
    options.executable = c.executable;
    try {
      testkit::run_sync(io, Browser::launch(options));
      ADD_FAILURE() << "launched " << c.executable;
    } catch (const BrowserError& e) {
      EXPECT_EQ(e.message(),
                "could not launch a browser (headless): " + c.executable + ": " + c.why);
    }
  }
  fs::remove_all(closed);
}

}  // namespace
}  // namespace brimlet::automation
