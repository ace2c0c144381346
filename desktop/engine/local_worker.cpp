#include "desktop/engine/local_worker.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/collect/html.hpp"
#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/apirecipe.hpp"
#include "desktop/engine/device_api.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::engine::local_worker {

namespace asio = boost::asio;

// Lives on the local worker's loop and is touched only there: wake() posts its setting.
struct Worker::WakeSignal {
  bool set = false;
  asio::steady_timer* waiting = nullptr;  // the idle wait's timer while one runs
};

// One run of the poll loop.
struct Worker::Session {
  std::string server;
  std::string key;
  OnDone on_done;
  Intervals intervals;
  std::shared_ptr<WakeSignal> wake;
  OnFailed on_failed;
};

struct Worker::Heartbeat {
  explicit Heartbeat(asio::any_io_executor executor)
      : timer(executor), ended(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool stopped = false;
  // Never expires: cancelled when the beats have ended, which a job waits for, so that no
  // beat is still out on the shared pool when the loop goes.
  asio::steady_timer ended;
  bool done = false;
};

namespace {

// File names and texts of the configuration.
constexpr const char* CONFIG_FILE = "device.json";
// A configuration file is a few hundred bytes; anything much larger is not ours.
constexpr std::uintmax_t CONFIG_MAX_BYTES = 1 << 20;

std::string cut(std::string_view text, std::size_t n) {
  return std::string(base::code_point_prefix(text, n));
}

// The worker's "[local]" lines, on standard output.
void print(std::string_view text) {
  base::log::info("local", text);
}

// Code points of a failed claim's error in its log line.
constexpr std::size_t CLAIM_FAILURE_SHOWN = 300;

// The empty values a claim answer uses for "no work" besides null and absence.
bool no_job(const Json& job) {
  return job.is_null() || (job.is_boolean() && !job.get<bool>()) ||
         ((job.is_object() || job.is_array() || job.is_string()) && job.empty());
}

std::optional<std::int64_t> integer_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An object member that must be a JSON object or null (null → `fallback`).
Json object_member(const Json& channel, const char* key, const char* what, Json fallback) {
  auto it = channel.find(key);
  if (it == channel.end() || it->is_null()) return fallback;
  if (!it->is_object()) {
    throw ValueError(std::string(what) + " 이(가) JSON 객체가 아니에요 (" +
                     std::string(base::type_name(*it)) + ")");
  }
  return *it;
}

std::int64_t count_of(const Json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>()
                                 : static_cast<std::int64_t>(it->get<double>());
}

// The text of the exception in flight without its kind, for members; inside a catch block.
std::string reason_of_current() {
  try {
    throw;
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "알 수 없는 오류";
  }
}

// What failing_ knows a channel by.
std::string channel_key(std::optional<std::int64_t> channel_id, const std::string& name) {
  return channel_id ? "id:" + std::to_string(*channel_id) : "name:" + name;
}

// device_api::_call on the shared pool, awaited on the local worker's loop: the call blocks.
asio::awaitable<Json> call_off_loop(std::string server, std::string path, std::string key,
                                    std::optional<Json> body = std::nullopt) {
  auto call = [server = std::move(server), path = std::move(path), key = std::move(key),
               body = std::move(body)] { return device_api::_call(server, path, key, body); };
  return base::run_blocking(std::move(call));
}

}  // namespace

std::string local_clock() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

Worker::Worker(std::function<std::string()> clock) : clock_(std::move(clock)) {
  state_ = Json{{"running", false},
                {"current", nullptr},
                {"last_done", nullptr},
                {"done_count", 0},
                {"error", nullptr}};
}

Json Worker::status() const {
  base::MutexLock lock(mutex_);
  return state_;
}

Json Worker::worker_log() const {
  std::string device = device_name();
  base::MutexLock lock(mutex_);
  std::vector<const Json*> rows;
  for (const auto& row : rows_)
    rows.push_back(&row);
  auto stamp = [](const Json* row) {
    auto it = row->find("last_at");
    return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Json* a, const Json* b) { return stamp(a) > stamp(b); });
  Json channels = Json::array();
  for (const Json* row : rows)
    channels.push_back(*row);
  std::size_t first = log_.size() > LOG_SHOWN ? log_.size() - LOG_SHOWN : 0;
  Json log = Json::array();
  for (std::size_t i = first; i < log_.size(); ++i)
    log.push_back(log_[i]);
  return Json{{"running", state_["running"]},       {"current", state_["current"]},
              {"done_count", state_["done_count"]}, {"device", device},
              {"channels", std::move(channels)},    {"log", std::move(log)}};
}

