/*
 * Builds an ordered list of paths where a browser might be, then either keeps those that can be
 * run or reports where it looked. A BrowserLocator holds the roots, filled from the environment or
 * by the caller, and collect() turns them into a Places according to the headless flag and
 * channel. Places carries two lists built in the same pass: concrete files for candidates() and
 * readable patterns for places(). Since both come from collect(), the error text stays in step
 * with the search. The order of the add calls is the order of preference, and nothing is cached
 * between calls.
 */
#include "automation/locate.hpp"

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "automation/errors.hpp"
#include "automation/process.hpp"
#include "base/settings.hpp"

namespace brimlet::automation {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// A colon cannot separate folders on Windows, where it is part of a drive such as "C:".
constexpr char PATH_SEPARATOR = ';';
// Paths relative to one build folder, tried in this order within each build.
const std::vector<std::string> SHELL_LAYOUTS = {
    "chrome-headless-shell-win64/chrome-headless-shell.exe", "chrome-win/headless_shell.exe"};
const std::vector<std::string> CHROMIUM_LAYOUTS = {"chrome-win64/chrome.exe",
                                                   "chrome-win/chrome.exe"};
// With no command names, add_commands() adds neither files nor patterns, so PATH plays no part in
// the search on Windows.
const std::vector<std::string> SHELL_COMMANDS = {};
const std::vector<std::string> CHROMIUM_COMMANDS = {};
#else
constexpr char PATH_SEPARATOR = ':';
const std::vector<std::string> SHELL_LAYOUTS = {
    "chrome-headless-shell-linux64/chrome-headless-shell", "chrome-linux/headless_shell"};
const std::vector<std::string> CHROMIUM_LAYOUTS = {"chrome-linux64/chrome", "chrome-linux/chrome"};
const std::vector<std::string> SHELL_COMMANDS = {"chromium-headless-shell",
                                                 "chrome-headless-shell"};
const std::vector<std::string> CHROMIUM_COMMANDS = {"chromium", "chromium-browser"};
#endif

using detail::path_of;
using detail::text_of;

// A variable's value in UTF-8; nullopt when unset or empty. Windows keeps the environment
// in UTF-16, and the desktop sets the browsers folder there as such (it may name the user's
// folder in any script): read in full, not through the narrow copy the settings read.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
  // The returned pointer belongs to the C runtime, so the value is converted into a string of its
  // own before returning.
  const wchar_t* value = _wgetenv(base::win::to_wide(name).c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return base::win::to_utf8(value);
#else
  return base::settings::get(name);
#endif
}

// Empty parts are dropped, so no empty folder name reaches the search. With ':' as separator,
// "/a::/b" gives "/a" and "/b": the part at 3 has no length, and the last part ends at 6, which
// moves start to 7 and past the size.
std::vector<std::string> split_path(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  const std::string& text = *value;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(PATH_SEPARATOR, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Build folders named `prefix` + digits, highest build first.
std::vector<fs::path> build_folders(const fs::path& root, const std::string& prefix) {
  std::vector<std::pair<long long, fs::path>> found;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable root from throwing; the loop just ends, with
  // the folders found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text_of(it->path().filename());
    // A name equal to the prefix is refused too. Its digits would be empty, which all_of accepts
    // but stoll rejects with an exception.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = name.substr(prefix.size());
    // Twelve digits always fit a long long, so stoll below cannot overflow.
    if (digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    found.emplace_back(std::stoll(digits), it->path());
  }
  // Builds compare as numbers, so 1200 comes before 900, which a text sort would reverse. Equal
  // numbers such as "0100" and "100" keep the order the folder listing gave them.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [build, path] : found)
    out.push_back(std::move(path));
  return out;
}

// Errors count as "no", so a missing path is simply not a candidate. Windows has no execute bit to
// ask for, hence a regular file is enough there.
bool is_executable(const std::string& path) {
  std::error_code ec;
#ifdef _WIN32
  return fs::is_regular_file(path_of(path), ec);
#else
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
#endif
}

struct Places {
  std::vector<Candidate> paths;       // concrete files, existing or not
  std::vector<std::string> patterns;  // what was looked at, for error texts

  // The first mention of a path wins and keeps its kind and rank; a repeat adds nothing to either
  // list. Callers pass `listed` as false when they add one shorter pattern of their own instead of
  // each file.
  void add(std::string path, BrowserKind kind, bool listed = true) {
    for (const auto& c : paths) {
      if (c.path == path) return;
    }
    if (listed) patterns.push_back(path);
    paths.push_back({std::move(path), kind});
  }
};

// Builds form the outer loop, so a newer build in the second layout still comes before an older
// build in the first. The pattern is added even when no build was found, so that error texts name
// the folder.
void add_browsers_folder(Places& places, const BrowserLocator& loc, const std::string& prefix,
                         const std::vector<std::string>& layouts, BrowserKind kind) {
  if (!loc.browsers_path || loc.browsers_path->empty()) return;
  const fs::path root = path_of(*loc.browsers_path);
  for (const auto& folder : build_folders(root, prefix)) {
    for (const auto& layout : layouts)
      places.add(text_of(folder / path_of(layout)), kind, false);
  }
  places.patterns.push_back(text_of(root / path_of(prefix + "*")));
}

// The command name outranks the folder: the first name is looked for in all of PATH before the
// second name is tried at all.
void add_commands(Places& places, const BrowserLocator& loc,
                  const std::vector<std::string>& commands, BrowserKind kind) {
  for (const auto& name : commands) {
    for (const auto& dir : loc.search_path)
      places.add(text_of(path_of(dir) / path_of(name)), kind, false);
    if (!loc.search_path.empty()) places.patterns.push_back(name + " on PATH");
  }
}

void add_all(Places& places, const std::vector<std::string>& paths, BrowserKind kind) {
  for (const auto& p : paths)
    places.add(p, kind);
}

void add_chromium(Places& places, const BrowserLocator& loc) {
  add_browsers_folder(places, loc, "chromium-", CHROMIUM_LAYOUTS, BrowserKind::chromium);
  add_all(places, loc.chromium, BrowserKind::chromium);
  add_commands(places, loc, CHROMIUM_COMMANDS, BrowserKind::chromium);
}

// A given channel decides alone and `headless` is then ignored. Without one, headless puts the
// shells in front of full Chromium, so Chromium remains the fallback.
Places collect(const BrowserLocator& loc, bool headless,
               const std::optional<std::string>& channel) {
  Places places;
  if (!channel) {
    if (headless) {
      add_browsers_folder(places, loc, "chromium_headless_shell-", SHELL_LAYOUTS,
                          BrowserKind::headless_shell);
      add_all(places, loc.headless_shells, BrowserKind::headless_shell);
      add_commands(places, loc, SHELL_COMMANDS, BrowserKind::headless_shell);
    }
    add_chromium(places, loc);
  } else if (*channel == "chromium") {
    add_chromium(places, loc);
  } else if (*channel == "chrome") {
    add_all(places, loc.chrome, BrowserKind::chromium);
#ifndef _WIN32
    add_commands(places, loc, {"google-chrome", "google-chrome-stable"}, BrowserKind::chromium);
#endif
  } else if (*channel == "msedge") {
    add_all(places, loc.msedge, BrowserKind::chromium);
#ifndef _WIN32
    add_commands(places, loc, {"microsoft-edge", "microsoft-edge-stable"}, BrowserKind::chromium);
#endif
  } else {
    throw BrowserError("unknown browser channel \"" + *channel +
                       "\" (known: chromium, chrome, msedge)");
  }
  return places;
}

}  // namespace

BrowserLocator BrowserLocator::from_environment() {
  BrowserLocator loc;
  loc.browsers_path = variable("PLAYWRIGHT_BROWSERS_PATH");
  loc.search_path = split_path(variable("PATH"));
#ifdef _WIN32
  // The per-user root comes first, so a browser installed for the user is preferred to one for the
  // whole machine. Unset roots are skipped, as the suffix alone would make a path without a drive.
  for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    const std::optional<std::string> root = variable(var);
    if (!root) continue;
    loc.chrome.push_back(*root + "\\Google\\Chrome\\Application\\chrome.exe");
    loc.msedge.push_back(*root + "\\Microsoft\\Edge\\Application\\msedge.exe");
  }
#else
  // The package's own binaries rather than /usr/bin/chromium, a shell wrapper that adds
  // extension flags and sources /etc/chromium.d on every start.
  loc.headless_shells = {"/usr/lib/chromium/chromium-headless-shell"};
  loc.chromium = {"/usr/lib/chromium/chromium"};
  loc.chrome = {"/opt/google/chrome/chrome"};
  loc.msedge = {"/opt/microsoft/msedge/msedge"};
#endif
  return loc;
}

std::vector<Candidate> BrowserLocator::candidates(bool headless,
                                                  const std::optional<std::string>& channel) const {
  std::vector<Candidate> out;
  // The loop keeps the temporary Places alive through its member, so moving the candidates out of
  // it is fine. Files are checked at this moment only; one may be gone by the time it is started.
  for (auto& c : collect(*this, headless, channel).paths) {
    if (is_executable(c.path)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> BrowserLocator::places(bool headless,
                                                const std::optional<std::string>& channel) const {
  // Unlike candidates(), this does not check whether anything exists, so it can describe a search
  // that found nothing.
  return collect(*this, headless, channel).patterns;
}

}  // namespace brimlet::automation
