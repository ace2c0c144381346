// Checks of the Windows window host and the single-instance rule, run under Windows or
// Wine (with an X display). Prints one line per check and exits 1 when any failed.

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/process.hpp"
#include "desktop/platform/wintest_check.hpp"
#include "desktop/shell/bridge_protocol.hpp"
#include "desktop/win/bridge_script.hpp"
#include "desktop/win/call_pool.hpp"
#include "desktop/win/text.hpp"
#include "desktop/win/tray_icon.hpp"
#include "desktop/win/web_window.hpp"
#include "desktop/win/webview_runtime.hpp"
#include "desktop/win/win_host.hpp"

namespace brimlet::desktop::win {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wintest::check;
using wintest::check_equal;
using wintest::note;

// Polls `condition` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s,
              std::chrono::milliseconds step = 20ms) {
  // The condition is tested before the clock, so it runs at least once even with a limit of zero,
  // and once more after the last sleep. It runs on the calling thread, and several callers use it
  // to store the handle they were waiting for.
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Wine's ntdll exports wine_get_version and the one in Windows does not. GetModuleHandleW takes no
// reference on the module, so there is nothing to free.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Mutex and event names are shared between processes, so the process id keeps two runs of this
// program at the same time from meeting each other's objects.
std::string unique_name(const std::string& what) {
  return "BrimletCheck-" + what + "-" + std::to_string(GetCurrentProcessId());
}

// ---- single instance

std::filesystem::path child_program() {
  return program_folder() / L"Brimlet.exe";
}

// Reads one byte at a time so that nothing after the newline is consumed and the next call starts
// at the next line. "held\r\n" comes back as "held". At the end of the output it returns what it
// has, which may be an empty string.
std::string read_line(platform::OutputChild& child) {
  std::string line;
  char c;
  while (child.read(&c, 1) == 1 && c != '\n')
    line += c;
  while (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// What one child reported. An empty answer leaves held false and millis at -1. A child that died
// would thus pass a check for "not held" alone, which is why the callers test the time as well.
struct Attempt {
  bool held = false;
  long long millis = -1;
  std::string log;  // the log lines written before the answer
};

// Runs "acquire" in a process of its own and waits for it to end. Any lines starting with "[" are
// gathered as log, and the first other line is the answer, such as "true 1520" for held after 1520
// ms.
Attempt acquire_in_child(const std::string& name) {
  platform::OutputChild child(child_program(), {"acquire", name});
  std::string line = read_line(child);
  std::string log;
  // An empty line does not start with "[", so the loop also ends when the child closes its output
  // without answering.
  for (; line.starts_with("["); line = read_line(child))
    log += line + "\n";
  std::istringstream answer(line);
  std::string held;
  Attempt attempt;
  answer >> held >> attempt.millis;
  attempt.held = held == "true";
  attempt.log = std::move(log);
  child.wait();
  return attempt;
}

// The application itself (desktop/app's Brimlet.exe), started with its own command line.
struct Launched {
  // Both handles in here belong to this object from a successful CreateProcessW until the
  // destructor. Copying is deleted because a copy would close them a second time.
  PROCESS_INFORMATION info{};
  bool started = false;
  explicit Launched(const std::filesystem::path& program) {
    // The quotes keep a path with spaces together as one argument. CreateProcessW may write into
    // the command line it is given, so it gets the data of a local string and not a constant.
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info) != FALSE;
  }
  ~Launched() {
    if (!started) return;
    // A zero wait only asks whether the process is still running. If it is, it is ended here, so a
    // check that returns early leaves no application behind for the next group.
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 9);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
};

// A window of the tray icon's class that belongs to process `pid`.
HWND tray_window_of(DWORD pid) {
  // With a null parent FindWindowExW goes through the top-level windows, each time from the one
  // after `window`. The owner has to be compared because this program makes windows of the same
  // class in check_tray.
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"BrimletTray", nullptr));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == pid) return window;
  }
  return nullptr;
}

