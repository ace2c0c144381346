#include "desktop/shell/app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/engine/browser_bootstrap.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/shell/app_settings.hpp"
#include "desktop/shell/bridge_protocol.hpp"
#include "desktop/shell/monitor_page.hpp"
#include "desktop/shell/preparing_page.hpp"
#include "desktop/shell/tray_image.hpp"

namespace brimlet::desktop::shell {

namespace browser_bootstrap = engine::browser_bootstrap;
namespace updater = engine::updater;

bool has_autostart(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--autostart") return true;
  }
  return false;
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

}  // namespace

// Cuts by UTF-8 characters, not bytes: after each first byte, the bytes of the form 10xxxxxx that
// belong to it are skipped. For "가a" and a count of 1, i goes to 1, then past two continuation
// bytes to 3, so the result is "가" whole. A shorter text comes back unchanged.
std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
  }
  return text.substr(0, i);
}

std::optional<int> progress_percent(std::string_view line) {
  std::optional<int> found;
  for (std::size_t at = line.find('%'); at != std::string_view::npos; at = line.find('%', at + 1)) {
    if (at + 1 < line.size() && !is_blank(line[at + 1])) continue;
    std::size_t end = at;  // of the whole number
    std::size_t start = at;
    while (start > 0 && is_digit(line[start - 1]))
      --start;
    if (start > 0 && line[start - 1] == '.') {  // a fraction, dropped
      end = start - 1;
      start = end;
      while (start > 0 && is_digit(line[start - 1]))
        --start;
    }
    if (end == start || end - start > 3) continue;
    if (start > 0 && (is_word(line[start - 1]) || line[start - 1] == '.')) continue;
    int value = 0;
    for (std::size_t i = start; i < end; ++i)
      value = value * 10 + (line[i] - '0');
    if (value <= 100) found = value;
  }
  return found;
}

std::string progress_text(std::string_view line) {
  if (line.starts_with('|')) {
    const std::size_t close = line.find('|', 1);
    if (close != std::string_view::npos) {
      const std::string rest = base::trim(line.substr(close + 1));
      if (!rest.empty()) return rest;
    }
  }
  return std::string(line);
}

std::string progress_script(const std::string& line) {
  // ASCII escapes keep the literal one line of script whatever the installer printed.
  std::string script = "(function(){var e=document.getElementById('log');if(e)e.textContent=" +
                       base::quote(first_code_points(progress_text(line), PROGRESS_SHOWN), true) +
                       ";";
  if (const auto percent = progress_percent(line)) {
    script +=
        "var b=document.getElementById('bar');if(b){b.className='bar known';"
        "b.style.width='" +
        std::to_string(*percent) + "%';}";
  }
  return script + "})();";
}

std::string failure_script() {
  return "(function(){var e=document.getElementById('log');if(e){e.className='log err';"
         "e.textContent=" +
         base::quote(PREPARE_FAILED, true) +
         ";}var b=document.getElementById('bar');if(b)b.className='bar failed';})();";
}

std::string update_ready_message(const std::string& version) {
  return "새 버전 " + version + " 을 받아뒀어요. 툴바의 [⬆ 업데이트] 를 눌러 적용하세요.";
}

App::App(HostFactory make_host)
    : make_host_(std::move(make_host)),
      server_url_(server_url()),
      workers_(server_url_, [this](const std::string& title, const std::string& message) {
        // Reads host_ when a toast is due, as the host is not made until main runs.
        notify(title, message);
      }) {}

void App::notify(const std::string& title, const std::string& message) noexcept {
  try {
    if (host_) host_->notify(title, message);
  } catch (...) {
    // A toast is never worth a failure.
    base::log::debug_error("desktop", "a toast was not shown");
  }
}

void App::_start_worker() {
  workers_.start();
}

void App::_start_updater() {
  auto thread = updater::start_in_thread(server_url_, [this](const std::string& version) {
    notify("Brimlet 업데이트", update_ready_message(version));
  });
  base::MutexLock lock(mutex_);
  updater_ = std::move(thread);
}

