#include "desktop/shell/api.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "desktop/engine/device_api.hpp"
#include "desktop/engine/local_worker.hpp"
#include "desktop/engine/updater.hpp"
#include "desktop/engine/version.hpp"

namespace brimlet::desktop::shell {

namespace local_worker = engine::local_worker;
namespace local_login = engine::local_login;
namespace updater = engine::updater;

namespace {

// A call whose arguments do not fit the method.
class ArgumentError : public ValueError {
 public:
  // Handlers for ValueError catch it too, while "TypeError" is passed up as its kind.
  explicit ArgumentError(std::string message) : ValueError("TypeError", std::move(message)) {}
};

// Must be called from within a catch block: the bare throw raises the current exception again to
// sort it by type, and without one it terminates the program.
std::string kind_of_current() {
  try {
    throw;
  } catch (const Error& e) {
    return e.kind();
  } catch (const std::filesystem::filesystem_error&) {
    return "OSError";
  } catch (...) {
    return "Error";
  }
}

// The error may be a text or any other JSON value, such as the detail a server sent.
Json refused(Json error) {
  return Json{{"ok", false}, {"error", std::move(error)}};
}

// The result may refer to the fallback itself. In METHODS that is a temporary which lives only
// until the call ends, so the reference must not be kept.
const Json& arg(const Json& args, std::size_t i, const Json& fallback) {
  return i < args.size() ? args[i] : fallback;
}

// A text argument; an optional one (`fallback` given) may be missing or null.
std::string text_arg(std::string_view method, const Json& args, std::size_t i,
                     const std::optional<std::string>& fallback = std::nullopt) {
  if (fallback && (i >= args.size() || args[i].is_null())) return *fallback;
  // A required argument is not checked for presence here: the minimum count tested in Api::call
  // guarantees that the index exists. Messages count from 1, so index 0 is reported as argument 1.
  if (!args[i].is_string()) {
    throw ArgumentError(std::string(method) + ": argument " + std::to_string(i + 1) +
                        " must be a text");
  }
  return args[i].get<std::string>();
}

// Both limits are inclusive. run is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct Method {
  const char* name;
  std::size_t min_args;
  std::size_t max_args;
  Json (*run)(Api& api, const Json& args);
};

// In the class's order.
const Method METHODS[] = {
    {"go_home", 0, 0, [](Api& a, const Json&) { return a.go_home(); }},
    {"win_minimize", 0, 0, [](Api& a, const Json&) { return a.win_minimize(); }},
    {"win_toggle_max", 0, 0, [](Api& a, const Json&) { return a.win_toggle_max(); }},
    {"ui_info", 0, 0, [](Api& a, const Json&) { return a.ui_info(); }},
    {"worker_status", 0, 0, [](Api& a, const Json&) { return a.worker_status(); }},
    {"worker_log", 0, 0, [](Api& a, const Json&) { return a.worker_log(); }},
    {"wake", 0, 0, [](Api& a, const Json&) { return a.wake(); }},
    {"collect_now", 1, 2,
     [](Api& a, const Json& args) { return a.collect_now(args[0], arg(args, 1, false)); }},
    {"open_monitor", 0, 0, [](Api& a, const Json&) { return a.open_monitor(); }},
    {"win_close", 0, 0, [](Api& a, const Json&) { return a.win_close(); }},
    {"update_status", 0, 0, [](Api& a, const Json&) { return a.update_status(); }},
    {"update_apply", 0, 0, [](Api& a, const Json&) { return a.update_apply(); }},
    {"device_status", 0, 0, [](Api& a, const Json&) { return a.device_status(); }},
    {"device_register", 1, 1,
     [](Api& a, const Json& args) {
       return a.device_register(text_arg("device_register", args, 0));
     }},
    {"local_login", 1, 2,
     [](Api& a, const Json& args) {
       // A missing or null site name becomes the empty text, which Api::local_login takes as "none
       // given".
       return a.local_login(text_arg("local_login", args, 0), text_arg("local_login", args, 1, ""));
     }},
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Takes an integer or its decimal text with blanks around it: " +42\n" gives 42, while "42x", "4
// 2" and 42.0 are refused.
std::int64_t channel_id_of(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values above the signed maximum would wrap in the conversion: 9223372036854775808
    // would come out negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("channel id out of range");
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) throw ValueError("channel id must be an integer");
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_blank(text[first]))
    ++first;
  while (last > first && is_blank(text[last - 1]))
    --last;
  // from_chars accepts a minus sign but no plus sign.
  if (first < last && text[first] == '+') ++first;
  std::int64_t id = 0;
  const char* begin = text.data() + first;
  const char* end = text.data() + last;
  const auto [stop, error] = std::from_chars(begin, end, id);
  // The number must use up the whole text. Blank text and values beyond 64 bits end here too.
  if (begin == end || error != std::errc() || stop != end) {
    throw ValueError("channel id is not an integer");
  }
  return id;
}

Json refusal_text(int status, std::string_view body) {
  Json answer;
  try {
    answer = base::parse_json(body, "answer");
  } catch (const Error&) {
    answer = nullptr;
  }
  if (answer.is_object()) {
    if (auto detail = answer.find("detail"); detail != answer.end() && base::truthy(*detail)) {
      return *detail;
    }
  }
  return "서버 저장 실패(HTTP " + std::to_string(status) + ")";
}

Api::Api(ShellHooks hooks) : hooks_(std::move(hooks)) {}

