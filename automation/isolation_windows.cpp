// Windows: browsers run as the desktop's own user (no service runs them as another), and
// Chromium's sandbox needs nothing from us.

#include <windows.h>

#include <algorithm>
#include <array>

#include "automation/isolation.hpp"
#include "base/win32.hpp"

namespace brimlet::automation::detail {

// Matches whole names against a fixed list after raising them to upper case, because Windows
// treats variable names without regard to case: "Path" becomes "PATH" and passes, while "PATHS"
// does not. New entries must be written in upper case or they can never match. The array's size
// must grow with the list, since a size that is too large leaves empty entries that would match an
// empty name. The unnamed flag has no influence here.
bool passes_to_browser(std::string_view name, bool) {
  // The system's own folders, the user's profile folders and what helpers are found by.
  static constexpr std::array<std::string_view, 27> exact = {"PATH",
                                                             "PATHEXT",
                                                             "SYSTEMROOT",
                                                             "WINDIR",
                                                             "SYSTEMDRIVE",
                                                             "COMSPEC",
                                                             "TEMP",
                                                             "TMP",
                                                             "USERPROFILE",
                                                             "LOCALAPPDATA",
                                                             "APPDATA",
                                                             "PROGRAMDATA",
                                                             "PROGRAMFILES",
                                                             "PROGRAMFILES(X86)",
                                                             "PROGRAMW6432",
                                                             "COMMONPROGRAMFILES",
                                                             "COMMONPROGRAMFILES(X86)",
                                                             "COMMONPROGRAMW6432",
                                                             "ALLUSERSPROFILE",
                                                             "PUBLIC",
                                                             "HOMEDRIVE",
                                                             "HOMEPATH",
                                                             "USERNAME",
                                                             "USERDOMAIN",
                                                             "COMPUTERNAME",
                                                             "NUMBER_OF_PROCESSORS",
                                                             "PROCESSOR_ARCHITECTURE"};
  // Only ASCII letters are changed, so the result does not depend on the locale and the bytes of
  // other UTF-8 characters stay as they are.
  const std::string upper = [&] {
    std::string out(name);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }();
  // The time zone and language pass by exact name only; a relative such as "LC_ALL" is held back.
  return std::find(exact.begin(), exact.end(), upper) != exact.end() || upper == "TZ" ||
         upper == "LANG";
}

// Converts the UTF-16 entries to UTF-8 one by one and keeps their order. Nothing is filtered at
// this point.
std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (const std::wstring& entry : base::win::environment_entries())
    out.push_back(base::win::to_utf8(entry));
  return out;
}

// The empty optional stands for "no separate user", which is the only answer on this platform.
std::optional<RunAs> browser_user() {
  return std::nullopt;
}

// Both arguments are ignored, so the answer is the same for every user and executable.
std::string sandbox_missing(const std::optional<RunAs>&, const std::string&) {
  return {};
}

// Has no work to do, because browser_user() above never yields a RunAs to hand anything over to.
void hand_over(const std::string&, const std::vector<std::string>&, const RunAs&) {}

}  // namespace brimlet::automation::detail
