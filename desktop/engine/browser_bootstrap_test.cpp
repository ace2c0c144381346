/*
 * Runs install() end to end: a real Node process executes a scripted driver in a temporary folder,
 * and the tests compare what it was given, what it printed and what it left on disk. A test first
 * writes plan.json through plan(), then installs, then reads seen.json through seen(), which
 * exists only once the script has run. Environment variables steer where the driver, Node and the
 * browsers folder are looked for. The tests on readiness, driver search and line splitting call
 * those functions directly and need no process.
 */
#include "desktop/engine/browser_bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::engine::browser_bootstrap {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::ScopedEnv;

// Creates the missing parent folders and replaces an existing file, so a test can write a new plan
// over an old one.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The plan is JSON text, which cannot carry bytes such as 0xFF that are not UTF-8, so output
// travels as hex: "\xFF\r" becomes "ff0d" and the script turns it back.
std::string hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned: a negative char would shift to a negative index into HEX.
  for (const unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  }
  return out;
}

// A stand-in for playwright-core's command line, run by the real Node: it does what
// plan.json beside it says (output pieces, files to create under PLAYWRIGHT_BROWSERS_PATH,
// an exit status or a signal) and writes down what it was given.
constexpr char FIXTURE_CLI[] = R"js(
const fs = require('fs');
const path = require('path');
const plan = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'plan.json'), 'utf8'));
fs.writeFileSync(path.join(__dirname, '..', '..', 'seen.json'), JSON.stringify({
  args: process.argv.slice(1),
  browsers: process.env.PLAYWRIGHT_BROWSERS_PATH || null,
}));
for (const file of plan.create) {
  const target = path.join(process.env.PLAYWRIGHT_BROWSERS_PATH, file);
  fs.mkdirSync(path.dirname(target), {recursive: true});
  fs.writeFileSync(target, '');
}
process.stderr.write(Buffer.from(plan.errors, 'hex'));
for (const piece of plan.output) process.stdout.write(Buffer.from(piece, 'hex'));
if (plan.signal) process.kill(process.pid, plan.signal);
process.exitCode = plan.exit;
)js";

// The defaults describe a driver that prints nothing, creates nothing and exits with 0, so a test
// names only what differs.
struct Plan {
  std::vector<std::string> output{};
  std::string errors{};
  std::vector<std::string> create{};
  int exit = 0;
  std::string signal{};
};

// Gives each test its own driver folder and home below one temporary folder. The driver folder
// starts without a node file, so Node comes from PATH unless a test writes one there.
class BrowserBootstrapTest : public ::testing::Test {
 protected:
  BrowserBootstrapTest() {
    root_ = temp_.path();
    home_env_.emplace("HOME", (root_ / "home").string());
    driver_ = root_ / "driver";
    write_file(driver_ / "node_modules" / "playwright-core" / "cli.js", FIXTURE_CLI);
    driver_env_.emplace(DRIVER_VARIABLE, driver_.string());
  }

  void plan(const Plan& plan) {
    Json output = Json::array();
    for (const auto& piece : plan.output)
      output.push_back(hex(piece));
    // An empty signal becomes null, which the script takes as no signal; otherwise it kills itself
    // after writing its output.
    Json signal = plan.signal.empty() ? Json(nullptr) : Json(plan.signal);
    write_file(driver_ / "plan.json", base::dumps(Json{{"output", output},
                                                       {"errors", hex(plan.errors)},
                                                       {"create", plan.create},
                                                       {"exit", plan.exit},
                                                       {"signal", signal}}));
  }

  // Call it only after a run: the script writes the file, and each run replaces it.
  Json seen() const { return base::parse_json(read_file(driver_ / "seen.json")); }

  // install() with the progress lines it reported.
  std::pair<bool, std::vector<std::string>> run_install() {
    std::vector<std::string> lines;
    const bool ok = install([&](const std::string& line) { lines.push_back(line); });
    return {ok, lines};
  }

  // Declared first and so destroyed last, after the members that point into the folder.
  testkit::TempDir temp_{"brimlet-browsers"};
  fs::path root_;
  fs::path driver_;
  ScopedEnv local_env_{"LOCALAPPDATA", std::nullopt};
  // Optional because the value is built from root_, which is only set in the constructor's body.
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> driver_env_;
};

// A path that satisfies is_ready(): the folder prefix, then a known shell name at some depth.
constexpr char SHELL[] = "chromium_headless_shell-1187/chrome-linux/headless_shell";

TEST_F(BrowserBootstrapTest, BrowsersFolderIsInTheLocalDataFolder) {
  EXPECT_EQ(browsers_dir(), root_ / "home" / "Brimlet" / "browsers");
}

