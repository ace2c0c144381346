// The console bridge against the fake service on 127.0.0.1, with the device configuration
// and the updates folder in a home folder of the test's own.

#include "desktop/shell/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/engine/local_worker.hpp"
#include "desktop/engine/updater.hpp"
#include "desktop/engine/version.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace local_worker = engine::local_worker;
namespace updater = engine::updater;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ScopedEnv;

// The defaulted comparison lets ElementsAre match a toast by title and message together.
struct Toast {
  std::string title;
  std::string message;
  bool operator==(const Toast&) const = default;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty text rather than an
// error, so a comparison with expected content fails in the usual way.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The Authorization header of each request, in the order given, to tell which key a worker was
// using.
std::vector<std::string> bearers(const std::vector<testkit::ServiceRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    out.push_back(r.header("Authorization"));
  return out;
}

// The log lines of the worker's snapshot.
std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  const Json snapshot = local_worker::worker().worker_log();
  for (const auto& entry : snapshot["log"])
    out.push_back(entry.value("msg", ""));
  return out;
}

// A home of its own for each test, the fake service holding key "k-1", and the shell's
// worker starter and toasts as the running application has them.
class ApiTest : public ::testing::Test {
 protected:
  // The starter is built in the body and not in the member list, because it needs the address of a
  // service that is already started.
  ApiTest() {
    home_env_.emplace("HOME", (dir_.path() / "home").string());
    fs::create_directories(dir_.path() / "home");
    service_.set_key("k-1");
    service_.start();
    workers_ = std::make_unique<WorkerStarter>(service_.base_url(), notifier(),
                                               local_worker::Intervals{200ms, 1000ms});
  }
  ~ApiTest() override {
    // The worker ends when the service refuses its key.
    service_.revoke();
    // The order matters: the key is revoked first, so the round this wake brings on is refused and
    // ends the worker. Waiting for that end is needed because the starter's notifier writes to
    // mutex_ and toasts_, which are destroyed before workers_.
    local_worker::worker().wake();
    EXPECT_TRUE(workers_->wait_ended(30s));
  }

  // Shared by the bridge and the worker starter, so toasts from both land in one list. The lock
  // allows calls from the worker's thread while a test reads.
  Notify notifier() {
    return [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mutex_);
      toasts_.push_back({title, message});
    };
  }

  // Wires a bridge to this fixture. The address is a parameter so that a test can put another
  // service in force while the saved configuration stays the same.
  std::unique_ptr<Api> make_api(std::string server_url) {
    ShellHooks hooks;
    hooks.server_url = std::move(server_url);
    hooks.notify = notifier();
    hooks.start_worker = [this] { workers_->start(); };
    // Stands in for the real quit, which ends the process: it records the thread and the count so
    // that a test can check them afterwards.
    hooks.quit_app = [this] {
      std::this_thread::sleep_for(50ms);  // off the caller's thread, as the real quit sleeps
      std::lock_guard lock(mutex_);
      // Written under the same lock as the count, before the notification. Once wait_quit has
      // returned true, the test can read quit_thread_ without a lock.
      quit_thread_ = std::this_thread::get_id();
      ++quits_;
      quit_changed_.notify_all();
    };
    return std::make_unique<Api>(std::move(hooks));
  }

  // Returns a copy, so matchers work on a list that no other thread can change.
  std::vector<Toast> toasts() {
    std::lock_guard lock(mutex_);
    return toasts_;
  }

  // The predicate looks at the count, so a quit that came before the wait is not missed. A false
  // result means that no quit happened within the whole timeout, which is how tests show that
  // nothing quit.
  bool wait_quit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return quit_changed_.wait_for(lock, timeout, [&] { return quits_ > 0; });
  }

  // The folder comes first and is destroyed last, after the environment settings and the service.
  testkit::TempDir dir_{"brimlet-api"};
  ScopedEnv appdata_{"APPDATA", std::nullopt};
  ScopedEnv local_appdata_{"LOCALAPPDATA", std::nullopt};
  std::optional<ScopedEnv> home_env_;
  testkit::FakeService service_;
  std::unique_ptr<WorkerStarter> workers_;

  std::mutex mutex_;
  std::condition_variable quit_changed_;
  std::vector<Toast> toasts_;
  int quits_ = 0;
  std::thread::id quit_thread_;
};

