/*
 * Installs and finds the headless browser shell by running an external driver. install() creates
 * the browsers folder, _driver() picks a script and a Node runtime from the candidate folders, and
 * run_installer() starts them as a child process whose output goes through LineSplitter to the
 * progress callback. is_ready() decides only from what is on disk, so it gives the same answer
 * after an installation as on a later start. Failures on the way are exceptions until install()
 * turns them into a progress line and false.
 */
#include "desktop/engine/browser_bootstrap.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/process.hpp"

namespace brimlet::desktop::engine::browser_bootstrap {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SHELL_FOLDER_PREFIX = "chromium_headless_shell-";
constexpr std::string_view SHELL_NAMES[] = {"headless_shell.exe", "chrome-headless-shell.exe",
                                            "headless_shell", "chrome-headless-shell"};
constexpr std::string_view INSTALL_FAILED = "설치 오류: ";

#ifdef _WIN32
constexpr char NODE_NAME[] = "node.exe";
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char NODE_NAME[] = "node";
constexpr char PATH_SEPARATOR = ':';
#endif

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
bool is_file(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

// The file name must equal one of the names exactly, case included; the names of every platform
// are accepted on each.
bool is_shell(const fs::directory_entry& entry) {
  std::error_code code;
  if (!entry.is_regular_file(code)) return false;
  const std::string name = utf8(entry.path().filename());
  for (const std::string_view shell : SHELL_NAMES) {
    if (name == shell) return true;
  }
  return false;
}

// Stops at the first match. An error while opening or stepping ends the walk and counts as no
// shell.
bool holds_shell(const fs::path& folder) {
  std::error_code code;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, code);
  for (const fs::recursive_directory_iterator end; !code && it != end; it.increment(code)) {
    if (is_shell(*it)) return true;
  }
  return false;
}

// Takes the first hit from left to right, as a command shell would.
std::optional<fs::path> node_on_path() {
  const auto path = base::settings::get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(PATH_SEPARATOR), rest.size());
    const std::string_view entry = rest.substr(0, end);
    // The last entry has no separator after it: with "/b" left, end is 2 and end + 1 is 3, past
    // the size, so the cut is held to 2.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (entry.empty()) continue;  // the working directory is never searched
    const fs::path candidate = fs::path(std::string(entry)) / NODE_NAME;
    // A relative entry is passed over too, since what it names depends on the working directory.
    if (candidate.is_absolute() && is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The driver in one driver folder, when it holds one.
std::optional<Driver> driver_in(const fs::path& folder) {
  const fs::path script = folder / "node_modules" / "playwright-core" / "cli.js";
  if (!is_file(script)) return std::nullopt;
  // A runtime beside the script wins over PATH; without either the folder counts as holding no
  // driver.
  fs::path runtime = folder / NODE_NAME;
  if (!is_file(runtime)) {
    auto found = node_on_path();
    if (!found) return std::nullopt;
    runtime = std::move(*found);
  }
  return Driver{std::move(runtime), script};
}

// Candidates in order of preference; whether they exist is tested later, in driver_in().
std::vector<fs::path> driver_folders() {
  std::vector<fs::path> folders;
  if (const auto named = base::settings::get(DRIVER_VARIABLE)) {
    folders.emplace_back(*named);
  }
  const fs::path program = base::settings::program_path();
  if (!program.empty()) {
    folders.push_back(program.parent_path() / "driver");
    if (base::settings::in_build_tree(program)) {
      folders.push_back(base::settings::source_tree() / "bench" / "browser");
    }
  }
  return folders;
}

// Must not throw: install() calls it from a catch block, and run_installer() in the middle of
// reading the child's output.
void report(const Progress& progress, const std::string& line) {
  if (!progress) return;
  try {
    progress(line);
  } catch (...) {
    // What the page shows is a courtesy; the installation goes on without it.
    base::log::debug_error("browser-bootstrap", "the progress display failed");
  }
}

// Runs the driver to its end: its exit status.
int run_installer(const Progress& progress) {
  const Driver driver = _driver();
  // The browsers folder is passed explicitly, so the driver installs into the folder that
  // is_ready() scans.
  platform::OutputChild child(driver.runtime,
                              {utf8(driver.script), "install", "chromium", "--only-shell"},
                              {{BROWSERS_PATH_VARIABLE, utf8(browsers_dir())}});
  LineSplitter lines([&progress](const std::string& line) { report(progress, line); });
  std::string buffer(16 * 1024, '\0');
  // A read of 0 bytes ends the loop. A block may end inside a line or a character; the splitter
  // keeps the rest for the next one.
  while (const std::size_t got = child.read(buffer.data(), buffer.size())) {
    lines.feed(std::string_view(buffer.data(), got));
  }
  lines.finish();
  return child.wait();
}

// Call only from within a catch block: a bare throw with no current exception ends the program.
// filesystem_error comes first because it is itself a std::exception.
std::string kind_and_text_of_current_error() {
  try {
    throw;
  } catch (const fs::filesystem_error& e) {
    return "OSError: " + std::string(e.what());
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "Error: unknown failure";
  }
}

}  // namespace

fs::path browsers_dir() {
  return platform::local_data_dir() / "browsers";
}

void use_browsers_dir_by_default() {
  if (base::settings::get(BROWSERS_PATH_VARIABLE)) return;
#ifdef _WIN32
  _wputenv_s(L"PLAYWRIGHT_BROWSERS_PATH", browsers_dir().c_str());
#else
  ::setenv(BROWSERS_PATH_VARIABLE, browsers_dir().c_str(), 1);
#endif
}

bool is_ready() {
  std::error_code code;
  fs::directory_iterator it(browsers_dir(), code);
  for (const fs::directory_iterator end; !code && it != end; it.increment(code)) {
    const std::string name = utf8(it->path().filename());
    // Separate from the loop's code, so an entry whose kind cannot be read is skipped without
    // ending the scan.
    std::error_code kind;
    if (name.starts_with(SHELL_FOLDER_PREFIX) && it->is_directory(kind) && holds_shell(*it)) {
      return true;
    }
  }
  return false;
}

Driver _driver() {
  const std::vector<fs::path> folders = driver_folders();
  for (const fs::path& folder : folders) {
    if (auto driver = driver_in(folder)) return *driver;
  }
  std::string places;
  for (const fs::path& folder : folders)
    places += (places.empty() ? "" : ", ") + utf8(folder);
  throw RuntimeError("no browser driver (node_modules/playwright-core/cli.js and node) in " +
                     (places.empty() ? std::string("any known place") : places));
}

bool install(const Progress& progress) {
  int status = -1;
  try {
    fs::create_directories(browsers_dir());
    status = run_installer(progress);
  } catch (...) {
    report(progress, std::string(INSTALL_FAILED) + kind_and_text_of_current_error());
    return false;
  }
  // Exit status 0 alone is not enough; the shell must also be found on disk.
  return status == 0 && is_ready();
}

void LineSplitter::feed(std::string_view bytes) {
  for (const char c : bytes) {
    // after_cr_ outlives the call, so "a\r" in one block and "\nb" in the next still make one line
    // end.
    const bool skip_lf = after_cr_ && c == '\n';
    after_cr_ = c == '\r';
    if (skip_lf) continue;
    if (c == '\n' || c == '\r') {
      emit();
      continue;
    }
    line_ += c;
    // Bounds the memory used by output that has no line end.
    if (line_.size() >= MAX_LINE_BYTES) emit();
  }
}

void LineSplitter::finish() {
  emit();
  after_cr_ = false;
}

void LineSplitter::emit() {
  // Repairing the bytes waits for the whole line, so a character split between two blocks is
  // joined first.
  const std::string text = base::trim(base::to_valid_utf8(line_));
  // Cleared before the callback runs, so a callback that throws does not leave the line to be
  // handed on twice.
  line_.clear();
  if (!text.empty()) on_line_(text);
}

}  // namespace brimlet::desktop::engine::browser_bootstrap
