// Where browsers are looked for, in which order, and how a launch falls back when an
// executable fails; with fake browser folders and executables that fail on purpose.

#include "automation/locate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "automation/browser.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launch test needs this binary to be installed, while the environment test only compares its
// path.
constexpr const char* REAL_SHELL = "/usr/lib/chromium/chromium-headless-shell";

// Gives each test a temporary root of its own. Tests create files with file() and point a locator
// at them with fake_machine(), so apart from the real shell nothing depends on the browsers
// installed.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a modifiable
    // string.
    std::string templ = (fs::temp_directory_path() / "brimlet-locate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // Under root, browsers run as an unprivileged user, who must reach these executables.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file at `rel` under the root; executable scripts get `body` after a shebang.
  std::string file(const std::string& rel, const std::string& body = "exit 1",
                   bool executable = true) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement. The script is thus
    // complete before it is run, and Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    const auto run = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
    // The file without execute rights still exists and is readable by its owner, so only the
    // access check can rule it out.
    fs::permissions(p, executable ? run : fs::perms::owner_read);
    return p.string();
  }

  // Browsers folder with both layouts and several builds, system paths and PATH.
  BrowserLocator fake_machine() {
    // Only names paths and creates nothing. Whatever a test has not made with file(), such as
    // "sys/missing", must be skipped by the search.
    BrowserLocator loc;
    loc.browsers_path = (root_ / "pw").string();
    loc.search_path = {(root_ / "bin").string(), (root_ / "empty").string()};
    loc.headless_shells = {(root_ / "sys/shell").string(), (root_ / "sys/missing").string()};
    loc.chromium = {(root_ / "sys/chromium").string()};
    loc.chrome = {(root_ / "opt/chrome").string()};
    loc.msedge = {(root_ / "opt/msedge").string()};
    return loc;
  }

  // Drops the kinds so that a whole result can be compared, order included, in one expectation.
  static std::vector<std::string> paths(const std::vector<Candidate>& cands) {
    std::vector<std::string> out;
    for (const auto& c : cands)
      out.push_back(c.path);
    return out;
  }

  fs::path root_;
};

TEST_F(LocateTest, CandidatesComeInTheDocumentedOrder) {
  // The three builds mix both layouts and differ in digit count: 900 must come last, although as
  // text it would sort before 1100 and 1200.
  std::string shell_1200 =
      file("pw/chromium_headless_shell-1200/chrome-headless-shell-linux64/chrome-headless-shell");
  std::string shell_1100 = file("pw/chromium_headless_shell-1100/chrome-linux/headless_shell");
  std::string shell_900 = file("pw/chromium_headless_shell-900/chrome-linux/headless_shell");
  file("pw/chromium_headless_shell-1300/chrome-linux/readme.txt");        // no executable inside
  file("pw/chromium_headless_shell-latest/chrome-linux/headless_shell");  // not a build folder
  std::string pw_chromium = file("pw/chromium-1150/chrome-linux64/chrome");
  std::string pw_chromium_old = file("pw/chromium-1000/chrome-linux/chrome");
  std::string sys_shell = file("sys/shell");
  // Exists but cannot be run; it is added to the locator below and must be missing from every
  // expected list.
  file("sys/not-executable", "exit 0", false);
  std::string sys_chromium = file("sys/chromium");
  std::string path_shell = file("bin/chromium-headless-shell");
  std::string path_chromium = file("bin/chromium");
  std::string chrome = file("opt/chrome");
  BrowserLocator loc = fake_machine();
  loc.headless_shells.push_back((root_ / "sys/not-executable").string());

  // `channel` left as nullopt means that the caller named none, which differs from asking for
  // "chromium" only when headless.
  struct Case {
    bool headless;
    std::optional<std::string> channel;
    std::vector<std::string> expected;
  };
  // The fifth case finds one install path, while the sixth has a known channel whose file was
  // never created. That gives an empty list, not an exception.
  const Case cases[] = {
      {true,
       std::nullopt,
       {shell_1200, shell_1100, shell_900, sys_shell, path_shell, pw_chromium, pw_chromium_old,
        sys_chromium, path_chromium}},
      {true, "chromium", {pw_chromium, pw_chromium_old, sys_chromium, path_chromium}},
      {false, std::nullopt, {pw_chromium, pw_chromium_old, sys_chromium, path_chromium}},
      {false, "chromium", {pw_chromium, pw_chromium_old, sys_chromium, path_chromium}},
      {false, "chrome", {chrome}},
      {false, "msedge", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.headless ? "headless " : "headed ") + c.channel.value_or("-"));
    EXPECT_EQ(paths(loc.candidates(c.headless, c.channel)), c.expected);
  }
  // The list spans both kinds: the highest shell build is in front, and the Chromium found on PATH
  // is the last resort.
  auto shells = loc.candidates(true, std::nullopt);
  EXPECT_EQ(shells.front().kind, BrowserKind::headless_shell);
  EXPECT_EQ(shells.back().kind, BrowserKind::chromium);
  EXPECT_THROW(loc.candidates(true, "firefox"), BrowserError);
}