// ElementsAre compares order as well as content, so adding, dropping or moving a method in the
// bridge has to be matched here.
TEST_F(ApiTest, OffersItsMethodsInTheClassOrder) {
  auto api = make_api(service_.base_url());
  EXPECT_THAT(
      api->methods(),
      ElementsAre("go_home", "win_minimize", "win_toggle_max", "ui_info", "worker_status",
                  "worker_log", "wake", "collect_now", "open_monitor", "win_close", "update_status",
                  "update_apply", "device_status", "device_register", "local_login"));
  EXPECT_EQ(api->call("ui_info", Json::array()),
            (Json{{"frameless", false}, {"version", engine::version::VERSION}}));
}

// Walks one configuration through three stages: none saved, saved by device_register, then read by
// a bridge for another service. Registration is thus a match between the saved address and the one
// in force, not the mere presence of a key.
TEST_F(ApiTest, RegistrationHoldsForTheServiceItWasMadeWith) {
  auto api = make_api(service_.base_url());
  // Three methods report the flag separately; asking them together shows that they agree.
  const auto registered_everywhere = [](Api& a) {
    return std::vector<bool>{a.call("device_status", Json::array())["registered"].get<bool>(),
                             a.call("worker_status", Json::array())["registered"].get<bool>(),
                             a.call("worker_log", Json::array())["registered"].get<bool>()};
  };
  EXPECT_THAT(registered_everywhere(*api), ElementsAre(false, false, false));
  EXPECT_EQ(api->device_status()["name"], local_worker::device_name());
  EXPECT_EQ(api->worker_status()["device"], local_worker::device_name());

  // One call does three things checked below: it saves the key, raises the toast and starts the
  // worker.
  EXPECT_EQ(api->call("device_register", Json::array({"k-1"})), (Json{{"ok", true}}));
  EXPECT_THAT(registered_everywhere(*api), ElementsAre(true, true, true));
  EXPECT_THAT(toasts(), ElementsAre(Toast{"Brimlet", "이 컴퓨터가 수집 기기로 연결되었습니다."}));
  // The worker started with the key, which the configuration file does not hold in clear.
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  EXPECT_EQ(service_.requests_to("/v1/agent/claim")[0].header("Authorization"), "Bearer k-1");
  EXPECT_THAT(read_file(local_worker::config_path()), Not(HasSubstr("k-1")));

  // Another service in force: the same configuration no longer counts.
  testkit::FakeService other;
  // This service would accept the same key, so the refusals below can come only from the bridge's
  // own check of the address.
  other.set_key("k-1");
  other.start();
  // Same home and same configuration file, with just the address in force changed.
  auto moved = make_api(other.base_url());
  EXPECT_THAT(registered_everywhere(*moved), ElementsAre(false, false, false));
  EXPECT_EQ(
      moved->call("collect_now", Json::array({12})),
      (Json{{"ok", false}, {"error", "기기가 연결되지 않았어요. 콘솔에서 로그인해 주세요."}}));
  EXPECT_EQ(
      moved->call("local_login", Json::array({"http://127.0.0.1:1/login"})),
      (Json{{"ok", false}, {"error", "먼저 로그인해서 이 컴퓨터를 수집 기기로 연결해 주세요."}}));
  // Both refused calls must stop before any request, so the key of one service is not sent to
  // another.
  EXPECT_TRUE(other.requests().empty());
  // Nor does a worker start for it.
  WorkerStarter elsewhere(other.base_url(), notifier());
  // The starter makes the same check by itself: start() returns without a worker when the
  // configuration names another service.
  elsewhere.start();
  EXPECT_FALSE(elsewhere.alive());
}

