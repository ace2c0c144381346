#pragma once
// What the desktop shell needs from a window system: windows that show a web page, a
// script bridge into those pages, a tray icon with a menu, and toasts. The shell's logic
// is written once against this; GTK + WebKitGTK implements it on Linux, Win32 + WebView2
// on Windows.
//
// Threads: every operation may be called from any thread. Window operations are carried
// out on the window loop in the order they were made, including those made before run()
// starts (they wait for the loop; none is dropped). Bridge calls and tray actions run off
// the window loop, on threads of the host's own, so a method may block for minutes.
//
// Pages reach the bridge as the global object `brimlet`: each method is a function that
// takes the method's positional arguments and returns a promise of its JSON result, e.g.
// `await brimlet.worker_log()` or `await brimlet.collect_now(12, true)`. A method that
// throws rejects the promise with an Error whose message is "{kind}: {message}". The
// object exists before the page's own scripts run; the event "brimletready" is also
// dispatched on window once it is in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::desktop::shell {

// The native side of the pages' `brimlet` object.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // The method names pages may call; fixed for the bridge's life.
  virtual std::vector<std::string> methods() const = 0;
  // Runs one call (args is a JSON array of the positional arguments). Throws
  // brimlet::Error for a failure the page should see as a rejected promise.
  virtual Json call(std::string_view method, const Json& args) = 0;
};

struct WindowOptions {
  std::string title;
  // Exactly one of the two: an address to load, or a page given as HTML text.
  std::string url;
  std::string html;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool hidden = false;             // created without being shown
  std::shared_ptr<Bridge> bridge;  // may be null: no `brimlet` object in the page
  // The one origin ("http://host:port") whose pages get the bridge, beside the page given
  // as HTML text; pages of any other origin the window navigates to get no `brimlet`
  // object and their calls are refused. Empty: only the HTML text page.
  std::string bridge_origin;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void load_url(const std::string& url) = 0;
  // Runs script in the page's main frame; its result and failures are ignored.
  virtual void run_script(const std::string& script) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows the window and brings it back from the minimised state.
  virtual void restore() = 0;
  virtual void minimize() = 0;
  // False when the window cannot be maximised (the caller may go full screen instead).
  virtual bool maximize() = 0;
  virtual void toggle_fullscreen() = 0;
  // Closes the window for good, without asking the closing handler.
  virtual void destroy() = 0;
  // False once the window has been closed or destroyed.
  virtual bool alive() const = 0;
  // Asked on the window loop when the user closes the window: true lets it close,
  // false keeps it open. Without a handler the window closes.
  virtual void on_closing(std::function<bool()> handler) = 0;
  // Called once after the window has gone, whatever closed it.
  virtual void on_closed(std::function<void()> handler) = 0;
};

struct TrayItem {
  std::string label;
  std::function<void()> action;  // runs off the window loop
  bool is_default = false;       // also runs when the icon itself is activated
};

struct TrayOptions {
  std::string name;
  std::string tooltip;
  // width * height * 4 bytes, rows top to bottom, RGBA, not premultiplied.
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<TrayItem> items;
};

// Fixed for the process: what the web views send and where they keep their data.
struct HostOptions {
  std::string app_name;  // the application identity of toasts and the tray
  std::string user_agent;
  std::filesystem::path storage_dir;  // cookies and page storage, kept between runs
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::shared_ptr<Window> create_window(WindowOptions setup) = 0;
  // Runs the window loop on the calling (main) thread until the last window is gone or
  // quit() is called.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Puts the icon in the tray; its menu actions run off the window loop.
  virtual void start_tray(TrayOptions setup) = 0;
  virtual void stop_tray() = 0;
  // A toast with the application's identity; never fails (failures are swallowed).
  virtual void notify(const std::string& title, const std::string& message) noexcept = 0;
  // For a process that ends without running the loop: on the main thread, runs the window
  // loop until the toasts asked for so far have been shown and have gone, for at most
  // `bound`, so that they are not lost with the process. Hosts whose toasts outlive the
  // process return at once.
  virtual void finish_toasts(std::chrono::milliseconds bound) { (void)bound; }
};

using HostFactory = std::function<std::unique_ptr<WindowHost>(const HostOptions&)>;

}  // namespace brimlet::desktop::shell