void Worker::wake() {
  std::shared_ptr<asio::io_context> loop;
  std::shared_ptr<WakeSignal> signal;
  {
    base::MutexLock lock(mutex_);
    loop = loop_;
    signal = wake_;
  }
  if (!loop || !signal) return;
  try {
    asio::post(*loop, [signal] {
      signal->set = true;
      if (signal->waiting) signal->waiting->cancel();
    });
  } catch (...) {
    // A wake is a hint; the loop finds work at its next claim anyway.
    base::log::debug_error("local", "a wake was not posted");
  }
}

Json Worker::request_collect(std::string_view base_url, std::string_view device_key,
                             std::int64_t channel_id, bool visible) {
  Json answer = device_api::_call(base::without_trailing_slashes(base_url), "/v1/agent/collect",
                                  device_key, Json{{"channel_id", channel_id}});
  {
    base::MutexLock lock(mutex_);
    if (visible) {
      visible_.insert(channel_id);
    } else {
      visible_.erase(channel_id);
    }
    row_locked(channel_id)["status"] = "queued";
    log_locked(std::nullopt, "info",
               (visible ? "'보면서 수집' 요청 (채널 " : "'지금 수집' 요청 (채널 ") +
                   std::to_string(channel_id) + ")");
  }
  wake();
  return answer;
}

