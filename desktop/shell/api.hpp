#pragma once
// The console bridge: the native operations the pages of the application's windows call
// as `brimlet.<method>(...)`. One object serves the main window (the service's console
// pages) and the collection-status window.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "desktop/engine/local_login.hpp"
#include "desktop/shell/window_host.hpp"
#include "desktop/shell/worker_starter.hpp"

namespace brimlet::desktop::shell {

inline constexpr char NOT_CONNECTED[] = "기기가 연결되지 않았어요. 콘솔에서 로그인해 주세요.";
inline constexpr char NO_UPDATE[] = "받아둔 업데이트가 없어요.";
inline constexpr char LOGIN_FIRST[] = "먼저 로그인해서 이 컴퓨터를 수집 기기로 연결해 주세요.";
inline constexpr char DEVICE_CONNECTED[] = "이 컴퓨터가 수집 기기로 연결되었습니다.";

// What the bridge asks of the shell around it.
struct ShellHooks {
  std::string server_url;  // SERVER_URL
  Notify notify;
  std::function<void()> start_worker;  // _start_worker
  std::function<void()> quit_app;      // _quit_app; may block, run on a thread of its own
  std::function<void()> open_monitor;  // _open_monitor
  // The login capture in a browser window; engine::local_login::capture when empty.
  std::function<engine::local_login::Result(const std::string& login_url)> capture;
};

class Api : public Bridge {
 public:
  explicit Api(ShellHooks hooks);

  // The main window, once the shell has made it; the window methods do nothing before.
  void set_window(std::shared_ptr<Window> window);

  std::vector<std::string> methods() const override;
  // Checks the positional arguments (missing optional ones take their defaults) and runs
  // the method. A wrong count or type is a TypeError, an unknown method a ValueError.
  Json call(std::string_view method, const Json& args) override;

  // The methods, in their order.
  Json go_home();
  Json win_minimize();
  Json win_toggle_max();
  Json ui_info() const;
  Json worker_status() const;
  Json worker_log() const;
  Json wake();
  Json collect_now(const Json& channel_id, const Json& visible = false);
  Json open_monitor();
  Json win_close();
  Json update_status() const;
  Json update_apply();
  Json device_status() const;
  Json device_register(const std::string& key);
  Json local_login(const std::string& login_url, const std::string& site_name = "");

  // The device counts as registered when its configuration names the service in force.
  bool registered() const;

 private:
  std::shared_ptr<Window> window() const;

  const ShellHooks hooks_;
  mutable base::Mutex mutex_;
  std::shared_ptr<Window> _window BRIMLET_GUARDED_BY(mutex_);
};

// The channel id as an integer: a JSON integer, or a text of one (surrounding blanks and
// a sign allowed). ValueError for anything else.
std::int64_t channel_id_of(const Json& value);

// The error text of a refused session upload: the answer's non-empty `detail`, else
// "서버 저장 실패(HTTP {code})".
Json refusal_text(int status, std::string_view body);

}  // namespace brimlet::desktop::shell
