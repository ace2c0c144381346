/*
 * Decides on a POSIX host which user a browser runs as, which variables reach it and whether its
 * sandbox can work, and gives its folders to that user. The user found by browser_user is what the
 * sandbox test and hand_over expect. A missing user or a failed handover throws BrowserError,
 * while a missing sandbox comes back as text, with empty meaning that it can run.
 */
#include "automation/isolation.hpp"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "automation/errors.hpp"

namespace brimlet::automation::detail {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty when `user` (this process's own when none) may make the namespaces Chromium's
// sandbox puts its processes in; else why not. Asked in a child, which ends at once.
std::string user_namespaces_missing(const std::optional<RunAs>& user) {
  // Exit statuses otherwise carry an errno, and Linux errno numbers stay below 255, so the two
  // cannot be mixed up.
  constexpr int SWITCH_FAILED = 255;
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot test for user namespaces (fork: " + errno_text(errno) + ")";
  if (pid == 0) {
    const char* step = "";
    // The switch comes first, because root may make namespaces that the browser's user may not.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (user && become_user(*user, step) != 0) ::_exit(SWITCH_FAILED);
    // The kernel makes the user namespace first, which gives an unprivileged caller the right to
    // the other two.
    if (::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET) != 0) ::_exit(errno);
    ::_exit(0);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A refusal with EPERM exits with 1 and is later shown as that error's text; -1 stands for a
  // child ended by a signal.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return {};
  const std::string who = user ? "the user " + user->name : "this process's user";
  if (code == SWITCH_FAILED) return "cannot switch to " + who + " to test for user namespaces";
  std::string why = who + " cannot make user namespaces (unshare: " +
                    (code > 0 ? errno_text(code) : std::string("the test was killed")) + ")";
  for (const char* knob :
       {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone"}) {
    // A kernel without this setting has no such file; the line is then empty and adds nothing.
    if (first_line(knob) == "0") why += "; " + std::string(knob) + " is 0";
  }
  return why;
}

// Chromium falls back to this helper (setuid root, beside the executable) where user
// namespaces are not to be had.
bool setuid_helper_beside(const std::string& executable) {
  std::error_code ec;
  // Follows links, so that the helper is sought beside the real program and not beside a link to
  // it.
  fs::path real = fs::canonical(executable, ec);
  if (ec) real = executable;
  const fs::path helper = real.parent_path() / "chrome-sandbox";
  struct stat st {};
  // The helper helps only if it is owned by root, setuid and executable by others, as the
  // browser's user is neither its owner nor assumed to be in its group.
  return ::stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & S_ISUID) != 0 && (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

bool passes_to_browser(std::string_view name, bool own_home) {
  static constexpr std::array<std::string_view, 8> exact = {
      "PATH", "HOME", "LANG", "LANGUAGE", "TZ", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};
  if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
  if (name.starts_with("LC_") || name.starts_with("FONTCONFIG_")) return true;
  if (!name.starts_with("XDG_")) return false;
  // With a home of its own the browser loses XDG_CONFIG_HOME and XDG_RUNTIME_DIR but still gets
  // XDG_SESSION_TYPE.
  return !own_home || !(name.ends_with("_HOME") || name == "XDG_RUNTIME_DIR");
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

std::optional<RunAs> browser_user() {
  if (::geteuid() != 0) return std::nullopt;
  const std::string name(BROWSER_USER);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit; the buffer doubles from 16 KiB up to a last try at 1 MiB.
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An rc of 0 here means that the lookup worked but there is no such user.
  if (found == nullptr) {
    throw BrowserError(
        "the agent runs as root, so browsers run as the unprivileged user " + name +
        ", which does not exist" + (rc != 0 ? " (" + errno_text(rc) + ")" : std::string()) +
        "; create it with scripts/deps (or: useradd --system --no-create-home --shell "
        "/usr/sbin/nologin " +
        name + ")");
  }
  if (found->pw_uid == 0) {
    throw BrowserError("the user " + name +
                       " has user id 0; browsers must run as an unprivileged user");
  }
  return RunAs{name, found->pw_uid, found->pw_gid};
}

std::string sandbox_missing(const std::optional<RunAs>& user, const std::string& executable) {
  // The answer depends on the host and the user, which stay the same for a process.
  static const std::string namespaces = user_namespaces_missing(user);
  if (namespaces.empty() || setuid_helper_beside(executable)) return {};
  return namespaces + ", and no setuid chrome-sandbox helper sits beside " + executable;
}

void hand_over(const std::string& root, const std::vector<std::string>& own, const RunAs& user) {
  auto fail = [&](const std::string& path) {
    throw BrowserError("cannot hand " + path + " to the user " + user.name + ": " +
                       errno_text(errno));
  };
  // An owner of -1 leaves the owner as it is, and 0710 lets the group pass through the folder
  // without listing it.
  if (::chown(root.c_str(), static_cast<uid_t>(-1), user.gid) != 0) fail(root);
  if (::chmod(root.c_str(), 0710) != 0) fail(root);
  for (const auto& dir : own) {
    // Once the folder belongs to the user, the chmod after it needs a privileged caller.
    if (::chown(dir.c_str(), user.uid, user.gid) != 0) fail(dir);
    if (::chmod(dir.c_str(), 0700) != 0) fail(dir);
  }
}

}  // namespace brimlet::automation::detail