// The cases separate the three conditions: the prefix of the top folder, the exact file name, and
// that the first is a folder while the second is a regular file.
TEST_F(BrowserBootstrapTest, ReadyOnlyWithAShellBelowAMatchingFolder) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool ready;
  } cases[] = {
      {"no browsers folder", {}, {}, false},
      {"an empty browsers folder", {}, {""}, false},
      {"a matching folder without a shell", {"chromium_headless_shell-1187/README"}, {}, false},
      {"the Windows name",
       {"chromium_headless_shell-1187/chrome-win/headless_shell.exe"},
       {},
       true},
      {"the newer Windows name",
       {"chromium_headless_shell-1187/chrome-headless-shell-win64/chrome-headless-shell.exe"},
       {},
       true},
      {"the Linux name", {SHELL}, {}, true},
      {"the newer Linux name",
       {"chromium_headless_shell-1187/chrome-headless-shell-linux64/chrome-headless-shell"},
       {},
       true},
      {"several folders deep",
       {"chromium_headless_shell-1/a/b/c/d/e/headless_shell.exe"},
       {},
       true},
      {"nothing after the dash", {"chromium_headless_shell-/headless_shell"}, {}, true},
      {"directly in the browsers folder", {"headless_shell.exe"}, {}, false},
      {"below another browser's folder", {"chromium-1187/chrome-linux/headless_shell"}, {}, false},
      {"a folder of the shell's name", {}, {"chromium_headless_shell-1/headless_shell.exe"}, false},
      {"a file of the folder's name", {"chromium_headless_shell-1"}, {}, false},
      {"another shell name", {"chromium_headless_shell-1/chrome.exe"}, {}, false},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Without this a shell from an earlier case would make the later ones ready.
    fs::remove_all(browsers_dir(), ignored);
    for (const auto& file : c.files)
      write_file(browsers_dir() / file, "");
    for (const auto& folder : c.folders)
      fs::create_directories(browsers_dir() / folder);
    EXPECT_EQ(is_ready(), c.ready) << c.what;
  }
}

TEST_F(BrowserBootstrapTest, BrowsersPathDefaultsToTheFolderUnlessSet) {
  {
    // The inner block ends this scope before the next one takes over the same variable.
    const ScopedEnv unset(BROWSERS_PATH_VARIABLE, std::nullopt);
    use_browsers_dir_by_default();
    EXPECT_EQ(std::getenv(BROWSERS_PATH_VARIABLE), browsers_dir().string());
  }
  const ScopedEnv set(BROWSERS_PATH_VARIABLE, "/elsewhere/browsers");
  use_browsers_dir_by_default();
  EXPECT_STREQ(std::getenv(BROWSERS_PATH_VARIABLE), "/elsewhere/browsers");

  // The installer and the check still use the browsers folder.
  plan({.create = {SHELL}});
  EXPECT_TRUE(install());
  EXPECT_EQ(seen()["browsers"], browsers_dir().string());
  EXPECT_TRUE(is_ready());
  EXPECT_STREQ(std::getenv(BROWSERS_PATH_VARIABLE), "/elsewhere/browsers");
}

TEST_F(BrowserBootstrapTest, InstallRunsTheDriversInstallCommand) {
  plan({.create = {SHELL}});
  const auto [ok, lines] = run_install();
  EXPECT_TRUE(ok);
  // The plan prints nothing, and a successful installation adds no line of its own.
  EXPECT_THAT(lines, ElementsAre());
  const Json given = seen();
  // The script drops argv[0], Node's own path, so the list starts with the script.
  EXPECT_EQ(given["args"],
            Json::array({(driver_ / "node_modules" / "playwright-core" / "cli.js").string(),
                         "install", "chromium", "--only-shell"}));
  EXPECT_EQ(given["browsers"], browsers_dir().string());
  EXPECT_TRUE(is_ready());
}

TEST_F(BrowserBootstrapTest, OutputBecomesTrimmedNonBlankLines) {
  // The pieces break inside CR LF pairs on purpose; the result must be the same whether the pipe
  // delivers them joined or apart. U+3000 is white space to the trimming, so lines made of it
  // vanish. In the last piece LF ends "b", the two CRs give blank lines that are dropped, and
  // "last" has no line end, so it comes from finish().
  plan({.output = {"Downloading 10%\rDownloading 20%\r", "\nDone\n\n   \n\t\u3000\r\n",
                   "\xFF\xFE\x41 bad\r\n  trimmed \u3000\n", "a\r", "\nb\n\r\rlast"},
        .errors = "warning on stderr\n",
        .create = {SHELL}});
  const auto [ok, lines] = run_install();
  EXPECT_TRUE(ok);
  // Standard error joins the same pipe (the fixture writes it first).
  EXPECT_THAT(lines, ElementsAre("warning on stderr", "Downloading 10%", "Downloading 20%", "Done",
                                 "\uFFFD\uFFFDA bad", "trimmed", "a", "b", "last"));
}

