#pragma once
// What keeps a browser apart from the agent that starts it: the user it runs as, the
// environment it sees, and whether Chromium's own sandbox can run on this host.
//
// On Linux, an agent running as root starts its browsers as BROWSER_USER (an unprivileged system
// user that scripts/deps creates), never as root, so the sandbox stays on; any other
// agent starts them as itself. Either way the browser sees only the variables it needs,
// never the agent's settings or secrets. On Windows browsers run as the desktop's own
// user, with Chromium's own sandbox.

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

// This process's environment, "NAME=value" (UTF-8 on Windows too).
std::vector<std::string> own_environment();

// Whether a variable of the agent's environment reaches the browser. `own_home`: the
// browser has a home of its own, so the agent's folders mean nothing to it. On Linux:
// PATH, HOME, LANG, LANGUAGE, LC_*, TZ, DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_* and
// FONTCONFIG_* (with `own_home`, not the XDG variables that name the agent's own folders:
// XDG_*_HOME, XDG_RUNTIME_DIR). On Windows: what the system and Chromium need to find
// their folders (SystemRoot, LOCALAPPDATA, TEMP, PATH, ...), names in any case.
bool passes_to_browser(std::string_view name, bool own_home);

// The browser's whole environment, "NAME=value": of `inherited` what passes_to_browser
// lets through; then `own` (the folders the launcher made for this browser, e.g. TMPDIR);
// then `extra` (the caller's), each replacing variables of the same name.
std::vector<std::string> browser_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& own,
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