void App::_quit_app() {
  _quitting = true;
  // Quitting goes on whatever fails on the way out.
  try {
    host_->stop_tray();
  } catch (...) {
    base::log::debug_error("desktop", "the tray did not stop");
  }
  std::shared_ptr<Window> windows[2];
  {
    base::MutexLock lock(mutex_);
    windows[0] = main_window_;
    windows[1] = _monitor_window;
  }
  for (const auto& w : windows) {
    try {
      if (w) w->destroy();
    } catch (...) {
      base::log::debug_error("desktop", "a window was not destroyed");
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::fflush(nullptr);
  std::_Exit(0);
}

bool App::_on_closing() {
  if (_quitting) return true;
  std::shared_ptr<Window> window;
  {
    base::MutexLock lock(mutex_);
    window = main_window_;
  }
  if (window) window->hide();
  if (!hint_shown_.exchange(true)) notify("Brimlet", CLOSE_HINT);
  return false;
}

void App::_open_monitor(const std::shared_ptr<Api>& api) {
  // One opening at a time; mutex_ is only held for the pointer, never while the window
  // loop is waited on, as the loop takes it when the window goes.
  base::MutexLock opening(monitor_mutex_);
  std::shared_ptr<Window> open;
  {
    base::MutexLock lock(mutex_);
    open = _monitor_window;
  }
  if (open) {
    try {
      if (open->alive()) {
        open->restore();
        return;
      }
    } catch (...) {
      // A window that cannot be brought back is replaced by a new one.
      base::log::debug_error("desktop", "the monitor window was not restored");
    }
  }
  WindowOptions look;
  look.title = MONITOR_TITLE;
  look.html = monitor_page::load();
  look.width = 760;
  look.height = 640;
  look.min_width = 560;
  look.min_height = 460;
  look.resizable = true;
  look.bridge = api;
  auto window = host_->create_window(std::move(look));
  {
    base::MutexLock lock(mutex_);
    _monitor_window = window;
  }
  window->on_closed([this, gone = window.get()] {
    base::MutexLock lock(mutex_);
    if (_monitor_window.get() == gone) _monitor_window.reset();
  });
}

void App::_prepare_then_load(const std::shared_ptr<Window>& window) {
  const bool ok = browser_bootstrap::install([&](const std::string& line) {
    try {
      window->run_script(progress_script(line));
    } catch (...) {
      base::log::debug_error("desktop", "the progress was not shown");
    }
  });
  if (!ok) {
    try {
      window->run_script(failure_script());
    } catch (...) {
      base::log::debug_error("desktop", "the failure was not shown");
    }
    return;
  }
  window->load_url(server_url_ + "/login.html");
  _start_worker();
  _start_updater();
  notify("Brimlet", PREPARED);
}

void App::make_main_window(bool ready, bool autostart) {
  WindowOptions look;
  look.title = APP_TITLE;
  if (ready) {
    look.url = server_url_ + "/login.html";
  } else {
    look.html = preparing_page::html();
  }
  look.width = 1200;
  look.height = 820;
  look.min_width = 940;
  look.min_height = 640;
  look.resizable = true;
  look.hidden = autostart && ready;
  look.bridge = api_;
  look.bridge_origin = origin_of(server_url_);
  auto window = host_->create_window(std::move(look));
  base::MutexLock lock(mutex_);
  main_window_ = std::move(window);
}

TrayOptions App::tray_icon() {
  TrayOptions tray;
  tray.name = "brimlet";
  tray.tooltip = "Brimlet";
  tray.width = 64;
  tray.height = 64;
  tray.rgba = tray_image::draw();
  tray.items.push_back({"Brimlet 열기",
                        [this] {
                          std::shared_ptr<Window> window;
                          {
                            base::MutexLock lock(mutex_);
                            window = main_window_;
                          }
                          if (window) window->show();
                        },
                        true});
  tray.items.push_back({"종료", [this] { _quit_app(); }, false});
  return tray;
}

int App::main(const std::vector<std::string>& args) {
  host_ = make_host_(HostOptions{APP_TITLE, user_agent(), webview_storage()});
  if (!platform::acquire_single_instance(MUTEX_NAME)) {
    notify("Brimlet", ALREADY_RUNNING);
    host_->finish_toasts(TOAST_LINGER);
    return 1;
  }
  const bool autostart = has_autostart(args);
  if (auto waiting = updater::pending()) {
    try {
      updater::apply(*waiting);
      return 0;
    } catch (...) {
      // The installer would not start: run this version and try again next time.
      base::log::warn("",
                      "brimlet-desktop: the waiting update did not start: " + describe_current());
    }
  }
  api_ = std::make_shared<Api>(
      ShellHooks{server_url_,
                 [this](const std::string& t, const std::string& m) { notify(t, m); },
                 [this] { _start_worker(); },
                 [this] { _quit_app(); },
                 [this] { _open_monitor(api_); },
                 {}});
  const bool ready = browser_bootstrap::is_ready();
  make_main_window(ready, autostart);
  std::shared_ptr<Window> window;
  {
    base::MutexLock lock(mutex_);
    window = main_window_;
  }
  api_->set_window(window);
  window->on_closing([this] { return _on_closing(); });
  host_->start_tray(tray_icon());
  if (ready) {
    _start_worker();
    _start_updater();
  } else {
    std::thread([this, window] { _prepare_then_load(window); }).detach();
  }
  host_->run();
  return 0;
}

// The App is deliberately not deleted, as the detached thread and the callbacks keep using it
// through this.
int run(const std::vector<std::string>& args, HostFactory make_host) {
  // The threads started here live until the process ends; nothing is torn down.
  auto* app = new App(std::move(make_host));
  return app->main(args);
}

}  // namespace brimlet::desktop::shell