// A second launch of the application while this program holds its mutex (and cannot be
// ended, its name not being Brimlet.exe): the launch gives up, shows its toast, and ends
// once the toast has gone. Wine's notification area never ends a balloon, so the check
// tells the icon, as the shell does when the balloon times out.
void check_second_launch_toast() {
  const auto program = program_folder().parent_path() / L"app" / L"Brimlet.exe";
  if (!std::filesystem::exists(program)) {
    check("the application is built beside this program", false, to_utf8(program.wstring()));
    return;
  }
  // CreateMutexW returns a handle for a mutex that already exists too, so only the last error
  // tells whether the name was free. Ownership is not requested: the name exists for as long as a
  // handle to it is open.
  HANDLE held = CreateMutexW(nullptr, FALSE, L"BrimletDesktopMutex");
  check("this program holds the application's mutex",
        held && GetLastError() != ERROR_ALREADY_EXISTS);
  const auto started = Clock::now();
  const auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  Launched app(program);
  check("the application starts", app.started);
  // The comma expression closes the mutex and still returns void in one statement.
  if (!app.started) return CloseHandle(held), void();
  HWND toast = nullptr;
  long long toast_at = -1;
  // The 1 ms wait on the process doubles as the pause between looks at the windows. If the
  // application ends without a toast, the loop stops too, with `toast` null and toast_at still -1,
  // and the next check fails.
  while (!toast && WaitForSingleObject(app.info.hProcess, 1) == WAIT_TIMEOUT)
    if ((toast = tray_window_of(app.info.dwProcessId))) toast_at = since_start();
  check("a second launch that cannot end the first shows its toast after its attempts (at " +
            std::to_string(toast_at) + " ms)",
        toast && toast_at >= 5400);
  // Waits two full seconds for the process to end and expects that it does not: only a timeout
  // passes.
  check("and stays while the toast is shown",
        toast && WaitForSingleObject(app.info.hProcess, 2000) == WAIT_TIMEOUT);
  const auto gone_at = since_start();
  // Has the layout of a notification-area message: the event in the low word of the LPARAM and the
  // icon's id in the high word.
  if (toast) PostMessageW(toast, TRAY_MESSAGE, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, TRAY_ICON_ID));
  // Waits up to a minute although the check allows five seconds, so that an application that ends
  // late is reported with its real time and status.
  const bool ended = WaitForSingleObject(app.info.hProcess, 60000) == WAIT_OBJECT_0;
  const auto ended_at = since_start();
  DWORD status = 0;
  GetExitCodeProcess(app.info.hProcess, &status);
  check("then ends once its toast has gone, with exit status 1 (" + std::to_string(status) + ", " +
            std::to_string(ended_at - gone_at) + " ms later)",
        ended && status == 1 && ended_at - gone_at < 5000);
  // Released only after the launch has ended. Closing it earlier would free the name and let one
  // of the launch's attempts succeed.
  CloseHandle(held);
}

// Each block uses a name of its own, so a mutex left from one case cannot decide the next. This
// process keeps the first one, and the other cases ask a child process, because the answer must
// come from a separate launch.
void check_single_instance() {
  {
    std::string name = unique_name("own");
    check("the first launch takes the mutex", platform::acquire_single_instance(name));
    // Asking for the same name again shows whether the first handle is still open: had it been
    // closed, the mutex would be made anew and the last error would not be ERROR_ALREADY_EXISTS.
    HANDLE probe = CreateMutexW(nullptr, FALSE, to_wide(name).c_str());
    check("and keeps holding it", GetLastError() == ERROR_ALREADY_EXISTS);
    CloseHandle(probe);
  }
  {
    // Held by this program, whose name is not Brimlet.exe, so no taskkill can end it.
    std::string name = unique_name("kept");
    HANDLE held = CreateMutexW(nullptr, FALSE, to_wide(name).c_str());
    Attempt attempt = acquire_in_child(name);
    check("a launch that cannot end the holder gives up", !attempt.held);
    // Twelve attempts have eleven pauses between them, 11 x 500 ms = 5500 ms. The lower bound of
    // 5400 leaves a little room for timer rounding, and the upper one allows for a slow machine.
    check("after twelve attempts half a second apart (" + std::to_string(attempt.millis) + " ms)",
          attempt.millis >= 5400 && attempt.millis < 15000);
    CloseHandle(held);
  }
  {
    // The holder ends by itself a second and a half in: a later attempt succeeds.
    std::string name = unique_name("released");
    platform::OutputChild holder(child_program(), {"hold", name, "1"});
    // Reading this line also sets the order: the child prints it once it has the mutex, so the
    // second launch cannot start before there is something to wait for.
    check_equal("the holder has the mutex", read_line(holder), std::string("held"));
    Attempt attempt = acquire_in_child(name);
    // Less than 5400 ms means the launch got the mutex before it had used up its attempts.
    check(
        "a launch takes over once the holder has gone (" + std::to_string(attempt.millis) + " ms)",
        attempt.held && attempt.millis < 5400);
    holder.wait();
  }
  {
    // The name belongs to an event: the mutex cannot be made, but no instance holds it.
    std::string name = unique_name("event");
    // Events and mutexes share one namespace. CreateMutexW with an event's name therefore fails
    // with error 6, ERROR_INVALID_HANDLE, and not with ERROR_ALREADY_EXISTS.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, to_wide(name).c_str());
    Attempt attempt = acquire_in_child(name);
    check(
        "a mutex that cannot be made for another reason than that it exists lets the launch run (" +
            std::to_string(attempt.millis) + " ms)",
        attempt.held && attempt.millis < 5400);
    check("and says so in a warning line",
          attempt.log.find("the single-instance mutex could not be made (error 6)") !=
              std::string::npos,
          attempt.log);
    CloseHandle(event);
  }
  check_second_launch_toast();
  if (under_wine()) {
    note("the takeover by taskkill runs on Windows only: Wine's taskkill knows no /FI filter");
    return;
  }
  {
    std::string name = unique_name("takeover");
    platform::OutputChild holder(child_program(), {"hold", name, "60"});
    check_equal("the running instance has the mutex", read_line(holder), std::string("held"));
    auto started = Clock::now();
    Attempt attempt = acquire_in_child(name);
    check("a second launch ends the first and takes over", attempt.held);
    // holder.wait() gives the exit status, and a holder that ran to its own end would not give the
    // nonzero one expected here. The wait is inside the time measured by the next check, which
    // compares it with the holder's 60 seconds.
    check("the first instance was ended by force", holder.wait() != 0);
    check("without waiting out its minute", Clock::now() - started < 30s);
  }
}