TEST_F(ApiTest, CollectNowQueuesIntegerIdsGivenEitherWay) {
  // Saved directly instead of through device_register, which would also start a worker and mix its
  // requests with the ones under test.
  local_worker::save_config(service_.base_url(), "k-1");
  auto api = make_api(service_.base_url());
  // The id may be an integer or a text of one, and the whole text has to fit: " 34 " gives 34,
  // while "12abc" and 12.5 are refused rather than cut to 12. The second argument is taken by
  // truthiness, so 1 picks the same log wording as true.
  const struct {
    Json args;
    Json answer;
    std::optional<std::int64_t> sent;  // the channel id the service got
    std::string logged;                // the worker's log line for it
  } cases[] = {
      {Json::array({12}), {{"ok", true}}, 12, "'지금 수집' 요청 (채널 12)"},
      {Json::array({"12"}), {{"ok", true}}, 12, "'지금 수집' 요청 (채널 12)"},
      {Json::array({" 34 ", true}), {{"ok", true}}, 34, "'보면서 수집' 요청 (채널 34)"},
      {Json::array({35, 1}), {{"ok", true}}, 35, "'보면서 수집' 요청 (채널 35)"},
      {Json::array({36, false}), {{"ok", true}}, 36, "'지금 수집' 요청 (채널 36)"},
      {Json::array({"abc"}), {{"ok", false}, {"error", "ValueError"}}, std::nullopt, ""},
      {Json::array({"12abc"}), {{"ok", false}, {"error", "ValueError"}}, std::nullopt, ""},
      {Json::array({12.5}), {{"ok", false}, {"error", "ValueError"}}, std::nullopt, ""},
      {Json::array({Json::array({12})}),
       {{"ok", false}, {"error", "ValueError"}},
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    service_.clear_log();
    EXPECT_EQ(api->call("collect_now", c.args), c.answer) << c.args;
    const auto sent = service_.requests_to("/v1/agent/collect");
    // A refused id must fail before the request is made, so an error answer alone is not enough.
    if (!c.sent) {
      EXPECT_TRUE(sent.empty()) << c.args;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.args;
    // Compares the whole body, which also shows that a text id is sent as a number and that the
    // visible flag is not sent to the service.
    EXPECT_EQ(sent[0].json, (Json{{"channel_id", *c.sent}})) << c.args;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer k-1");
    // Looks for the line anywhere in the log, as the log also holds the lines of earlier cases.
    EXPECT_THAT(log_messages(), ::testing::Contains(c.logged)) << c.args;
  }
}

// The answer carries the kind of the error and nothing of the service's own text: the detail in
// the 404 body does not show up. A refused request and a lost connection stay distinguishable by
// kind.
TEST_F(ApiTest, CollectNowNamesTheKindOfAFailedRequest) {
  local_worker::save_config(service_.base_url(), "k-1");
  auto api = make_api(service_.base_url());
  service_.answer_once("/v1/agent/collect", 404, R"({"detail": "채널이 없어요"})");
  EXPECT_EQ(api->collect_now(99), (Json{{"ok", false}, {"error", "HTTPError"}}));
  // Stopped only after the first call, so the same request now fails for lack of a connection.
  service_.stop();
  EXPECT_EQ(api->collect_now(99), (Json{{"ok", false}, {"error", "ConnectionError"}}));
}

// Arguments are checked before the method runs. An object in place of the list, a missing or
// surplus argument, and null or a number where a text is required are all a TypeError; an unknown
// name is a ValueError.
TEST_F(ApiTest, CallsThatDoNotFitTheMethodAreRefusedNotRun) {
  local_worker::save_config(service_.base_url(), "k-1");
  auto api = make_api(service_.base_url());
  const struct {
    std::string method;
    Json args;
    std::string kind;
  } cases[] = {
      {"ui_info", Json::array({1}), "TypeError"},
      {"wake", Json::object(), "TypeError"},
      {"collect_now", Json::array(), "TypeError"},
      {"collect_now", Json::array({1, true, 3}), "TypeError"},
      {"device_register", Json::array(), "TypeError"},
      {"device_register", Json::array({5}), "TypeError"},
      {"device_register", Json::array({nullptr}), "TypeError"},
      {"local_login", Json::array({nullptr}), "TypeError"},
      {"local_login", Json::array({"http://127.0.0.1:1/", 7}), "TypeError"},
      {"no_such_method", Json::array(), "ValueError"},
  };
  for (const auto& c : cases) {
    try {
      api->call(c.method, c.args);
      // Reached only when the call returned normally. Catching the error by hand, where
      // EXPECT_THROW would check just its C++ type, lets the kind and the described text be
      // compared.
      ADD_FAILURE() << c.method << " " << c.args << " was run";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.method << " " << c.args;
      EXPECT_THAT(describe(e), HasSubstr(c.kind + ": ")) << c.method;
    }
  }
  // Together with the key check below, this shows that no refused call had an effect, on the
  // service or on disk.
  EXPECT_TRUE(service_.requests().empty());
  // The key written first is still the one configured.
  EXPECT_EQ(local_worker::load_config()["key"], "k-1");
}

// The key is read when a worker starts, not on each round. Registering again changes the
// configuration at once, but a worker already running goes on with the old key until it ends.
TEST_F(ApiTest, RegisteringAnewLeavesARunningWorkerWithItsKey) {
  auto api = make_api(service_.base_url());
  api->device_register("k-1");
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  ASSERT_TRUE(workers_->alive());

  // Saves k-2 and asks for a worker again; since one is alive, no second one takes over.
  api->device_register("k-2");
  EXPECT_EQ(local_worker::load_config()["key"], "k-2");
  // Cleared after the new registration, so every claim examined below was logged after k-2 had
  // been saved.
  service_.clear_log();
  api->wake();
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 2));
  for (const auto& bearer : bearers(service_.requests_to("/v1/agent/claim")))
    EXPECT_EQ(bearer, "Bearer k-1");
  EXPECT_TRUE(workers_->alive());
  // Each registration raises its toast, whether or not it started a worker.
  EXPECT_EQ(toasts().size(), 2u);

  // Once that worker is over, the next start takes the new key.
  service_.revoke();
  // Brings on the round in which the running worker finds k-1 refused and ends.
  api->wake();
  ASSERT_TRUE(workers_->wait_ended(30s));
  service_.set_key("k-2");
  // Cleared once the old worker has ended, so the first claim in the log belongs to the new one.
  service_.clear_log();
  workers_->start();
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  EXPECT_EQ(service_.requests_to("/v1/agent/claim")[0].header("Authorization"), "Bearer k-2");
}

