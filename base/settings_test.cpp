/*
 * Checks how settings reach a process: a .env file becomes environment variables, single values
 * are read and bounded, and the folders with scripts and sources are located. The in-process tests
 * write files below a private temporary folder, load them and compare the process environment,
 * which they share, so cleanup between tests matters. Lookups that depend on a program's place,
 * its working directory or a clean environment run a probe program as a child process and search
 * its printed lines.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::base::settings {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimlet-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // load_dotenv writes to the environment of this process, which outlives the test, and a
    // variable already set wins over the file. BRIMLET_BT_PLAIN left over from one test would
    // therefore hide the value the next one loads.
    for (const char* name : NAMES)
      ::unsetenv(name);
  }
  // Makes the parent folders first, since a stream cannot create them. The temporary stream is
  // closed at the end of its statement, so the text is in the file before the path is returned and
  // the call can be nested in load_dotenv.
  fs::path write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }
  fs::path write(const std::string& text) { return write(dir_ / ".env", text); }
  // Maps an unset variable to a marker, so that unset and empty stay apart: BRIMLET_BT_EMPTY is
  // expected as "" and BRIMLET_BT_OPEN as "<unset>".
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }

  // A further BRIMLET_BT_ variable that a test loads from a file belongs in this list, or TearDown
  // leaves it set.
  static constexpr const char* NAMES[] = {
      "BRIMLET_BT_PLAIN",  "BRIMLET_BT_SPACED",  "BRIMLET_BT_DQ",   "BRIMLET_BT_SQ",
      "BRIMLET_BT_EXPORT", "BRIMLET_BT_COMMENT", "BRIMLET_BT_HASH", "BRIMLET_BT_EMPTY",
      "BRIMLET_BT_KEEP",   "BRIMLET_BT_OPEN",    "BRIMLET_BT_EQ"};
  fs::path dir_;
};

// In double quotes a backslash escape is decoded, in single quotes it stays as two characters, and
// in both a # is text. Outside quotes a # after a space starts a comment, while the one in a#b is
// kept, and only the first = separates name from value.
TEST_F(SettingsTest, DotenvReadsTheCommonForms) {
  load_dotenv(
      write("# settings\n"
            "\n"
            "BRIMLET_BT_PLAIN=postgresql+psycopg://u:p@h:5432/brimlet\n"
            "  BRIMLET_BT_SPACED =  two words  \n"
            "BRIMLET_BT_DQ=\"line\\nnext \\\"q\\\" # kept\"\n"
            "BRIMLET_BT_SQ='raw \\n $x # kept'\n"
            "export BRIMLET_BT_EXPORT=yes\n"
            "BRIMLET_BT_COMMENT=value # a note\n"
            "BRIMLET_BT_HASH=a#b\n"
            "BRIMLET_BT_EMPTY=\n"
            "BRIMLET_BT_EQ=a=b=c\n"
            "BRIMLET_BT_OPEN=\"never closed\n"
            "not a setting\n"
            "1BAD=x\n"));
  // The unclosed quote must leave its variable unset; the two malformed lines after it have no
  // row, so they are only required not to make the load throw.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"BRIMLET_BT_PLAIN", "postgresql+psycopg://u:p@h:5432/brimlet"},
      {"BRIMLET_BT_SPACED", "two words"},
      {"BRIMLET_BT_DQ", "line\nnext \"q\" # kept"},
      {"BRIMLET_BT_SQ", "raw \\n $x # kept"},
      {"BRIMLET_BT_EXPORT", "yes"},
      {"BRIMLET_BT_COMMENT", "value"},
      {"BRIMLET_BT_HASH", "a#b"},
      {"BRIMLET_BT_EMPTY", ""},
      {"BRIMLET_BT_EQ", "a=b=c"},
      {"BRIMLET_BT_OPEN", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env(c.name), c.expected);
  }
}

TEST_F(SettingsTest, EnvironmentWinsAndAMissingFileIsNoError) {
  const ScopedEnv keep("BRIMLET_BT_KEEP", "from the environment");
  // The second name shows that the file was really read, so the first one keeping its value means
  // the file's line was passed over.
  load_dotenv(write("BRIMLET_BT_KEEP=from the file\nBRIMLET_BT_PLAIN=from the file\n"));
  EXPECT_EQ(env("BRIMLET_BT_KEEP"), "from the environment");
  EXPECT_EQ(env("BRIMLET_BT_PLAIN"), "from the file");
  EXPECT_NO_THROW(load_dotenv(dir_ / "missing.env"));
}

// BRIMLETBT and brimlet_bt_lower are near misses of the BRIMLET_ prefix: one lacks the underscore,
// the other has the wrong case. PLAYWRIGHT_BROWSERS_PATH is accepted without that prefix.
TEST_F(SettingsTest, DotenvSetsOnlyOurNamesAndNamesTheOthersOnce) {
  const struct {
    const char* name;
    bool taken;
  } cases[] = {
      {"BRIMLET_BT_PLAIN", true},
      {"PLAYWRIGHT_BROWSERS_PATH", true},
      {"GTK_MODULES", false},
      {"LD_PRELOAD", false},
      {"PATH", false},
      {"brimlet_bt_lower", false},
      {"BRIMLETBT", false},
  };
  // Unset for the test, so that a name wrongly taken would show.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  std::string text;
  for (const auto& c : cases) {
    // Held by pointer until the test ends, so growth of the vector moves the pointers and leaves
    // the guards in place.
    unset.push_back(std::make_unique<ScopedEnv>(c.name, std::nullopt));
    text += std::string(c.name) + "=planted-" + c.name + "\n";
  }
  // A second line for a refused name, which the warning must still list once.
  text += "GTK_MODULES=again\n";
  const fs::path file = write(text);

  ::testing::internal::CaptureStderr();
  load_dotenv(file);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env(c.name), c.taken ? std::string("planted-") + c.name : "<unset>");
    EXPECT_EQ(warned.find(c.name) != std::string::npos, !c.taken) << warned;
  }
  EXPECT_EQ(warned, "[settings] " + file.string() +
                        ": names that are not settings of ours, ignored: GTK_MODULES, "
                        "LD_PRELOAD, PATH, brimlet_bt_lower, BRIMLETBT\n");
  EXPECT_EQ(warned.find("planted"), std::string::npos) << "a value in the warning";
  EXPECT_EQ(warned.find("again"), std::string::npos) << "a value in the warning";

  // Only our names: no warning at all.
  ::testing::internal::CaptureStderr();
  load_dotenv(write("BRIMLET_BT_KEEP=x\nPLAYWRIGHT_BROWSERS_PATH=y\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SettingsTest, TheNamedEnvFileMustExist) {
  const fs::path named = write(dir_ / "conf" / "agent.env", "BRIMLET_BT_PLAIN=x\n");
  {
    ScopedEnv env_file_var(std::string(ENV_FILE_VARIABLE), named.string());
    EXPECT_EQ(env_file(), named);
  }
  ScopedEnv missing(std::string(ENV_FILE_VARIABLE), (dir_ / "nowhere.env").string());
  try {
    env_file();
    ADD_FAILURE() << "a missing BRIMLET_ENV_FILE was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere.env"), std::string::npos) << e.what();
  }
}

TEST_F(SettingsTest, PageScriptsFromTheVariableElseTheSourceTree) {
  {
    // dir_ holds no extract.js here, so the variable's folder is taken even without the scripts in
    // it.
    ScopedEnv named(std::string(JS_DIR_VARIABLE), dir_.string());
    EXPECT_EQ(js_dir(), dir_);
  }
  ScopedEnv unset(std::string(JS_DIR_VARIABLE), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(js_dir() / "extract.js")) << js_dir();
}

TEST(Settings, WholeNumbersWithinTheirBounds) {
  // Both bounds are inclusive, and spaces or tabs around the digits are dropped. With the bound
  // 1000, 0064 has four digits and passes while 00064 has five and fails. 9999999999 has as many
  // digits as 2147483647, so counting digits does not catch it and the value itself must be
  // compared without overflowing an int.
  const struct {
    std::string_view text;
    int min, max;
    std::optional<int> number;
  } cases[] = {
      {"2", 0, 1000, 2},
      {" 64\t", 0, 1000, 64},
      {"0", 0, 1000, 0},
      {"1000", 0, 1000, 1000},
      {"0064", 0, 1000, 64},  // as many digits as the bound has
      {"00064", 0, 1000, std::nullopt},
      {"1001", 0, 1000, std::nullopt},
      {"0", 1, 3600, std::nullopt},
      {"3600", 1, 3600, 3600},
      {"65535", 1, 65535, 65535},
      {"65536", 1, 65535, std::nullopt},
      {"2147483647", 0, 2147483647, 2147483647},
      {"9999999999", 0, 2147483647, std::nullopt},
      {"-1", 0, 1000, std::nullopt},
      {"+1", 0, 1000, std::nullopt},
      {"1e3", 0, 1000, std::nullopt},
      {"1 2", 0, 1000, std::nullopt},
      {"abc", 0, 1000, std::nullopt},
      {"", 0, 1000, std::nullopt},
      {"  ", 0, 1000, std::nullopt},
      {"\xD9\xA3", 0, 1000, std::nullopt},  // ٣, a digit elsewhere but not here
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_number(c.text, c.min, c.max), c.number) << c.text;
}

TEST(Settings, AnEmptyVariableCountsAsUnset) {
  {
    const ScopedEnv set("BRIMLET_BT_PLAIN", "x");
    EXPECT_EQ(get("BRIMLET_BT_PLAIN"), "x");
  }
  {
    const ScopedEnv empty("BRIMLET_BT_PLAIN", "");
    EXPECT_EQ(get("BRIMLET_BT_PLAIN"), std::nullopt);
  }
  const ScopedEnv unset("BRIMLET_BT_PLAIN", std::nullopt);
  EXPECT_EQ(get("BRIMLET_BT_PLAIN"), std::nullopt);
}

TEST(Settings, TheTreesThisCodeWasBuiltIn) {
  const fs::path build = BRIMLET_BUILD_ROOT;
  // The paths are judged after resolving ".." and need not exist. With a build root /w/out,
  // /w/out/../out/program is /w/out/program and inside, while /w/out/../elsewhere/program is
  // /w/elsewhere/program and outside.
  const struct {
    fs::path program;
    bool inside;
  } cases[] = {
      {build / "desktop" / "app" / "brimlet-desktop", true},
      {build / "a" / ".." / "b" / "program", true},
      {build / ".." / fs::path(build).filename() / "program", true},
      {build / ".." / "elsewhere" / "program", false},
      {"/opt/brimlet/bin/brimlet-desktop", false},
      {"relative/program", false},
      {fs::path(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_build_tree(c.program), c.inside) << c.program;
  EXPECT_EQ(source_tree(), fs::path(BRIMLET_SOURCE_DIR));
}

// Runs `program` in `cwd` with a clean environment plus `extra`; its standard output.
std::string run_probe(const fs::path& program, const fs::path& cwd, const std::string& extra) {
  // env -i drops the variables of the test run, so that none of them reaches the probe. extra goes
  // in unquoted as NAME=value words for env, so a value in it must hold no spaces. 2>&1 adds the
  // standard error, where the warnings go.
  const std::string command = "cd '" + cwd.string() + "' && env -i PATH=/usr/bin:/bin " + extra +
                              " '" + program.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  // None of the lines the tests search for is in this marker, so their EXPECT_NE checks fail and
  // print it.
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 512> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    out.append(buffer.data(), n);
  }
  return out;
}

TEST_F(SettingsTest, AnInstalledProgramFindsItsFilesFromAnywhere) {
  // <prefix>/bin/program with <prefix>/share/brimlet/js, run from a folder of its own.
  const fs::path prefix = dir_ / "prefix";
  const fs::path program = prefix / "bin" / "probe";
  fs::create_directories(program.parent_path());
  fs::copy_file(BRIMLET_SETTINGS_PROBE, program);
  write(prefix / "share" / "brimlet" / "js" / "extract.js", "// installed\n");
  const fs::path work = dir_ / "work";
  fs::create_directories(work);

  // No .env anywhere it looks: nothing read, and the installed scripts.
  std::string out = run_probe(program, work, "");
  EXPECT_NE(out.find("env_file=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("js_dir=" + (prefix / "share" / "brimlet" / "js").string()), std::string::npos)
      << out;

  // The working directory's .env, with the environment still winning.
  write(work / ".env", "BRIMLET_PROBE=from the working directory\n");
  out = run_probe(program, work, "");
  EXPECT_NE(out.find("env_file=" + (work / ".env").string()), std::string::npos) << out;
  EXPECT_NE(out.find("BRIMLET_PROBE=from the working directory"), std::string::npos) << out;
  out = run_probe(program, work, "BRIMLET_PROBE=set");
  EXPECT_NE(out.find("BRIMLET_PROBE=set"), std::string::npos) << out;

  // Only our names, the others named in one warning line: written after the whole file, so
  // the log level set there is in force.
  write(work / ".env",
        "LD_PRELOAD=/nowhere/planted.so\nBRIMLET_LOG_LEVEL=debug\nBRIMLET_PROBE=ours\n");
  out = run_probe(program, work, "");
  EXPECT_NE(out.find("BRIMLET_PROBE=ours\nLD_PRELOAD=<unset>\ndebug lines on\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[settings] " + (work / ".env").string() +
                     ": names that are not settings of ours, ignored: LD_PRELOAD\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("planted"), std::string::npos) << out;

  // BRIMLET_ENV_FILE wins over the working directory.
  const fs::path named = write(dir_ / "etc" / "brimlet.env", "BRIMLET_PROBE=named\n");
  // work/.env still says BRIMLET_PROBE=ours, so the value "named" can only come from the file in
  // the variable.
  out = run_probe(program, work, "BRIMLET_ENV_FILE=" + named.string());
  EXPECT_NE(out.find("BRIMLET_PROBE=named"), std::string::npos) << out;
}

// The page scripts of a program outside its build tree: beside it (the Windows package's
// layout), else in its prefix's share/brimlet/js; never the build machine's source tree,
// not even when neither is there.
TEST_F(SettingsTest, APackagedProgramFindsItsScriptsBesideIt) {
  // Paths are relative to dir_. The row "both" has scripts in both places and settles the order;
  // the row "bare" has none and still expects the share folder of its prefix, which is bare for
  // bare/bin/probe.
  const struct {
    const char* program;
    std::vector<const char*> folders;
    const char* expected;
  } cases[] = {
      {"pkg/probe", {"pkg/js"}, "pkg/js"},
      {"both/bin/probe", {"both/bin/js", "both/share/brimlet/js"}, "both/bin/js"},
      {"prefix/bin/probe", {"prefix/share/brimlet/js"}, "prefix/share/brimlet/js"},
      {"bare/bin/probe", {}, "bare/share/brimlet/js"},
  };
  for (const auto& c : cases) {
    const fs::path program = dir_ / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(BRIMLET_SETTINGS_PROBE, program);
    for (const char* folder : c.folders)
      write(dir_ / folder / "extract.js", "// placed\n");
    const std::string out = run_probe(program, dir_, "");
    EXPECT_NE(out.find("js_dir=" + (dir_ / c.expected).string() + "\n"), std::string::npos)
        << c.program << ": " << out;
    EXPECT_EQ(out.find(source_tree().string()), std::string::npos) << c.program << ": " << out;
  }
}

TEST_F(SettingsTest, LoadingMakesTheProcessNonDumpable) {
  // Secrets read from the settings must not end up in a core file.
  const std::string out = run_probe(BRIMLET_SETTINGS_PROBE, dir_, "");
  EXPECT_NE(out.find("dumpable=1 before load, 0 after\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace brimlet::base::settings