// ---- bridge script

// The bridge's protocol is the shell's, checked on Linux; here what the Windows host adds:
// the document script over chrome.webview, and calls and replies through UTF-16 texts.
void check_bridge_script() {
  std::string script = bridge_script({"worker_log", "collect_now"}, "http://127.0.0.1:8000", true);
  check("the document script names the methods and the one origin",
        script.find(R"(["worker_log","collect_now"])") != std::string::npos &&
            script.find(R"(location.origin === "http://127.0.0.1:8000")") != std::string::npos &&
            script.find("brimletready") != std::string::npos,
        script);
  check("and posts calls through chrome.webview",
        script.find("const send = (text) => webview.postMessage(text);") != std::string::npos);
  check("the window's own HTML page gets the bridge",
        script.find(R"(location.href.startsWith("about:blank"))") != std::string::npos);
  // Same script builder with the last argument false: that flag decides whether about:blank is
  // accepted as a page of the window.
  check("but not where the window shows an address",
        bridge_script({"wake"}, "http://127.0.0.1:8000", false).find("about:blank") ==
            std::string::npos);
  // The two calls differ only in the last argument, so the answer must turn on that flag and not
  // on the addresses.
  check("which may call only while it is shown",
        shell::may_call(OWN_PAGE, "http://127.0.0.1:8000", OWN_PAGE, true) &&
            !shell::may_call(OWN_PAGE, "http://127.0.0.1:8000", OWN_PAGE, false));

  // The argument holds Hangul and U+2028, a line separator that older JavaScript does not accept
  // inside a string literal. It goes from UTF-16 to UTF-8, through the parser, and back out in the
  // reply below.
  const std::wstring message =
      L"{\"id\": 7, \"method\": \"collect_now\", \"args\": [\"\uD55C\uAE00 \u2028\"]}";
  shell::BridgeCall call = shell::parse_call(to_utf8(message), {"collect_now"});
  check("a call message in UTF-16 is read",
        call.id == 7 && call.args == Json::array({"\uD55C\uAE00 \u2028"}), call.args.dump());
  // Sending the arguments back as the result puts the same non-ASCII characters into the answer,
  // so the ASCII check below would fail if they were not escaped.
  std::string reply = shell::success_reply(call.id, call.args);
  std::wstring settle = to_wide(shell::settle_script(reply, OWN_PAGE));
  check("its answer script is ASCII, for the document shown at about:blank",
        std::all_of(settle.begin(), settle.end(), [](wchar_t c) { return c < 0x80; }) &&
            settle.find(LR"(location.href === "about:blank")") != std::wstring::npos,
        to_utf8(settle));
}

// ---- threads for bridge calls

void check_call_pool() {
  // The checks below expect three threads and room for two waiting calls. The pool is declared
  // before the objects its calls refer to and so is destroyed after them; waiting for `finished`
  // is what makes sure the calls are done with those objects.
  CallPool pool(3, 2);
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  std::atomic<int> running{0}, most{0}, finished{0}, on_caller{0};
  DWORD caller = GetCurrentThreadId();
  auto blocking = [&] {
    if (GetCurrentThreadId() == caller) ++on_caller;
    int now = ++running;
    // Raises `most` to `now` without a lock. When the exchange fails, `seen` is reloaded with the
    // current value and the loop tries again, until the store succeeds or another thread has
    // stored a number at least as large.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mutex);
      // The flag is tested as well as the signal, so the two calls that start after notify_all has
      // been sent pass straight through.
      released_signal.wait(lock, [&] { return released; });
    }
    --running;
    ++finished;  // the last touch of this frame's objects
  };
  std::vector<bool> taken;
  for (int i = 0; i < 7; ++i) {
    taken.push_back(pool.submit(blocking));
    // The first three calls must be running before more are added. Otherwise calls not yet picked
    // up by a thread could take the waiting places, and which ones are refused would depend on
    // timing.
    if (i < 3) wait_for([&] { return running == i + 1; });
  }
  // Seven calls: three run, two wait, and the last two find no place.
  check("three running and two waiting are taken, more are refused",
        taken == std::vector<bool>{true, true, true, true, true, false, false});
  // Gives a fourth thread, if there were one, time to take a waiting call and raise `most` above
  // three.
  std::this_thread::sleep_for(200ms);
  check_equal("no more than three run at once", most.load(), 3);
  {
    // The flag is set under the mutex so that a thread between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_signal.notify_all();
  // Five is the three running calls plus the two waiting ones. The two that were refused must not
  // turn up here, and the check after this one counts on exactly five to reach six.
  check("the waiting ones run once threads are free", wait_for([&] { return finished == 5; }));
  check("none on the caller's thread", on_caller == 0);
  check("and the pool takes work again",
        pool.submit([&] { ++finished; }) && wait_for([&] { return finished == 6; }));
}

// ---- runtime detection

constexpr wchar_t USER_CLIENT_KEY[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void check_runtime_detection() {
  auto version = installed_webview_version();
  if (version) {
    note("a WebView2 runtime is installed here (" + to_utf8(*version) +
         "): the not-installed checks are left out");
    return;
  }
  check("no WebView2 runtime is found here", !version);
  HKEY key = nullptr;
  DWORD created = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, USER_CLIENT_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, &created) != ERROR_SUCCESS) {
    check("a user registration can be written", false);
    return;
  }
  // RegCreateKeyExW also opens an existing key, and `created` tells the two apart. A registration
  // that was there before is not touched, because the steps below overwrite pv and finally delete
  // the whole key.
  if (created != REG_CREATED_NEW_KEY) {
    RegCloseKey(key);
    note("a user-wide runtime registration exists here already: left as it is");
    return;
  }
  const std::vector<std::pair<std::wstring, std::optional<std::wstring>>> values = {
      {L"131.0.2903.70", L"131.0.2903.70"}, {L"0.0.0.0", std::nullopt}, {L"", std::nullopt}};
  for (const auto& [pv, expected] : values) {
    // The size is in bytes and includes the terminating zero: 13 characters for 131.0.2903.70 make
    // (13 + 1) x 2 = 28 bytes, and the empty string makes 2.
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(pv.c_str()),
                   static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t)));
    check("a user-wide pv of [" + to_utf8(pv) + "] reads as " +
              (expected ? to_utf8(*expected) : std::string("not installed")),
          installed_webview_version() == expected);
  }
  // The loop ended with an empty pv. A valid version is written again so that the runtime counts
  // as installed while the loader is tried.
  RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"131.0.2903.70"),
                 14 * sizeof(wchar_t));
  try {
    // Needs a program folder without WebView2Loader.dll. The line after this one is reached only
    // when the constructor did not throw.
    WebViewLoader loader(program_folder());
    check("a missing WebView2Loader.dll is refused", false, "no error");
  } catch (const WebViewError& error) {
    check("a missing WebView2Loader.dll is refused clearly",
          error.message().find("WebView2Loader.dll") != std::string::npos, error.message());
  }
  RegCloseKey(key);
  RegDeleteKeyW(HKEY_CURRENT_USER, USER_CLIENT_KEY);
  check("and without the registration the runtime counts as missing again",
        !installed_webview_version());
}