// An "installer" that writes down its arguments and that it ran.
constexpr char RECORDING_INSTALLER[] = R"sh(#!/bin/sh
for a in "$@"; do echo "$a"; done > "$(dirname "$0")/ran.tmp"
mv "$(dirname "$0")/ran.tmp" "$(dirname "$0")/ran"
)sh";

// The status decides, not the presence of a path: the "error" state names a file and is still
// refused.
TEST_F(ApiTest, UpdateApplyNeedsAReadyInstaller) {
  auto api = make_api(service_.base_url());
  const Json no_update{{"ok", false}, {"error", "받아둔 업데이트가 없어요."}};
  const fs::path somewhere = dir_.path() / "Brimlet-Setup-9.0.0.exe";
  const Json states[] = {
      {{"status", "downloading"}, {"version", "9.0.0"}},
      {{"status", "error"}, {"path", somewhere.string()}},
      {{"status", "uptodate"}},
  };
  for (const auto& state : states) {
    // The updater's state belongs to its module and not to the bridge, so a state set here is seen
    // by an Api made before it.
    updater::_set(state);
    EXPECT_EQ(api->call("update_apply", Json::array()), no_update) << state;
    EXPECT_EQ(api->update_status()["status"], state["status"]);
  }
  // The quit hook sleeps 50 ms before it counts, so 200 ms is long enough for a wrongly started
  // quit to show.
  EXPECT_FALSE(wait_quit(200ms));
}