TEST_F(BrowserBootstrapTest, FailuresOfTheDriverAreFalse) {
  // In each case the driver starts and its output is read to the end, so no exception arises: the
  // false result comes from the exit status or from the missing shell, and no error line is added.
  const struct {
    const char* what;
    Plan plan;
  } cases[] = {
      {"exit 0 without a shell", {.output = {"done\n"}}},
      {"a shell but exit 3", {.create = {SHELL}, .exit = 3}},
      {"a shell but killed", {.create = {SHELL}, .signal = "SIGKILL"}},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(browsers_dir(), ignored);
    plan(c.plan);
    // Removed so that seen() below proves a run in this case and not in the one before.
    fs::remove(driver_ / "seen.json", ignored);
    const auto [ok, lines] = run_install();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(seen()["args"][1], "install") << c.what;  // the driver ran
    for (const auto& line : lines)
      EXPECT_THAT(line, ::testing::Not(HasSubstr("설치 오류")));
  }
}

TEST_F(BrowserBootstrapTest, DriverThatCannotStartIsReportedOnce) {
  plan({.create = {SHELL}});
  write_file(driver_ / "node", "not a program");
  // A node file in the driver folder goes before PATH, and without execute permission it cannot be
  // started. The search only asks for a regular file, so the failure comes at the start of the
  // process.
  fs::permissions(driver_ / "node", fs::perms::owner_read | fs::perms::owner_write);
  const auto [ok, lines] = run_install();
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("설치 오류: OSError: "));
  EXPECT_THAT(lines[0], HasSubstr((driver_ / "node").string()));
  // The script never ran, so the one line came from install() itself.
  EXPECT_FALSE(fs::exists(driver_ / "seen.json"));
  EXPECT_FALSE(install());  // without a progress function
}

TEST_F(BrowserBootstrapTest, BrowsersFolderThatCannotBeMadeIsReported) {
  // A regular file in the place of a parent folder makes create_directories() throw before any
  // driver is looked for.
  write_file(root_ / "home" / "Brimlet", "a file where the folder should be");
  plan({.create = {SHELL}});
  const auto [ok, lines] = run_install();
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("설치 오류: OSError: "));
}

TEST_F(BrowserBootstrapTest, DriverIsFoundInItsFolderOrWithNodeFromPath) {
  const fs::path bin = root_ / "bin";
  write_file(bin / "node", "");
  // The value holds a relative entry, an empty one and then the absolute folder, so the first two
  // must be passed over to reach node.
  const ScopedEnv path("PATH", "relative/bin::" + bin.string());
  EXPECT_EQ(_driver().runtime, bin / "node");
  EXPECT_EQ(_driver().script, driver_ / "node_modules" / "playwright-core" / "cli.js");

  // With a node file of its own the driver folder no longer needs PATH. Empty files are enough,
  // since nothing is started here.
  write_file(driver_ / "node", "");
  EXPECT_EQ(_driver().runtime, driver_ / "node");
}

TEST_F(BrowserBootstrapTest, WithoutADriverTheSearchFallsBackToTheSourceTree) {
  const ScopedEnv path("PATH", (root_ / "nowhere").string());
  const ScopedEnv folder(DRIVER_VARIABLE, (root_ / "empty").string());
  // The test program runs from its build tree, so the source tree's bench/browser is the
  // last place looked at; without Node on PATH there is no driver anywhere.
  try {
    const Driver found = _driver();
    FAIL() << "found " << found.runtime << " " << found.script;
  } catch (const RuntimeError& e) {
    // The message lists the places in search order, so both the named folder and the last fallback
    // must be in it.
    EXPECT_THAT(e.message(), HasSubstr((root_ / "empty").string()));
    EXPECT_THAT(e.message(), HasSubstr(BRIMLET_SOURCE_DIR "/bench/browser"));
  }
  // The same error, thrown inside install(), becomes a single progress line and a false result.
  const auto [ok, lines] = run_install();
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("설치 오류: RuntimeError: no browser driver"));
}

TEST(LineSplitter, LongLinesArePassedOnInParts) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](const std::string& line) { lines.push_back(line); });
  // No line end is fed: the first part goes out when the line reaches 65536 bytes, and finish()
  // hands on the remaining 5, so no byte is lost at the cut.
  splitter.feed(std::string(LineSplitter::MAX_LINE_BYTES + 5, 'x'));
  splitter.finish();
  EXPECT_EQ(lines,
            (std::vector<std::string>{std::string(LineSplitter::MAX_LINE_BYTES, 'x'), "xxxxx"}));
}

}  // namespace
}  // namespace brimlet::desktop::engine::browser_bootstrap