// ---- windows through the host

HWND find_window(const std::string& title) {
  // Matches the exact title, so every window that is looked up here needs a title of its own.
  return FindWindowW(WINDOW_CLASS, to_wide(title).c_str());
}

// The minimum of 320 by 240 is read back by drive_windows and has to change together with the
// numbers there.
shell::WindowOptions page(const std::string& title, bool hidden) {
  shell::WindowOptions setup;
  setup.title = title;
  setup.html = "<p>" + title + "</p>";
  setup.hidden = hidden;
  setup.width = 640;
  setup.height = 480;
  setup.min_width = 320;
  setup.min_height = 240;
  return setup;
}

// The windows' life from another thread while the loop runs (the runtime's message box up).
void drive_windows(shell::WindowHost& host, HWND box_expected_before, DWORD loop_thread) {
  (void)box_expected_before;
  // This runs on the driver thread, while the loop thread owns the windows. Window states are
  // therefore polled with wait_for after a request and not read straight after it.
  HWND before = find_window("made before run");
  check("a window made before run() is there and shown", before && IsWindowVisible(before));
  MINMAXINFO limits{};
  // Asks the window the way the system does when its size is about to change. The call returns
  // once the loop thread has answered, so `limits` is filled when the check reads it.
  SendMessageW(before, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // GetDpiForWindow gives 0 for a handle that is not a window, and 96 stands in for that. At 144
  // DPI the expected minimum is 480 by 360.
  UINT dpi = GetDpiForWindow(before) ? GetDpiForWindow(before) : 96;
  check("its minimum size is the setup's, scaled for the screen",
        limits.ptMinTrackSize.x == MulDiv(320, dpi, 96) &&
            limits.ptMinTrackSize.y == MulDiv(240, dpi, 96),
        std::to_string(limits.ptMinTrackSize.x) + "x" + std::to_string(limits.ptMinTrackSize.y));

  auto window = host.create_window(page("made on a thread", true));
  // These are atomic because the handlers write them on the loop thread while this thread polls
  // them. The handlers hold references to them, so the window has to be closed before this
  // function returns.
  std::atomic<int> asked{0}, closed{0};
  std::atomic<bool> let_close{false};
  std::atomic<DWORD> asked_on{0};
  window->on_closing([&] {
    ++asked;
    asked_on = GetCurrentThreadId();
    return let_close.load();
  });
  window->on_closed([&] { ++closed; });
  HWND hwnd = nullptr;
  check("a window made from another thread appears",
        wait_for([&] { return (hwnd = find_window("made on a thread")) != nullptr; }));
  check("hidden, as asked", hwnd && !IsWindowVisible(hwnd));
  window->show();
  check("shown", wait_for([&] { return IsWindowVisible(hwnd) != FALSE; }));
  window->minimize();
  check("minimised", wait_for([&] { return IsIconic(hwnd) != FALSE; }));
  window->restore();
  // Both conditions are needed, since a hidden window is not iconic either.
  check("restored", wait_for([&] { return !IsIconic(hwnd) && IsWindowVisible(hwnd); }));
  check("a resizable window can be maximised", window->maximize());
  check("maximised", wait_for([&] { return IsZoomed(hwnd) != FALSE; }));
  window->hide();
  check("hidden again", wait_for([&] { return !IsWindowVisible(hwnd); }));
  // Posted and not sent, so this thread does not wait inside the window's closing handler and can
  // watch its effect.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  check("closing asks the handler", wait_for([&] { return asked == 1; }));
  check("on the window loop", asked_on == loop_thread);
  // That something does not happen cannot be polled for, so the window gets 200 ms in which it
  // could wrongly go away.
  std::this_thread::sleep_for(200ms);
  check("a handler answering false keeps the window", IsWindow(hwnd) && window->alive());
  let_close = true;
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  // Waits for both signs: the Win32 window is gone and the closed handler has run exactly once.
  check("a handler answering true lets it close",
        wait_for([&] { return !IsWindow(hwnd) && closed == 1; }));
  check("closed windows are not alive", !window->alive());

  auto fixed = page("fixed size", true);
  fixed.resizable = false;
  auto fixed_window = host.create_window(fixed);
  check("a window that cannot be resized cannot be maximised", !fixed_window->maximize());
  fixed_window->destroy();
  // Checked without wait_for on purpose: alive() must turn false with the destroy() call itself,
  // not when the loop gets round to the window.
  check("destroyed windows are not alive at once", !fixed_window->alive());

  // Two threads each make and destroy windows with operations between: every window is
  // made before its operations run and gone in the order asked.
  constexpr int EACH = 12;
  // Guards `order`, which the closed handlers fill while this thread reads it.
  std::mutex order_mutex;
  std::vector<std::vector<int>> order(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        // Hidden: without a window manager (Xvfb) Wine waits two seconds for each unmap.
        auto w =
            host.create_window(page("queued " + std::to_string(t) + "-" + std::to_string(i), true));
        // t and i are copied because the handler may run after the loop has moved on. `w` itself
        // goes out of scope at the end of each round, so the list fills only if the handler
        // outlives the caller's pointer.
        w->on_closed([&, t, i] {
          std::lock_guard lock(order_mutex);
          order[t].push_back(i);
        });
        w->load_url("http://127.0.0.1:9/");
        w->run_script("document.title");
        w->hide();
        w->toggle_fullscreen();
        w->destroy();
      }
    });
  // After the joins every request has been made, and what remains is for the loop to work through
  // them.
  for (auto& thread : threads)
    thread.join();
  check("every queued window came and went",
        wait_for(
            [&] {
              std::lock_guard lock(order_mutex);
              return order[0].size() == EACH && order[1].size() == EACH;
            },
            60s),
        std::to_string(order[0].size()) + " and " + std::to_string(order[1].size()));
  std::vector<int> expected;
  for (int i = 0; i < EACH; ++i)
    expected.push_back(i);
  std::lock_guard lock(order_mutex);
  // Each thread's list must be 0 to 11 in that order. How the two threads' windows mix is left
  // open, which is why they are recorded separately.
  check("in the order each thread asked", order[0] == expected && order[1] == expected);
  check("leaving no window behind", !find_window("queued 0-0") && !find_window("queued 1-11"));
}

