#pragma once
// What keeps a browser apart from the agent that starts it: the user it runs as, the
// environment it sees, and whether Chromium's own sandbox can run on this host.
//
// An agent running as root starts its browsers as BROWSER_USER (an unprivileged system
// user that scripts/deps creates), never as root, so the sandbox stays on; any other
// agent starts them as itself. Either way the browser sees only the variables it needs,
// never the agent's settings or secrets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/process.hpp"

namespace brimlet::automation::detail {

inline constexpr std::string_view BROWSER_USER = "brimlet-browser";

// The user browsers run as: none (the agent's own) unless the agent runs as root, then
// BROWSER_USER. Fails with BrowserError when that user is missing or is root itself.
std::optional<RunAs> browser_user();

// The browser's whole environment, "NAME=value": of `inherited` only PATH, HOME, LANG,
// LANGUAGE, LC_*, TZ, DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_* and FONTCONFIG_*; then
// `own` (the folders the launcher made for this browser, e.g. TMPDIR); then `extra` (the
// caller's), each replacing variables of the same name. With a HOME in `own` (a browser
// running as another user), the XDG variables that name the agent's own folders
// (XDG_*_HOME, XDG_RUNTIME_DIR) are left out as well.
std::vector<std::string> browser_environment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& own,
    const std::vector<std::pair<std::string, std::string>>& extra);

// Empty when Chromium's sandbox can run for `user` (the agent's own when none) with
// `executable`: the user may make user namespaces (asked once per process), or a setuid
// sandbox helper sits beside the executable. Otherwise why it cannot.
std::string sandbox_missing(const std::optional<RunAs>& user, const std::string& executable);

// Says once per process, on standard error, that browsers run without their sandbox.
void warn_no_sandbox(const std::string& why);

// Hands the folders of a browser to `user`: `root` (ours) lets the user's group pass,
// each of `own` becomes the user's and private to it.
void hand_over(const std::string& root, const std::vector<std::string>& own, const RunAs& user);

}  // namespace brimlet::automation::detail
