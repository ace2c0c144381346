// Checks of the Windows platform side, run under Windows or Wine. Prints one line per check
// and exits 1 when any failed. BRIMLET_TEST_HOSTNAME, when set, is the host name the
// computer name must equal (the machine outside Wine).

#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "base/win32.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/process.hpp"
#include "desktop/platform/wintest_check.hpp"

namespace brimlet::desktop::platform {

namespace win = base::win;
namespace {

using namespace std::chrono_literals;
using wintest::check;
using wintest::check_equal;

// Compares paths as UTF-8 text of their native form, so separators and letter case must match
// exactly.
void check_equal(const std::string& name, const std::filesystem::path& got,
                 const std::filesystem::path& expected) {
  check_equal(name, win::to_utf8(got.native()), win::to_utf8(expected.native()));
}

// The OSError an action raises; a failed check when it raises none or another.
void check_os_error(const std::string& name, const std::function<void()>& action,
                    const std::string& needle) {
  // Only Error is caught here; an exception of another type passes on to main, which ends the
  // whole group with a failed check.
  try {
    action();
    check(name, false, "no error");
  } catch (const Error& e) {
    check(name, e.kind() == "OSError" && e.message().find(needle) != std::string::npos,
          describe(e));
  }
}

// A result of 0 means unset or empty, so both read as nullopt. The buffer has the size of the
// longest value Windows allows, which spares a sizing call.
std::optional<std::wstring> _get(const wchar_t* name) {
  wchar_t value[32767];
  DWORD got = GetEnvironmentVariableW(name, value, 32767);
  if (got == 0) return std::nullopt;
  return std::wstring(value, got);
}

// Sets or unsets a variable of this process for one scope.
class ScopedVariable {
 public:
  // The old value is read in the initializer list, before the body overwrites it.
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value)
      : name_(name), saved_(_get(name)) {
    set(value);
  }
  ~ScopedVariable() { set(saved_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // A null pointer deletes the variable, while an empty string is passed on as an empty value;
  // check_folders needs both cases.
  void set(const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// A null module means the running executable, so the child program is looked for beside it,
// whatever the current directory is.
std::filesystem::path _own_folder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

const std::filesystem::path& _child_program() {
  static const std::filesystem::path program = _own_folder() / L"platform_wintest_child.exe";
  return program;
}

std::string _read_all(OutputChild& child) {
  std::string text;
  char buffer[7];  // small, so that output arrives in several reads
  while (std::size_t got = child.read(buffer, sizeof buffer))
    text.append(buffer, got);
  return text;
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// comparison and not as an exception.
std::string _slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An inheritable handle of ours, given to children by number to learn whether it leaked.
class LeakBait {
 public:
  LeakBait() {
    // TRUE makes the handle inheritable. Without it no child could receive the handle, and the
    // leak checks would pass whatever the start code did.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    event_ = win::Handle(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  }
  // An inherited handle keeps its value in the child, so the number alone lets the child ask
  // whether it is open there.
  std::string number() const {
    return std::to_string(reinterpret_cast<std::uintptr_t>(event_.get()));
  }

 private:
  win::Handle event_;
};

void check_protection() {
  // The explicit length carries the text past its embedded null: 3 bytes for the Korean letter, 1
  // null and 11 for the rest make 15.
  const std::vector<std::string> secrets = {"dk_live_0123456789abcdef",
                                            std::string("키\0with a null", 15), "비밀"};
  for (const std::string& secret : secrets) {
    std::string sealed = protect(secret);
    check("protect hides the secret", sealed.find(secret) == std::string::npos);
    check("unprotect opens what protect sealed", unprotect(sealed) == secret);
    check("protect seals differently each time", protect(secret) != sealed);
  }
  std::string sealed = protect("dk_live_0123456789abcdef");
  // The sealed data and its signature end the blob. (Wine leaves the header unchecked;
  // Windows does not, so a change there is not a check that can pass under both.)
  std::string flipped_data = sealed, flipped_end = sealed;
  flipped_data[flipped_data.size() - 40] ^= 1;
  flipped_end[flipped_end.size() - 2] ^= 1;
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"plain text", "dk_plain_key"},
      {"nothing", ""},
      {"a changed byte in the sealed data", flipped_data},
      {"a changed byte at the end", flipped_end},
      {"the first half", sealed.substr(0, sealed.size() / 2)}};
  for (const auto& [what, bytes] : foreign)
    check("unprotect refuses " + what, unprotect(bytes) == std::nullopt);
}

void check_folders() {
  ScopedVariable profile(L"USERPROFILE", L"C:\\Users\\홍길동");
  check_equal("home is USERPROFILE", home_dir(), std::filesystem::path(L"C:\\Users\\홍길동"));
  {
    ScopedVariable app(L"APPDATA", L"C:\\Users\\홍길동\\AppData\\Roaming");
    ScopedVariable local(L"LOCALAPPDATA", L"D:\\Local Data");
    check_equal("config folder under APPDATA", config_dir(),
                std::filesystem::path(L"C:\\Users\\홍길동\\AppData\\Roaming\\Brimlet"));
    check_equal("local data folder under LOCALAPPDATA", local_data_dir(),
                std::filesystem::path(L"D:\\Local Data\\Brimlet"));
  }
  // Unset and empty must both lead to the home folder, since _variable answers nullopt for either.
  for (const std::optional<std::wstring>& missing :
       {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
    std::string how = missing ? " (empty)" : " (unset)";
    ScopedVariable app(L"APPDATA", missing), local(L"LOCALAPPDATA", missing);
    check_equal("config folder in home without APPDATA" + how, config_dir(),
                std::filesystem::path(L"C:\\Users\\홍길동\\Brimlet"));
    check_equal("local data folder in home without LOCALAPPDATA" + how, local_data_dir(),
                std::filesystem::path(L"C:\\Users\\홍길동\\Brimlet"));
  }
  // Now home_dir has to ask the shell. Its answer depends on the account, so only its form is
  // checked: an absolute path to an existing folder.
  ScopedVariable no_profile(L"USERPROFILE", std::nullopt);
  std::filesystem::path home = home_dir();
  // The error_code overload turns a failed lookup into a failed check instead of an exception.
  std::error_code error;
  check("home without USERPROFILE is the profile folder",
        home.is_absolute() && std::filesystem::is_directory(home, error),
        win::to_utf8(home.native()));
}

void check_computer_name() {
  std::string name = computer_name();
  check("computer name is not empty", !name.empty());
  WSADATA data;
  char host[256] = {};
  // On Windows gethostname works only between WSAStartup and WSACleanup; if startup fails, this
  // comparison is left out.
  if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
    if (gethostname(host, sizeof host - 1) == 0)
      check_equal("computer name is the host name", name, std::string(host));
    WSACleanup();
  }
  if (auto expected = _get(L"BRIMLET_TEST_HOSTNAME"))
    check_equal("computer name is the machine's host name", name, win::to_utf8(*expected));
}

void check_output_child() {
  LeakBait bait;
  // Set before any child starts, as a child's environment begins with ours. One variable is
  // inherited as it is, one is overridden, and the third exists only as an override.
  ScopedVariable kept(L"BRIMLET_TEST_KEPT", L"ours"), replaced(L"BRIMLET_TEST_REPLACED", L"old");
  const std::string variables = "BRIMLET_TEST_KEPT,BRIMLET_TEST_REPLACED,BRIMLET_TEST_NEW";
  // Arguments that a plain join with spaces would spoil: "two words" would split, the empty one
  // would vanish, and quotes and backslashes change meaning when the child parses its command
  // line.
  const std::vector<std::string> odd = {"two words",     "",        "quote\"s",
                                        "back\\slash\\", "dir\\\\", "\\\"mixed\\\\\"",
                                        "tab\there",     "별 값"};
  // The child reads these by position: mode, exit code, variable names, handle number; whatever
  // follows is echoed in brackets.
  std::vector<std::string> args = {"output", "7", variables, bait.number()};
  args.insert(args.end(), odd.begin(), odd.end());
  {
    // The first override differs from the variable in letter case and must still replace it, as
    // Windows ignores case in variable names. The second has an equals sign in its value, which
    // must stay there.
    OutputChild child(_child_program(), args,
                      {{"Brimlet_Test_Replaced", "new"}, {"BRIMLET_TEST_NEW", "a=b 값"}});
    std::string expected =
        "out\nerr\nBRIMLET_TEST_KEPT=ours\nBRIMLET_TEST_REPLACED=new\nBRIMLET_TEST_NEW=a=b 값\n"
        "handle closed\n";
    for (const std::string& argument : odd)
      expected += "[" + argument + "]\n";
    check_equal("output and error joined, overrides seen, arguments intact, no handle leaked",
                _read_all(child), expected);
    check_equal("exit code", child.wait(), 7);
    // A second wait must give the same status, though the program ended long before.
    check_equal("exit code again", child.wait(), 7);
  }
  {
    // BRIMLET_TEST_NEW must be unset here: the overrides of the child above may not leak into this
    // process.
    OutputChild child(_child_program(), {"output", "0", variables, "-"});
    check_equal("our environment without overrides", _read_all(child),
                std::string("out\nerr\nBRIMLET_TEST_KEPT=ours\nBRIMLET_TEST_REPLACED=old\n"
                            "BRIMLET_TEST_NEW unset\nhandle none\n"));
  }
  // 4242 shows that the whole number comes back; cut to its low eight bits it would be 146.
  for (int code : {0, 3, 255, 4242}) {
    OutputChild child(_child_program(), {"output", std::to_string(code), "X", "-"});
    check_equal("exit code " + std::to_string(code), child.wait(), code);
  }
  check_os_error(
      "a missing program is an OSError",
      [] { OutputChild(_own_folder() / L"no-such-program.exe", {}); }, "no-such-program.exe");

  // The flood child writes until a write fails, so the destructor has to close the pipe before it
  // waits. The time is taken after the block to include that destructor.
  auto started = std::chrono::steady_clock::now();
  {
    OutputChild child(_child_program(), {"flood"});
    char buffer[16];
    // Reading and cleanup now go through `moved`; `child` is destroyed after it and must have
    // nothing left to close or wait for.
    OutputChild moved(std::move(child));
    check("a chatty child's output arrives", moved.read(buffer, sizeof buffer) > 0);
  }
  check("ending early does not hang on a chatty child",
        std::chrono::steady_clock::now() - started < 10s);
}

void check_start_detached() {
  LeakBait bait;
  std::filesystem::path report = std::filesystem::temp_directory_path() /
                                 ("brimlet-detached-" + std::to_string(GetCurrentProcessId()));
  // A report left by an earlier process with the same id would end the wait below at once and be
  // read as this run's.
  std::filesystem::remove(report);
  start_detached(_child_program(), {"report", win::to_utf8(report.native()), bait.number()});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // There is no handle to wait on, so the file is polled for. The child renames it into place when
  // complete, so once it exists it can be read whole.
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  check_equal("detached child: null stdio, no console, no handle leaked", _slurp(report),
              std::string("stdin char\nstdout char\nstderr char\nconsole no\nhandle closed\n"));
  std::filesystem::remove(report);
  check_os_error(
      "a missing installer is an OSError",
      [] { start_detached(_own_folder() / L"Brimlet-Setup-0.0.0.exe", {"/SILENT"}); },
      "Brimlet-Setup-0.0.0.exe");
}

}  // namespace
}  // namespace brimlet::desktop::platform

int main() {
  using namespace brimlet::desktop::platform;
  const std::vector<std::pair<const char*, void (*)()>> groups = {
      {"protection", check_protection},
      {"folders", check_folders},
      {"computer name", check_computer_name},
      {"output child", check_output_child},
      {"detached start", check_start_detached}};
  // Each group has its own try block: an exception costs the rest of that group, is counted as a
  // failed check, and the next group still runs.
  for (const auto& [name, run] : groups) {
    std::printf("== %s\n", name);
    try {
      run();
    } catch (const std::exception& e) {
      check(std::string(name) + " ended early", false, brimlet::describe(e));
    }
  }
  return brimlet::desktop::wintest::finish();
}