std::wstring box_text(HWND box) {
  // Zeroed, so a box without that item gives an empty string. A text longer than 1023 characters
  // is cut.
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return text;
}

void check_host_windows() {
  if (installed_webview_version()) {
    note("a WebView2 runtime is installed here: the host's missing-runtime run is left out");
    return;
  }
  shell::HostOptions options{"Brimlet check", "Mozilla/5.0 BrimletDesktop/0.0.0",
                             std::filesystem::temp_directory_path() / L"brimlet-check-webview"};
  // The host is made and run on this thread. Since run() blocks until the message box is closed,
  // everything that happens meanwhile is checked from the driver thread.
  auto host = make_host(options);
  auto before = host->create_window(page("made before run", false));
  std::atomic<bool> before_closed{false};
  before->on_closed([&] { before_closed = true; });
  DWORD loop_thread = GetCurrentThreadId();
  std::thread driver([&] {
    HWND box = nullptr;
    bool found = wait_for([&] { return (box = FindWindowW(L"#32770", L"Brimlet check")); }, 30s);
    check("without a runtime the user is told in a message box", found);
    // Without a box there is nothing to close, so the loop is told to quit. Otherwise run() could
    // keep this thread from ever reaching the join.
    if (!found) return host->quit();
    std::string text = to_utf8(box_text(box));
    check("which names the missing WebView2 runtime and where to get it",
          text.find("WebView2 런타임이 설치되어 있지 않아") != std::string::npos &&
              text.find("https://go.microsoft.com/") != std::string::npos,
          text);
    // The box stays open during all of this: its own message loop also serves the host's other
    // windows. Only the IDOK posted afterwards closes it and lets run() go on to its exception.
    drive_windows(*host, box, loop_thread);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  try {
    host->run();
    check("run() ends with the missing runtime's error", false, "it returned");
  } catch (const WebViewError& error) {
    check("run() ends with the missing runtime's error, not a crash",
          error.kind() == "WebViewError" &&
              error.message().find("WebView2 런타임") != std::string::npos,
          error.message());
  }
  // The driver uses the host and locals by reference, so it must have ended before they are
  // checked and destroyed.
  driver.join();
  // Nothing in drive_windows closes this window, so its end and its closed handler must come from
  // run() finishing.
  check("the windows left go with it",
        before_closed && !before->alive() && !find_window("made before run"));
}

// ---- the application without a WebView2 runtime

// The application's top-level window of class `type` and title `title`, if process
// `pid` has one.
HWND window_of(DWORD pid, const wchar_t* type, const wchar_t* title) {
  // Works as tray_window_of does, with the title matched too. #32770 is the class of dialog
  // windows, message boxes included, so other programs may have one as well and the owner decides.
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, type, title));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == pid) return window;
  }
  return nullptr;
}