void Api::set_window(std::shared_ptr<Window> window) {
  base::MutexLock lock(mutex_);
  _window = std::move(window);
}

std::shared_ptr<Window> Api::window() const {
  base::MutexLock lock(mutex_);
  return _window;
}

std::vector<std::string> Api::methods() const {
  std::vector<std::string> names;
  for (const auto& m : METHODS)
    names.emplace_back(m.name);
  return names;
}

Json Api::call(std::string_view method, const Json& args) {
  for (const auto& m : METHODS) {
    if (method != m.name) continue;
    if (!args.is_array()) throw ArgumentError(std::string(method) + ": arguments must be a list");
    // The functions in METHODS index the list directly and rely on this check having passed.
    if (args.size() < m.min_args || args.size() > m.max_args) {
      const std::string wanted =
          m.min_args == m.max_args ? std::to_string(m.min_args)
                                   : std::to_string(m.min_args) + "-" + std::to_string(m.max_args);
      throw ArgumentError(std::string(method) + ": takes " + wanted + " arguments, got " +
                          std::to_string(args.size()));
    }
    return m.run(*this, args);
  }
  // The name comes from the caller, so at most 64 bytes of it go into the message.
  throw ValueError("no such method: " + std::string(method.substr(0, 64)));
}

bool Api::registered() const {
  return !registered_config(hooks_.server_url).is_null();
}

Json Api::go_home() {
  if (auto w = window()) w->load_url(hooks_.server_url + "/console/channels.html");
  return nullptr;
}

Json Api::win_minimize() {
  if (auto w = window()) w->minimize();
  return nullptr;
}

Json Api::win_toggle_max() {
  if (auto w = window()) {
    // Full screen is the fallback for a window whose maximize answers false.
    if (!w->maximize()) w->toggle_fullscreen();
  }
  return nullptr;
}

Json Api::ui_info() const {
  return Json{{"frameless", false}, {"version", engine::version::VERSION}};
}

Json Api::worker_status() const {
  Json status = local_worker::worker().status();
  status["registered"] = registered();
  status["device"] = local_worker::device_name();
  return status;
}

Json Api::worker_log() const {
  Json log = local_worker::worker().worker_log();
  log["registered"] = registered();
  return log;
}

Json Api::wake() {
  local_worker::worker().wake();
  return Json{{"ok", true}};
}

Json Api::collect_now(const Json& channel_id, const Json& visible) {
  const Json config = registered_config(hooks_.server_url);
  if (config.is_null()) return refused(NOT_CONNECTED);
  try {
    const std::int64_t id = channel_id_of(channel_id);
    local_worker::worker().request_collect(config.value("server_url", ""), config.value("key", ""),
                                           id, base::truthy(visible));
  } catch (...) {
    base::log::debug_error("desktop", "collect_now refused");
    return refused(kind_of_current());
  }
  return Json{{"ok", true}};
}

Json Api::open_monitor() {
  if (hooks_.open_monitor) hooks_.open_monitor();
  return Json{{"ok", true}};
}

Json Api::win_close() {
  // Only hides the window; the app and its worker are not told to stop.
  if (auto w = window()) w->hide();
  return nullptr;
}

Json Api::update_status() const {
  return updater::state();
}

Json Api::update_apply() {
  const auto update = updater::ready();
  if (!update) return refused(NO_UPDATE);
  updater::apply(*update);
  if (hooks_.quit_app) std::thread(hooks_.quit_app).detach();
  return Json{{"ok", true}};
}

Json Api::device_status() const {
  return Json{{"registered", registered()}, {"name", local_worker::device_name()}};
}

Json Api::device_register(const std::string& key) {
  // Saved before the worker starts, so the configuration is there when it begins. If saving
  // throws, there is neither a start nor a notice.
  local_worker::save_config(hooks_.server_url, key);
  if (hooks_.start_worker) hooks_.start_worker();
  if (hooks_.notify) hooks_.notify("Brimlet", DEVICE_CONNECTED);
  return Json{{"ok", true}};
}

Json Api::local_login(const std::string& login_url, const std::string& site_name) {
  const Json config = registered_config(hooks_.server_url);
  if (config.is_null()) return refused(LOGIN_FIRST);
  local_login::Result captured;
  try {
    captured = hooks_.capture ? hooks_.capture(login_url) : local_login::capture(login_url);
  } catch (...) {
    return refused("브라우저 오류(" + kind_of_current() + ")");
  }
  if (!captured.session) return refused(captured.reason.value_or(""));

  Json body{{"login_url", login_url},
            {"storage_state", std::move(*captured.session)},
            {"site_name", site_name.empty() ? Json(nullptr) : Json(site_name)}};
  Json answer;
  try {
    answer = engine::device_api::_call(config.value("server_url", ""), "/v1/agent/session",
                                       config.value("key", ""), body);
  } catch (const HTTPError& e) {
    return refused(refusal_text(e.status(), e.body()));
  } catch (...) {
    base::log::debug_error("desktop", "the session was not uploaded");
    return refused("서버 연결 오류(" + kind_of_current() + ")");
  }
  Json host = nullptr;
  if (answer.is_object()) host = answer.value("host", Json(nullptr));
  const std::string site =
      !site_name.empty() ? site_name : (host.is_string() ? host.get<std::string>() : "");
  if (hooks_.notify) hooks_.notify("Brimlet", site + " 로그인 세션을 저장했어요.");
  return Json{{"ok", true}, {"host", host}};
}

}  // namespace brimlet::desktop::shell