void Worker::run(std::string base_url, std::string device_key, OnDone on_done, Intervals intervals,
                 OnFailed on_failed) {
  auto loop = std::make_shared<asio::io_context>(1);
  auto session = std::make_shared<Session>(
      Session{base::without_trailing_slashes(base_url), std::move(device_key), std::move(on_done),
              intervals, std::make_shared<WakeSignal>(), std::move(on_failed)});
  {
    base::MutexLock lock(mutex_);
    loop_ = loop;
    wake_ = session->wake;
  }
  std::exception_ptr failure;
  asio::co_spawn(*loop, _poll(session), [&](std::exception_ptr e) {
    failure = e;
    loop->stop();
  });
  loop->run();
  {
    // A stopped worker takes no more wakes.
    base::MutexLock lock(mutex_);
    if (loop_ == loop) {
      loop_.reset();
      wake_.reset();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Worker::_poll(std::shared_ptr<Session> session) {
  const std::string device = device_name();
  print("worker started -> " + session->server + " (" + device + ")");
  {
    base::MutexLock lock(mutex_);
    state_["running"] = true;
    log_locked(std::nullopt, "info", "수집 기기 연결됨 — " + device);
  }
  // Failing claims are retried after the idle wait; the first failure of a run of them is
  // logged, and the claim that works again, not every attempt in between.
  bool claims_failing = false;
  for (;;) {
    std::optional<Json> answer;
    bool rejected = false;
    std::string failure;
    try {
      auto claiming = call_off_loop(session->server, "/v1/agent/claim", session->key);
      answer = co_await std::move(claiming);
    } catch (const HTTPError& e) {
      rejected = e.status() == 401;
      // The status alone: the body is the service's and may be long.
      failure = "HTTP " + std::to_string(e.status());
    } catch (const std::exception& e) {
      failure = cut(describe(e), CLAIM_FAILURE_SHOWN);
    }
    if (!rejected && !failure.empty() && !claims_failing) {
      print("claim failed (" + failure + ") — retrying quietly until it works");
    } else if (failure.empty() && claims_failing) {
      print("claims work again");
    }
    claims_failing = !failure.empty();
    if (rejected) {
      print("device key rejected (401) — worker stopped");
      base::MutexLock lock(mutex_);
      state_["running"] = false;
      log_locked(std::nullopt, "err", "기기 연결이 해제됐어요 — 다시 로그인해 주세요.");
      co_return;
    }
    if (!answer) {
      auto idle = _wait_or_wake(session, session->intervals.poll);
      co_await std::move(idle);
      continue;
    }
    Json job = answer->is_object() ? answer->value("job", Json()) : Json();
    if (no_job(job)) {
      auto idle = _wait_or_wake(session, session->intervals.poll);
      co_await std::move(idle);
      continue;
    }
    if (!integer_of(job, "id")) {
      // Nothing to report it against: say so, and do not press the service with claims.
      print("claim answer without a job id — skipped");
      log(std::nullopt, "err", "작업 번호가 없는 작업을 받아 건너뛰었어요");
      auto idle = _wait_or_wake(session, session->intervals.poll);
      co_await std::move(idle);
      continue;
    }
    auto running = _run_job(session, std::move(job), answer->value("channel", Json()));
    co_await std::move(running);
  }
}

asio::awaitable<void> Worker::_wait_or_wake(std::shared_ptr<Session> session,
                                            std::chrono::milliseconds wait) {
  WakeSignal& signal = *session->wake;
  if (!signal.set) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    signal.waiting = &timer;
    boost::system::error_code ignored;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
    signal.waiting = nullptr;
  }
  signal.set = false;
}

asio::awaitable<void> Worker::_run_job(std::shared_ptr<Session> session, Json job, Json channel) {
  const std::int64_t job_id = *integer_of(job, "id");
  const std::optional<std::int64_t> channel_id = integer_of(channel, "id");
  std::string name;
  if (channel.is_object() && channel.contains("name") && channel["name"].is_string()) {
    name = channel["name"].get<std::string>();
  }
  if (name.empty()) name = "채널 " + (channel_id ? std::to_string(*channel_id) : "?");

  std::shared_ptr<Heartbeat> heartbeat =
      _start_heartbeat(co_await asio::this_coro::executor, session, job_id);
  {
    base::MutexLock lock(mutex_);
    state_["current"] = name;
  }
  set_row(channel_id, {{"name", name}, {"status", "collecting"}});
  log(name, "info", "내 컴퓨터에서 수집 시작");

  std::string failure;
  std::string reason;
  try {
    auto collecting =
        _collect(session, job_id, channel_id, name, std::move(job), std::move(channel));
    co_await std::move(collecting);
  } catch (...) {
    failure = describe_current();
    reason = reason_of_current();
  }
  if (!failure.empty()) {
    auto failing = _fail(session, job_id, channel_id, name, std::move(failure), std::move(reason));
    co_await std::move(failing);
  }

  {
    base::MutexLock lock(mutex_);
    state_["current"] = nullptr;
  }
  heartbeat->stopped = true;
  heartbeat->timer.cancel();
  if (!heartbeat->done) {
    boost::system::error_code ignored;
    auto ending = heartbeat->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(ending);
  }
}

asio::awaitable<void> Worker::_collect(std::shared_ptr<Session> session, std::int64_t job_id,
                                       std::optional<std::int64_t> channel_id, std::string name,
                                       Json job, Json channel) {
  if (!channel.is_object()) throw ValueError("작업에 채널 정보가 없어요");
  if (channel.contains("recipe_level") && channel["recipe_level"].is_number() &&
      channel["recipe_level"].get<double>() == 2) {
    throw ValueError(std::string(CODE_RECIPE_REFUSED));
  }
  Json recipe = object_member(channel, "recipe", "채널 레시피", Json::object());
  Json storage = object_member(channel, "storage_state", "저장된 세션", Json());
  if (!channel.contains("site_url") || !channel["site_url"].is_string()) {
    throw ValueError("채널 주소(site_url)가 없어요");
  }
  std::string site_url = channel["site_url"].get<std::string>();
  Json payload = job.is_object() ? job.value("payload", Json()) : Json();
  const bool dry_run = payload.is_object() && base::truthy(payload.value("dry_run", Json()));

  bool visible = false;
  if (channel_id) {
    base::MutexLock lock(mutex_);
    visible = visible_.erase(*channel_id) > 0;
  }
  if (visible && core::apirecipe::is_api(recipe)) {
    log(name, "info", "API 방식 채널이라 브라우저 창 없이 진행돼요 — 아래 로그로 확인");
    visible = false;
  } else if (visible) {
    log(name, "info",
        "브라우저 창(Edge/Chrome)을 열어 수집해요 — 창을 조작하지 말고 지켜봐 주세요");
  }

  collect::html::Progress progress =
      [this, channel_id, name](std::int64_t page, std::int64_t max_pages, std::size_t items) {
        set_row(channel_id, {{"status", "collecting"},
                             {"page", page},
                             {"total_pages", max_pages},
                             {"items_so_far", items}});
        log(name, "info",
            "페이지 " + std::to_string(page) + " 수집 · 누적 " + std::to_string(items) + "건");
      };
  std::optional<Json> session_state;
  if (!storage.is_null()) session_state = std::move(storage);
  // Named: GCC 12 destroys temporaries inside co_await twice.
  auto collecting = collect::html::collect_prepared(std::move(site_url), std::move(recipe),
                                                    std::move(session_state), dry_run, std::nullopt,
                                                    std::move(progress), visible);
  std::vector<collect::PreparedItem> items = co_await std::move(collecting);

  log(name, "info", "추출 완료 — " + std::to_string(items.size()) + "건, 업로드 중…");
  auto uploading =
      call_off_loop(session->server, "/v1/agent/jobs/" + std::to_string(job_id) + "/result",
                    session->key, Json{{"ok", true}, {"items", _serialize_items(items)}});
  const Json answer = co_await std::move(uploading);
  const std::int64_t total = count_of(answer, "total");
  const std::int64_t stored = count_of(answer, "stored");
  print("job " + std::to_string(job_id) + " '" + name + "': " + std::to_string(total) + " found, " +
        std::to_string(stored) + " new");
  {
    base::MutexLock lock(mutex_);
    state_["last_done"] = Json{{"name", name}, {"new", stored}, {"total", total}};
    state_["done_count"] = state_["done_count"].get<std::int64_t>() + 1;
    state_["error"] = nullptr;
    failing_.erase(channel_key(channel_id, name));
    if (channel_id) row_locked(*channel_id).erase("error");
  }
  set_row(channel_id, {{"status", "done"},
                       {"last_new", stored},
                       {"last_total", total},
                       {"page", nullptr},
                       {"total_pages", nullptr},
                       {"items_so_far", nullptr}});
  log(name, "ok",
      "완료 · 신규 " + std::to_string(stored) + "건 (전체 " + std::to_string(total) + "건 확인)");
  if (session->on_done) session->on_done(name, stored, total);
}

asio::awaitable<void> Worker::_fail(std::shared_ptr<Session> session, std::int64_t job_id,
                                    std::optional<std::int64_t> channel_id, std::string name,
                                    std::string message, std::string reason) {
  if (reason.empty()) reason = message;
  bool first = false;
  {
    base::MutexLock lock(mutex_);
    state_["error"] = cut(message, ERROR_SHOWN);
    first = failing_.insert(channel_key(channel_id, name)).second;
  }
  print("job " + std::to_string(job_id) + " failed: " + message);
  set_row(channel_id, {{"status", "error"}, {"error", cut(reason, ROW_ERROR_KEPT)}});
  log(name, "err", "실패 — " + cut(message, ERROR_SHOWN));
  if (first && session->on_failed) session->on_failed(name, cut(reason, ERROR_SHOWN));
  try {
    auto reporting =
        call_off_loop(session->server, "/v1/agent/jobs/" + std::to_string(job_id) + "/result",
                      session->key, Json{{"ok", false}, {"error", message}});
    co_await std::move(reporting);
  } catch (...) {
    // The service hands the job out again once its lease runs out.
    base::log::debug_error("local", "the failure was not reported");
  }
}

std::shared_ptr<Worker::Heartbeat> Worker::_start_heartbeat(asio::any_io_executor executor,
                                                            const std::shared_ptr<Session>& session,
                                                            std::int64_t job_id) {
  auto heartbeat = std::make_shared<Heartbeat>(executor);
  auto beat = [](std::shared_ptr<Heartbeat> hb, std::shared_ptr<Session> s,
                 std::int64_t id) -> asio::awaitable<void> {
    const std::string path = "/v1/agent/jobs/" + std::to_string(id) + "/heartbeat";
    while (!hb->stopped) {
      hb->timer.expires_after(s->intervals.heartbeat);
      boost::system::error_code ignored;
      auto waiting = hb->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
      if (hb->stopped) break;
      try {
        auto beating = call_off_loop(s->server, path, s->key);
        co_await std::move(beating);
      } catch (...) {
        // A missed heartbeat costs at most the job's lease.
        base::log::debug_error("local", "a heartbeat failed");
      }
    }
  };
  asio::co_spawn(executor, beat(heartbeat, session, job_id), [heartbeat](std::exception_ptr) {
    heartbeat->done = true;
    heartbeat->ended.cancel();
  });
  return heartbeat;
}

void Worker::log_locked(std::optional<std::string> channel, std::string_view level,
                        std::string msg) {
  Json entry{{"ts", clock_()},
             {"channel", channel ? Json(*channel) : Json()},
             {"level", level},
             {"msg", std::move(msg)}};
  if (log_.size() >= LOG_MAX) log_.erase(log_.begin(), log_.begin() + (log_.size() - LOG_MAX + 1));
  log_.push_back(std::move(entry));
}

Json& Worker::row_locked(std::int64_t channel_id) {
  auto [it, made] = row_of_.try_emplace(channel_id, rows_.size());
  if (made) rows_.push_back(Json{{"id", channel_id}});
  return rows_[it->second];
}

void Worker::log(std::optional<std::string> channel, std::string_view level, std::string msg) {
  base::MutexLock lock(mutex_);
  log_locked(std::move(channel), level, std::move(msg));
}

void Worker::set_row(std::optional<std::int64_t> channel_id, const Json& values, bool stamp) {
  if (!channel_id) return;
  base::MutexLock lock(mutex_);
  Json& row = row_locked(*channel_id);
  for (auto& [key, value] : values.items())
    row[key] = value;
  if (stamp) row["last_at"] = clock_();
}

Worker& worker() {
  static Worker the_worker;
  return the_worker;
}

Json _serialize_items(const std::vector<collect::PreparedItem>& items) {
  Json out = Json::array();
  for (const auto& item : items)
    out.push_back(collect::_sample_view(item));
  return out;
}

std::filesystem::path config_path() {
  return platform::config_dir() / CONFIG_FILE;
}

Json load_config() {
  std::error_code error;
  const std::filesystem::path path = config_path();
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > CONFIG_MAX_BYTES) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  Json config;
  try {
    config = base::parse_json(text.str(), "device.json");
  } catch (const Error&) {
    return nullptr;
  }
  if (!config.is_object()) return nullptr;
  if (auto it = config.find("key"); it != config.end() && it->is_string()) {
    try {
      if (auto key = platform::unprotect(base::base64_decode(it->get<std::string>()))) {
        *it = *key;
      }
    } catch (const Error&) {
      // Not base64: a key written in plain text.
    }
  }
  return config;
}

void save_config(std::string_view server_url, std::string_view device_key) {
  const std::filesystem::path path = config_path();
  std::filesystem::create_directories(path.parent_path());
  Json config{{"server_url", base::without_trailing_slashes(server_url)},
              {"key", base::base64_encode(platform::protect(device_key))}};
  // Written beside and renamed over, so that a reader never sees half a file.
  std::filesystem::path fresh = path;
  fresh += ".tmp";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << config.dump(2, ' ', false);
    out.close();
    if (!out) throw RuntimeError("device.json 을 쓸 수 없어요: " + fresh.string());
  }
  std::filesystem::rename(fresh, path);
}

std::string device_name() {
  return "데스크톱: " + platform::computer_name();
}

}  // namespace brimlet::desktop::engine::local_worker