// The screen as a 24-bit BMP file, for a person to look at.
bool save_screen(const std::filesystem::path& file) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ before = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  // The bitmap is taken out of the memory DC first, because GetDIBits requires that it is not
  // selected into one.
  SelectObject(memory, before);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = height;  // rows bottom to top, as BMP files keep them
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 24;
  format.bmiHeader.biCompression = BI_RGB;
  // Rows in a BMP are padded to a multiple of four bytes. A width of 1366 takes 4098 bytes of
  // pixels, and (4098 + 3) rounded down to a multiple of 4 gives 4100.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  std::vector<char> pixels(stride * static_cast<std::size_t>(height));
  const int rows = GetDIBits(screen, bitmap, 0, height, pixels.data(), &format, DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (rows != height) return false;
  BITMAPFILEHEADER head{};
  head.bfType = 0x4D42;  // "BM"
  // The pixels follow both headers directly: 14 + 40 = 54 bytes.
  head.bfOffBits = sizeof head + sizeof format.bmiHeader;
  head.bfSize = static_cast<DWORD>(head.bfOffBits + pixels.size());
  // A failure to make the folder needs no handling of its own, since opening the file then fails
  // and false is returned.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::FILE* out = _wfopen(file.c_str(), L"wb");
  if (!out) return false;
  bool written = std::fwrite(&head, sizeof head, 1, out) == 1 &&
                 std::fwrite(&format.bmiHeader, sizeof format.bmiHeader, 1, out) == 1 &&
                 std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
  // fclose comes first so that the file is closed even after a failed write. Its result counts
  // because buffered data may be written only at this point.
  return std::fclose(out) == 0 && written;
}

