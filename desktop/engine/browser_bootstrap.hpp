#pragma once
// The headless shell the collection runs on, installed on the first run into a folder of
// the user's own by the automation driver's own installer command; the application has
// no download code for browsers.
//
// The driver is the npm package playwright-core run by Node. It is found in a driver
// folder laid out as
//     <folder>/node_modules/playwright-core/cli.js
//     <folder>/node(.exe)          (optional: else `node` from PATH)
// which is, in this order:
//   1. the folder named by BRIMLET_PLAYWRIGHT_DRIVER;
//   2. `driver` beside the running program (the packaged application);
//   3. bench/browser of the source tree, for a program run from its build tree
//      (`npm install` there brings playwright-core).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::desktop::engine::browser_bootstrap {

inline constexpr char BROWSERS_PATH_VARIABLE[] = "PLAYWRIGHT_BROWSERS_PATH";
inline constexpr char DRIVER_VARIABLE[] = "BRIMLET_PLAYWRIGHT_DRIVER";

// The browsers folder: the machine-local data folder's "browsers".
std::filesystem::path browsers_dir();

// Makes the browsers folder the driver's default: sets PLAYWRIGHT_BROWSERS_PATH to it
// unless it already holds a value. The shell calls it first thing, before any thread
// starts (it writes the environment).
void use_browsers_dir_by_default();

// Whether the browsers folder holds a "chromium_headless_shell-*" folder with a shell
// executable (chrome-headless-shell or headless_shell, with or without ".exe") at any
// depth below it.
bool is_ready();

// Receives the installer's output, one trimmed, non-blank line at a time.
using Progress = std::function<void(const std::string& line)>;

// Runs the driver's "install chromium --only-shell" into the browsers folder, handing
// its output to `progress` (may be empty). True when the driver exits with 0 and a shell
// is ready afterwards. Every failure is false; one to find or start the driver, or to
// read its output, first reaches `progress` as "설치 오류: {kind}: {text}".
bool install(const Progress& progress = {});

struct Driver {
  std::filesystem::path runtime;  // node
  std::filesystem::path script;   // playwright-core's cli.js
};

// The driver (see above); a RuntimeError naming the places looked at when there is none.
Driver _driver();

// Cuts output into lines at LF, CR or CR LF and hands each trimmed, non-blank line, with
// undecodable bytes replaced by U+FFFD, to a callback. Lines longer than MAX_LINE_BYTES
// are handed on in parts of that size.
class LineSplitter {
 public:
  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

  explicit LineSplitter(std::function<void(const std::string&)> on_line)
      : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  // The last line, when the output did not end with a line end.
  void finish();

 private:
  void emit();

  std::function<void(const std::string&)> on_line_;
  std::string line_;
  bool after_cr_ = false;
};

}  // namespace brimlet::desktop::engine::browser_bootstrap
