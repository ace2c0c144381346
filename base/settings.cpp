/*
 * Completes the process environment from a .env file and finds the program's data files. load()
 * does its work once: it makes the process non-dumpable, lets env_file() choose a file, and has
 * load_dotenv() pass each line through parse_dotenv_line() and set the permitted names that are
 * still unset. The environment itself is the shared store, which get() reads back. Both env_file()
 * and js_dir() try an explicit variable first, then fixed places, and turn to the source tree only
 * for a program inside its build tree.
 */
#include "base/settings.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#if !defined(BRIMLET_SOURCE_ROOT) || !defined(BRIMLET_BUILD_ROOT)
#error "BRIMLET_SOURCE_ROOT and BRIMLET_BUILD_ROOT must name the source and build trees"
#endif

namespace brimlet::base::settings {
namespace {

namespace fs = std::filesystem;

// Reads left to right, taking a backslash and its follower together, so an escaped backslash
// before "n" gives a backslash and an "n", not a newline. Unknown escapes keep their backslash, as
// does a lone one at the end.
std::string unquote_double(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      char next = body[++i];
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        default:
          out += '\\';
          out += next;
          break;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// The value part of a line, quotes and trailing comment removed; nullopt when a quote is
// never closed.
std::optional<std::string> dotenv_value(std::string_view raw) {
  std::string_view text = trim_view(raw);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    char quote = text.front();
    std::size_t end = 1;
    while (end < text.size() && !(text[end] == quote && (quote == '\'' || text[end - 1] != '\\'))) {
      ++end;
    }
    if (end >= text.size()) return std::nullopt;
    // Text after the closing quote is dropped, which is how a trailing comment disappears; a "#"
    // between the quotes stays.
    std::string_view body = text.substr(1, end - 1);
    return quote == '"' ? unquote_double(body) : std::string(body);
  }
  // The blank before "#" is required, so `a#1 # note` gives `a#1`.
  if (auto hash = text.find(" #"); hash != std::string_view::npos) text = text.substr(0, hash);
  return std::string(trim_view(text));
}

// Accepts ASCII letters, digits, "_" and ".", with no digit in front. A blank inside the name
// makes the whole line malformed.
bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The error_code overload turns a failed lookup, such as a folder that may not be entered, into
// false instead of an exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Sets a variable unless it is set already (to anything, empty included).
void set_unless_set(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // _putenv_s removes a variable when given an empty value, so on Windows an empty entry leaves
  // the name unset; get() treats both cases alike.
  if (std::getenv(name.c_str()) == nullptr) _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
#endif
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

bool dotenv_may_set(std::string_view name) {
  if (name.starts_with(DOTENV_PREFIX)) return true;
  return std::find(DOTENV_OTHER_NAMES.begin(), DOTENV_OTHER_NAMES.end(), name) !=
         DOTENV_OTHER_NAMES.end();
}

// Keeps core files and the same user's debuggers away from the secrets. Windows has no
// such switch for a process of its own; there the user's account is the boundary.
void forbid_dumps() {
#ifndef _WIN32
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw RuntimeError(std::string("cannot make the process non-dumpable: ") +
                       std::strerror(errno));
  }
#endif
}

// Splits at the first "=", so `export A = b=c` gives the name "A" and the value "b=c".
std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line) {
  std::string_view text = trim_view(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  // Seven is the length of "export "; trimming again allows for further blanks after it.
  if (text.starts_with("export ")) text = trim_view(text.substr(7));
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string name(trim_view(text.substr(0, eq)));
  if (!valid_name(name)) return std::nullopt;
  auto value = dotenv_value(text.substr(eq + 1));
  if (!value) return std::nullopt;
  return std::pair{std::move(name), std::move(*value)};
}

void load_dotenv(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return;
  std::string line;
  std::vector<std::string> ignored;
  while (std::getline(in, line)) {
    auto entry = parse_dotenv_line(line);
    if (!entry) continue;
    if (dotenv_may_set(entry->first)) {
      // The real environment wins over the file. For a name given two non-empty values, the first
      // stays, as the variable is already set at the second.
      set_unless_set(entry->first, entry->second);
    } else if (std::find(ignored.begin(), ignored.end(), entry->first) == ignored.end()) {
      // Each refused name is kept once, in file order, however often it appears.
      ignored.push_back(std::move(entry->first));
    }
  }
  // After the file: the log reads its level once, at its first line.
  if (!ignored.empty()) {
    // Gives the path as UTF-8 on every platform; the char8_t text is then copied byte by byte into
    // a plain string.
    const std::u8string where = file.u8string();
    std::string names;
    for (const auto& name : ignored)
      names += (names.empty() ? "" : ", ") + name;
    log::warn("settings", std::string(where.begin(), where.end()) +
                              ": names that are not settings of ours, ignored: " + names);
  }
}

// Copies the name because getenv needs a terminated string, and the value because a later change
// to the environment may invalidate the pointer.
std::optional<std::string> get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<int> whole_number(std::string_view text, int min, int max) {
  const std::string_view digits = trim_view(text);
  // The length check keeps the sum below from overflowing: an int has at most ten digits, which
  // fit a long long. With a `max` of 65535, "123456" stops here, while "70000" goes on to fail the
  // range check.
  if (digits.empty() || digits.size() > std::to_string(max).size()) return std::nullopt;
  long long number = 0;  // at most ten digits
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < min || number > max) return std::nullopt;
  return static_cast<int>(number);
}

fs::path program_path() {
#ifdef _WIN32
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD got = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (got == 0) return {};
    // A result that fills the buffer means the name was cut off, so only a shorter one is
    // accepted; otherwise the buffer doubles, from 260 to 520 and on.
    if (got < name.size()) return fs::path(name.substr(0, got));
    // Windows paths end below this size, so a larger buffer would not help.
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
#else
  std::error_code ec;
  // Linux keeps a link to the running executable here; if it cannot be read the result is an empty
  // path.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
#endif
}

// Compares path elements as text, without touching the disk or resolving links. With a build root
// of /b, /b/bin/x becomes bin/x and is inside, while /b2/x becomes ../b2/x and is not. An empty
// relative path means the two cannot be related.
bool in_build_tree(const fs::path& program) {
  const fs::path relative = program.lexically_normal().lexically_relative(
      fs::path(BRIMLET_BUILD_ROOT).lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

fs::path source_tree() {
  return BRIMLET_SOURCE_ROOT;
}

fs::path env_file() {
  if (auto named = get(ENV_FILE_VARIABLE)) {
    if (!is_file(*named)) {
      // A file named explicitly must exist; falling through to another .env would hide the
      // mistake.
      throw ValueError(std::string(ENV_FILE_VARIABLE) + " names " + *named +
                       ", which is not a readable file");
    }
    return *named;
  }
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  // When the working directory cannot be determined, this place is skipped.
  if (!ec && is_file(here / ".env")) return here / ".env";
  const fs::path program = program_path();
  if (!program.empty() && in_build_tree(program)) {
    fs::path source = source_tree() / ".env";
    if (is_file(source)) return source;
  }
  return {};
}

fs::path load() {
  static std::once_flag once;
  static fs::path loaded;
  // Later callers get the stored path, and concurrent ones wait for the first. If the work throws,
  // the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    // Before any secret is read: a core file or a debugger of the same user could show it.
    forbid_dumps();
    // The file is chosen before it is read, so a BRIMLET_ENV_FILE inside it cannot redirect this
    // load.
    loaded = env_file();
    if (!loaded.empty()) load_dotenv(loaded);
  });
  return loaded;
}

fs::path js_dir() {
  // Asked at every call, outside the cached search, and returned without checking that the folder
  // exists.
  if (auto named = get(JS_DIR_VARIABLE)) return *named;
  // Scripts are read at every page; where the program sits does not change, so look once.
  static const fs::path found = [] {
    // For /opt/x/bin/prog the candidates are /opt/x/bin/js and /opt/x/share/brimlet/js.
    const fs::path program = program_path();
    const fs::path packaged = program.parent_path() / "js";
    const fs::path installed = program.parent_path().parent_path() / "share" / "brimlet" / "js";
    // With no program path both candidates would be relative, and the test would look in the
    // working directory.
    if (!program.empty()) {
      if (is_dir(packaged)) return packaged;
      if (is_dir(installed)) return installed;
    }
    // Nowhere: a program outside its build tree never reads the build machine's sources,
    // and names the place its system's layout has them in the error that follows.
    if (!in_build_tree(program)) {
#ifdef _WIN32
      return packaged;
#else
      return installed;
#endif
    }
    return source_tree() / "core" / "js";
  }();
  return found;
}

}  // namespace brimlet::base::settings
