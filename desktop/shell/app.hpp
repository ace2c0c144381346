#pragma once
// The desktop application over a window host: start-up, the main window that hides in
// the tray when closed, the tray menu, the first-run preparation, the collection-status
// window, the worker and updater threads, and the real quit.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "desktop/engine/updater.hpp"
#include "desktop/shell/api.hpp"
#include "desktop/shell/window_host.hpp"
#include "desktop/shell/worker_starter.hpp"

namespace brimlet::desktop::shell {

inline constexpr char ALREADY_RUNNING[] =
    "이미 실행 중인 Brimlet 를 종료하지 못했어요. 트레이 아이콘에서 종료 후 다시 실행해 주세요.";
inline constexpr char CLOSE_HINT[] =
    "창을 닫아도 트레이에서 계속 수집해요. 종료는 트레이 아이콘 → 종료.";
inline constexpr char PREPARED[] = "준비가 끝났어요. 이제 내 컴퓨터에서 수집할 수 있습니다.";
inline constexpr char PREPARE_FAILED[] =
    "브라우저 준비에 실패했어요. 인터넷 연결을 확인하고 앱을 다시 실행해 주세요.";
inline constexpr char MONITOR_TITLE[] = "Brimlet — 수집 현황";
// How long a launch that gives up keeps its toast on screen before it ends; balloons
// of the Windows host last at most 30 s.
inline constexpr std::chrono::seconds TOAST_LINGER{35};
// Code points of an installer line shown on the preparing page.
inline constexpr std::size_t PROGRESS_SHOWN = 90;

// "--autostart" anywhere among the arguments (the program's name excluded).
bool has_autostart(const std::vector<std::string>& args);

// The first `count` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count);

// The percentage an installer line ends its progress with ("|■■■■    |  40% of 167.3 MiB",
// "167.3 MiB [====    ] 40% 12.3s"): the last whole number of 0 to 100 followed by "%" and
// a blank or the line's end, a fraction dropped; nullopt when the line has none.
std::optional<int> progress_percent(std::string_view line);
// The line as the page shows it: without the leading drawing of a bar ("|■■■   |").
std::string progress_text(std::string_view line);

// The preparing page's script that puts progress_text(line) (cut to PROGRESS_SHOWN code
// points) into its progress line, and sets the bar to progress_percent(line) when there is
// one.
std::string progress_script(const std::string& line);
// The script that turns the progress line into the failure text and stops the bar.
std::string failure_script();

// "{version} 을 받아뒀어요…", the toast of an update made ready.
std::string update_ready_message(const std::string& version);

class App {
 public:
  explicit App(HostFactory make_host);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up with the program's arguments (without its name); returns when the
  // window loop ends, with the exit status.
  int main(const std::vector<std::string>& args);

  void notify(const std::string& title, const std::string& message) noexcept;
  void _start_worker();
  void _start_updater();
  // Never returns: ends the process.
  [[noreturn]] void _quit_app();
  void _open_monitor(const std::shared_ptr<Api>& api);
  void _prepare_then_load(const std::shared_ptr<Window>& window);
  bool _on_closing();

 private:
  void make_main_window(bool ready, bool autostart);
  TrayOptions tray_icon();

  HostFactory make_host_;
  const std::string server_url_;
  std::unique_ptr<WindowHost> host_;
  std::shared_ptr<Api> api_;
  WorkerStarter workers_;
  std::atomic<bool> _quitting{false};
  std::atomic<bool> hint_shown_{false};

  base::Mutex monitor_mutex_;  // one _open_monitor at a time
  // Held only for the pointers below, never while a window or the loop is waited on.
  base::Mutex mutex_;
  std::shared_ptr<Window> main_window_ BRIMLET_GUARDED_BY(mutex_);
  std::shared_ptr<Window> _monitor_window BRIMLET_GUARDED_BY(mutex_);
  std::unique_ptr<engine::updater::UpdaterThread> updater_ BRIMLET_GUARDED_BY(mutex_);
};

// The program's main after the settings are loaded and before any thread starts.
int run(const std::vector<std::string>& args, HostFactory make_host);

}  // namespace brimlet::desktop::shell