// Goes the whole way from the published description to a running installer: check_once downloads
// the file, update_apply starts it, and the quit follows on a thread of its own so that the page
// still gets its answer.
TEST_F(ApiTest, UpdateApplyStartsTheInstallerThenQuitsOffTheCallersThread) {
  const std::string version = "9.0.1";
  const std::string installer(RECORDING_INSTALLER);
  // The file is a shell script served under the installer's name; the digest published below is
  // computed from the same bytes, so the download matches it.
  service_.serve("/dl/Brimlet-Setup-" + version + ".exe", installer);
  service_.serve(
      "/dl/latest.json",
      base::dumps(Json{{"version", version},
                       {"url", service_.base_url() + "/dl/Brimlet-Setup-" + version + ".exe"},
                       {"sha256", base::sha256_hex(installer)}}),
      "application/json");
  // Must succeed first, as update_apply takes the path of the file from the state this call leaves
  // behind.
  ASSERT_TRUE(updater::check_once(service_.base_url()));
  const fs::path path = updater::state()["path"].get<std::string>();
  auto api = make_api(service_.base_url());

  // A downloaded file that cannot be started passes out of the call; nothing quits.
  EXPECT_THROW(api->call("update_apply", Json::array()), Error);
  // 300 ms covers the hook's 50 ms sleep, so a quit started in spite of the failure would be
  // noticed.
  EXPECT_FALSE(wait_quit(300ms));

  // Adds the execute permission, without which the script cannot be started. This is the one
  // change between the failing call above and the working one below.
  fs::permissions(path, fs::perms::owner_all);
  EXPECT_EQ(api->call("update_apply", Json::array()), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_quit(10s));
  // A quit that blocks would hold up the answer to the page if it ran on the calling thread.
  EXPECT_NE(quit_thread_, std::this_thread::get_id());
  const fs::path ran = path.parent_path() / "ran";
  // The installer runs on its own, so its result is polled for, at most 2000 times 10 ms, or 20
  // seconds. The script writes ran.tmp and renames it, so once the file "ran" exists it is
  // complete.
  for (int i = 0; i < 2000 && !fs::exists(ran); ++i)
    std::this_thread::sleep_for(10ms);
  // One argument per line, in order, as the script prints them.
  EXPECT_EQ(read_file(ran), "/SILENT\n/CLOSEAPPLICATIONS\n/NORESTART\n/RELAUNCH=1\n");
}

// No window is ever set here. The window methods then answer null instead of failing, while wake,
// which needs no window, still answers ok.
TEST_F(ApiTest, WindowMethodsWithoutAWindowDoNothing) {
  auto api = make_api(service_.base_url());
  for (const char* method : {"go_home", "win_minimize", "win_toggle_max", "win_close"})
    EXPECT_EQ(api->call(method, Json::array()), Json(nullptr)) << method;
  EXPECT_EQ(api->call("wake", Json::array()), (Json{{"ok", true}}));
}

// A non-empty detail is passed on in its own JSON type, so a list stays a list. An empty or
// missing detail, an unreadable or empty body, and a body that is not an object fall back to the
// status; the array ["detail"] holds the word but has no such key.
TEST(ApiValues, RefusedUploadsShowTheDetailOrTheStatus) {
  const struct {
    int status;
    std::string body;
    Json error;
  } cases[] = {
      {422, R"({"detail": "세션이 너무 커요"})", "세션이 너무 커요"},
      {400, R"({"detail": ["login_url"]})", Json::array({"login_url"})},
      {403, R"({"detail": ""})", "서버 저장 실패(HTTP 403)"},
      {409, R"({"message": "x"})", "서버 저장 실패(HTTP 409)"},
      {502, "<html><body>Bad Gateway</body></html>", "서버 저장 실패(HTTP 502)"},
      {500, "", "서버 저장 실패(HTTP 500)"},
      {500, R"(["detail"])", "서버 저장 실패(HTTP 500)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_text(c.status, c.body), c.error) << c.body;
}

}  // namespace
}  // namespace brimlet::desktop::shell