// Brimlet.exe itself on a machine without the runtime (older Windows 10; Wine): the member
// reads why and where to get it in a message box, and the program ends with status 1, not
// a crash. scripts/wintest runs this group in a network namespace of its own: the first
// run also starts preparing the browser.
void check_application_without_runtime() {
  if (installed_webview_version()) {
    note("a WebView2 runtime is installed here: the application's missing-runtime run is left out");
    return;
  }
  // Wine's dialog font has no Hangul: linked to the build machine's CJK font, so that the
  // screenshot can be read (Windows links Malgun Gothic itself).
  HKEY links = nullptr;
  // Only the look of the screenshot depends on this, so a key that cannot be opened is passed over
  // without a failed check.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                      L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink", 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &links, nullptr) == ERROR_SUCCESS) {
    // A REG_MULTI_SZ list ends with two zeros: the one written out here and the one the literal
    // adds. sizeof counts both.
    static const wchar_t LINKED[] = L"NotoSansCJK-Regular.ttc,Noto Sans CJK KR\0";
    for (const wchar_t* face : {L"Tahoma", L"MS Shell Dlg", L"Microsoft Sans Serif"})
      RegSetValueExW(links, face, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(LINKED),
                     sizeof LINKED);
    RegCloseKey(links);
  }
  const auto program = program_folder().parent_path() / L"app" / L"Brimlet.exe";
  Launched app(program);
  check("the application starts", app.started, to_utf8(program.wstring()));
  if (!app.started) return;
  HWND box = nullptr;
  const bool found = wait_for(
      [&] { return (box = window_of(app.info.dwProcessId, L"#32770", L"Brimlet")) != nullptr; },
      60s);
  check("without the WebView2 runtime Brimlet.exe says so in a message box titled Brimlet", found);
  if (found) {
    const std::string text = to_utf8(box_text(box));
    check("in Korean, with where to get the Evergreen runtime",
          text.find("Microsoft Edge WebView2 런타임이 설치되어 있지 않아") != std::string::npos &&
              text.find("https://go.microsoft.com/fwlink/p/?LinkId=2124703") != std::string::npos,
          text);
    std::this_thread::sleep_for(500ms);  // drawn
    const auto picture =
        program_folder().parent_path().parent_path() / L"artifacts" / L"webview2-missing.bmp";
    check("the screen is kept as " + to_utf8(picture.wstring()), save_screen(picture));
    // Sent only after the screenshot, since it closes the box.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  const bool ended = WaitForSingleObject(app.info.hProcess, 30000) == WAIT_OBJECT_0;
  DWORD status = 0;
  // A process that is still running reports 259, STILL_ACTIVE, so it cannot be taken for an exit
  // with status 1.
  GetExitCodeProcess(app.info.hProcess, &status);
  check("once the box is closed the program ends, with exit status 1 (" + std::to_string(status) +
            ")",
        ended && status == 1);
}

// ---- tray

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      // Rows run from the top, four bytes a pixel: x = 1, y = 2 starts at (2 x 64 + 1) x 4 = 516.
      // Red follows x, green follows y and blue is constant, so swapped channels or flipped rows
      // show up in check_icon. x * 4 reaches 252 at most and fits a byte.
      std::uint8_t* p = &rgba[(y * 64 + x) * 4];
      bool inside = (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 29 * 29;
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 4);
      p[2] = 200;
      p[3] = inside ? 255 : 0;
    }
  return rgba;
}

void check_icon() {
  std::vector<std::uint8_t> rgba = picture();
  HICON icon = make_icon(64, 64, rgba);
  ICONINFO info{};
  check("an icon is made from the 64x64 picture", icon && GetIconInfo(icon, &info));
  if (!info.hbmColor) return;
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = 64;
  // A negative height asks for the rows from the top down, the order picture() uses, so one index
  // serves both buffers.
  format.bmiHeader.biHeight = -64;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(64 * 64 * 4);
  HDC screen = GetDC(nullptr);
  int rows = GetDIBits(screen, info.hbmColor, 0, 64, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  int wrong = 0;
  // The bitmap keeps blue first and red third, so bytes 0 and 2 are compared crosswise. Alpha is
  // compared too, and colours must match even where a pixel is fully transparent.
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    if (bgra[i] != rgba[i + 2] || bgra[i + 1] != rgba[i + 1] || bgra[i + 2] != rgba[i] ||
        bgra[i + 3] != rgba[i + 3])
      ++wrong;
  check("holding every pixel and its transparency", rows == 64 && wrong == 0,
        std::to_string(wrong) + " pixels differ");
  // GetIconInfo hands out copies of both bitmaps, which the caller has to delete apart from the
  // icon.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  try {
    // 100 bytes where 64 x 64 x 4 = 16384 are needed.
    make_icon(64, 64, std::vector<std::uint8_t>(100));
    check("a picture of the wrong size is refused", false);
  } catch (const ValueError&) {
    check("a picture of the wrong size is refused", true);
  }
}

// NIM_MODIFY succeeds only for an icon that exists under this window and id, so it serves as a
// question. The tip it writes is the text check_tray gives its icon.
bool icon_present(HWND tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Brimlet check");
  return tray && Shell_NotifyIconW(NIM_MODIFY, &data);
}

HWND find_menu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  // #32768 is the system's class for menu windows. One that exists but is not visible counts as no
  // menu.
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}