TEST_F(LocateTest, EnvironmentNamesTheBrowsersFolderAndTheDebianPackages) {
  // The lambda limits the override to the one call that reads it; the locator keeps its own copy
  // of the value for the checks below.
  const BrowserLocator loc = [&] {
    const testkit::ScopedEnv folder("PLAYWRIGHT_BROWSERS_PATH", root_.string());
    return BrowserLocator::from_environment();
  }();
  EXPECT_EQ(loc.browsers_path, root_.string());
  EXPECT_EQ(loc.headless_shells, std::vector<std::string>{REAL_SHELL});
  EXPECT_EQ(loc.chromium, std::vector<std::string>{"/usr/lib/chromium/chromium"});
  EXPECT_EQ(loc.chrome, std::vector<std::string>{"/opt/google/chrome/chrome"});
  EXPECT_EQ(loc.msedge, std::vector<std::string>{"/opt/microsoft/msedge/msedge"});
  // Here nullopt removes the variable, so the result does not depend on what the machine running
  // the tests has set.
  const testkit::ScopedEnv unset("PLAYWRIGHT_BROWSERS_PATH", std::nullopt);
  EXPECT_FALSE(BrowserLocator::from_environment().browsers_path.has_value());
}

// Three builds fail or work in different ways and are tried from the highest down: 1200 exits at
// once, 1100 never answers and 1000 starts the real shell.
TEST_F(LocateTest, LaunchFallsBackPastFailingExecutablesAndNamesEveryFailure) {
  boost::asio::io_context io;
  std::string broken = file("pw/chromium_headless_shell-1200/chrome-linux/headless_shell",
                            "echo 'fake shell: cannot open display' >&2\nexit 3");
  // `exec` replaces the script's shell, so the sleeping process is the launched one itself and
  // ending it leaves no child behind.
  std::string silent =
      file("pw/chromium_headless_shell-1100/chrome-linux/headless_shell", "exec sleep 30");
  // Passes all arguments on unchanged; the quotes around $@ keep an argument with spaces in one
  // piece.
  std::string working = file("pw/chromium_headless_shell-1000/chrome-linux/headless_shell",
                             std::string("exec ") + REAL_SHELL + " \"$@\"");
  BrowserLocator loc = fake_machine();

  LaunchOptions options;
  options.locator = loc;
  // Bounds the wait for the silent build, which would otherwise last its 30 seconds, yet leaves
  // the real browser time to start.
  options.timeout = 1500ms;
  auto browser = testkit::run_sync(io, Browser::launch(options));
  // The reported path is the wrapper script, which proves that the third build was reached and not
  // some other browser on the machine.
  EXPECT_EQ(browser->executable(), working);
  EXPECT_NE(browser->version().find("HeadlessChrome/"), std::string::npos) << browser->version();
  testkit::run_sync(io, browser->close());

  // Without the working one, the error names each executable tried and why it failed.
  fs::remove(working);
  // Nothing left can answer, so a shorter limit saves time. The number returns in the expected
  // message below.
  options.timeout = 300ms;
  try {
    testkit::run_sync(io, Browser::launch(options));
    ADD_FAILURE() << "launched";
  } catch (const BrowserError& e) {
    // The whole text is compared, so it also fixes the order of the attempts and the "; " between
    // them. The first part carries the exit status and what the script wrote to stderr.
    EXPECT_EQ(e.message(), "could not launch a browser (headless): " + broken +
                               ": exited with status 3: fake shell: cannot open display; " +
                               silent + ": did not answer within 300 ms")
        << e.message();
  }

  // A machine without any browser says where it looked.
  options.locator = BrowserLocator{};
  // A fresh locator has no browsers folder and no PATH, so this one path is the only place left to
  // name.
  options.locator->headless_shells = {(root_ / "nowhere/shell").string()};
  try {
    testkit::run_sync(io, Browser::launch(options));
    ADD_FAILURE() << "launched";
  } catch (const BrowserError& e) {
    // No executable was tried here, so the text lists the places searched instead of failures.
    EXPECT_EQ(e.message(),
              "no browser found (headless); looked for " + (root_ / "nowhere/shell").string());
  }
}

}  // namespace
}  // namespace brimlet::automation