void check_tray() {
  auto host = make_host({"Brimlet check", "", {}});
  std::atomic<int> opened{0}, ended{0};
  std::atomic<DWORD> opened_on{0};
  shell::TrayOptions setup{"brimlet", "Brimlet check", 64, 64, picture(), {}};
  // The last member marks the default item: it runs when the icon is activated and is shown bold
  // in the menu.
  setup.items.push_back({"Brimlet 열기",
                         [&] {
                           // Stored before the count goes up, so once the driver sees opened == 1
                           // the thread id is there to compare.
                           opened_on = GetCurrentThreadId();
                           ++opened;
                         },
                         true});
  setup.items.push_back({"종료", [&] { ++ended; }, false});
  host->start_tray(setup);
  // Taken here because run() is called on this thread, while inside the lambda the same call would
  // give the driver's id.
  DWORD loop_thread = GetCurrentThreadId();
  std::thread driver([&] {
    HWND tray = nullptr;
    check("the tray's window is made",
          wait_for([&] { return (tray = FindWindowW(L"BrimletTray", nullptr)) != nullptr; }));
    check("and its icon is in the notification area", wait_for([&] { return icon_present(tray); }));
    PostMessageW(tray, TRAY_MESSAGE, 0, MAKELPARAM(NIN_SELECT, TRAY_ICON_ID));
    check("activating the icon runs the default item", wait_for([&] { return opened == 1; }));
    check("off the window loop", opened_on != 0 && opened_on != loop_thread);

    PostMessageW(tray, TRAY_MESSAGE, MAKEWPARAM(40, 40), MAKELPARAM(WM_CONTEXTMENU, TRAY_ICON_ID));
    HWND menu_window = nullptr;
    check("the context menu opens",
          wait_for([&] { return (menu_window = find_menu()) != nullptr; }));
    // MN_GETHMENU turns the menu's window into its menu handle. Without one, `count` is -1, no
    // labels are read and the check after the loop fails.
    HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    wchar_t label[64] = {};
    int count = menu ? GetMenuItemCount(menu) : -1;
    std::vector<std::string> labels;
    for (int i = 0; i < count; ++i) {
      GetMenuStringW(menu, i, label, 64, MF_BYPOSITION);
      labels.push_back(to_utf8(label));
    }
    check("holding the items in order", labels == std::vector<std::string>{"Brimlet 열기", "종료"});
    check("the default item bold", menu && GetMenuDefaultItem(menu, TRUE, 0) == 0);
    // The first Down selects item 0, the second item 1, and Enter runs that one. `ended` must
    // therefore rise while `opened` stays at 1.
    for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) {
      PostMessageW(menu_window, WM_KEYDOWN, key, 0);
      PostMessageW(menu_window, WM_KEYUP, key, 0);
    }
    check("choosing an item runs its action", wait_for([&] { return ended == 1; }));
    check("and only that one", opened == 1);
    check("the menu has closed", wait_for([&] { return find_menu() == nullptr; }));

    host->notify("Brimlet", "창을 닫아도 트레이에서 계속 수집해요.");
    // Longer than the notification structure holds, which is 64 characters for the title and 256
    // for the text, terminating zeros included. No check follows directly: the host has to get
    // through it and carry on.
    host->notify(std::string(300, 'x'), std::string(1000, 'y'));
    host->stop_tray();
    check("stopping takes the icon away", wait_for([&] { return !IsWindow(tray); }));
    // The window is gone by now, so this shows that the icon was removed as well.
    check("and out of the notification area", !icon_present(tray));
    host->notify("Brimlet", "트레이 없이도 알림");
    // The icon goes with its balloon, which Wine may end at once: window and icon are
    // looked for together, often.
    const auto toast_icon_shown = [] {
      HWND toast = FindWindowW(L"BrimletTray", nullptr);
      return toast && icon_present(toast);
    };
    check("a toast without the tray brings an icon of its own",
          wait_for(toast_icon_shown, 10s, 1ms));
    host->quit();
  });
  host->run();
  driver.join();
  // Reached only when run() has returned, which is the thing being checked.
  check("quit() ends a loop without windows", true);
}

}  // namespace
}  // namespace brimlet::desktop::win

// Arguments, when given, name the groups to run.
int main(int argc, char** argv) {
  using namespace brimlet::desktop::win;
  std::vector<std::string> wanted(argv + 1, argv + argc);
  // Run only when named: scripts/wintest gives it a network namespace of its own.
  const std::string isolated = "application without runtime";
  // The groups run in this order, whatever the order of the arguments.
  const std::vector<std::pair<const char*, void (*)()>> groups = {
      {isolated.c_str(), check_application_without_runtime},
      {"single instance", check_single_instance},
      {"bridge script", check_bridge_script},
      {"call pool", check_call_pool},
      {"runtime detection", check_runtime_detection},
      {"host windows", check_host_windows},
      {"tray icon", check_icon},
      {"tray", check_tray}};
  for (const auto& [name, run] : groups) {
    const bool named = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    // Without arguments every group but the isolated one runs. With "tray" as the only argument
    // just that group does, as names are compared whole and "tray icon" does not match.
    if (wanted.empty() ? name == isolated : !named) continue;
    std::printf("== %s\n", name);
    // Flushed so that the heading is out before the group starts, even if the group ends the
    // program abruptly.
    std::fflush(stdout);
    try {
      run();
    } catch (const std::exception& e) {
      // An exception ends only its own group and counts as a failed check, and the groups after it
      // still run.
      check(std::string(name) + " ended early", false, brimlet::describe(e));
    }
  }
  return brimlet::desktop::wintest::finish();
}
