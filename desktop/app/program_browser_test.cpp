// brimlet-desktop as a person meets it: the program runs in a child process on a private X
// display and session bus, with a notification daemon and a tray watcher of the test's
// own, against the fake service on 127.0.0.1. The service serves stand-in console pages
// that run the test's bridge calls in the real page and report what they got.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "desktop/engine/local_worker.hpp"
#include "desktop/engine/updater.hpp"
#include "desktop/engine/version.hpp"
#include "testkit/desktop_session.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/secret_watch.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/toast_watcher.hpp"
#include "testkit/tray_host.hpp"
#include "testkit/x_windows.hpp"

extern char** environ;

namespace brimlet::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

const char MAIN_TITLE[] = "Brimlet";
const char MONITOR_TITLE[] = "Brimlet — 수집 현황";
const char CLOSE_HINT[] = "창을 닫아도 트레이에서 계속 수집해요. 종료는 트레이 아이콘 → 종료.";
const char PREPARED[] = "준비가 끝났어요. 이제 내 컴퓨터에서 수집할 수 있습니다.";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stand-in console page: it polls /commands.json for bridge calls meant for its own
// path, runs each once through `brimlet` and posts the outcome to /report.
constexpr char CONSOLE_PAGE[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>콘솔</title></head>
<body><h1>콘솔</h1>
<script>
(function () {
  const page = location.pathname;
  const done = new Set();
  const report = (entry) => fetch('/report', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(Object.assign({page: page}, entry))});
  async function run(cmd) {
    try {
      const result = await brimlet[cmd.method](...cmd.args);
      await report({id: cmd.id, ok: true, result: result === undefined ? null : result});
    } catch (e) {
      await report({id: cmd.id, ok: false, error: String(e && e.message || e)});
    }
  }
  async function poll() {
    try {
      const answer = await fetch('/commands.json', {cache: 'no-store'});
      for (const cmd of await answer.json()) {
        if (cmd.page !== page || done.has(cmd.id)) continue;
        done.add(cmd.id);
        run(cmd);
      }
    } catch (e) {}
    setTimeout(poll, 100);
  }
  function start() {
    report({id: 'loaded', ok: true, result: typeof brimlet});
    poll();
  }
  if (window.brimlet) start(); else window.addEventListener('brimletready', start, {once: true});
})();
</script></body></html>
)html";

// The test's side of the stand-in pages.
class Console {
 public:
  explicit Console(testkit::FakeService& service) : service_(service) {
    service_.serve("/login.html", CONSOLE_PAGE, "text/html; charset=utf-8");
    service_.serve("/console/channels.html", CONSOLE_PAGE, "text/html; charset=utf-8");
    service_.serve("/commands.json", "[]", "application/json");
    service_.accept("/report");
  }

  // Runs brimlet.<method>(...args) in the page at `page`; the report: ok with result, or
  // not ok with the rejection's message. Null when no report came in time.
  Json call(const std::string& page, const std::string& method, Json args = Json::array(),
            std::chrono::milliseconds timeout = 30s) {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      id = std::to_string(next_++);
      commands_.push_back({{"id", id}, {"page", page}, {"method", method}, {"args", args}});
      service_.serve("/commands.json", commands_.dump(), "application/json");
    }
    Json found;
    service_.wait_until(
        [&](const std::vector<testkit::ServiceRequest>& log) {
          for (const auto& r : log) {
            if (r.path == "/report" && r.json.is_object() && r.json.value("id", "") == id) {
              found = r.json;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Times the page at `page` has loaded with the bridge in place.
  std::size_t loads(const std::string& page) const {
    std::size_t n = 0;
    for (const auto& r : service_.requests_to("/report")) {
      n += r.json.is_object() && r.json.value("id", "") == "loaded" &&
           r.json.value("page", "") == page && r.json.value("result", "") == "object";
    }
    return n;
  }

 private:
  testkit::FakeService& service_;
  std::mutex mutex_;
  Json commands_ = Json::array();
  int next_ = 1;
};

// The program in a child process of its own, killed at the end if it still runs.
class Program {
 public:
  Program(const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, const fs::path& log) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged)
      entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{BRIMLET_DESKTOP_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, log.parent_path().c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended (-signal when killed); nullopt while it runs.
  std::optional<int> exit_status(std::chrono::milliseconds wait = 0ms) {
    const auto deadline = Clock::now() + wait;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A stand-in for playwright-core's command line, run by the real Node: it prints a share
// of the download as the real one does and a long progress line, waits for the test's "go" file,
// then leaves a headless shell in the browsers folder and exits 0, or exits 1 without one when
// plan.txt says "fail".
constexpr char FIXTURE_CLI[] = R"js(
const fs = require('fs');
const path = require('path');
const root = path.join(__dirname, '..', '..', '..');
fs.writeFileSync(path.join(root, 'started'), process.argv.slice(2).join(' '));
const fail = fs.existsSync(path.join(root, 'plan.txt')) &&
    fs.readFileSync(path.join(root, 'plan.txt'), 'utf8').trim() === 'fail';
process.stdout.write('Downloading Chromium Headless Shell\n');
process.stdout.write('|' + '\u25A0'.repeat(32) + ' '.repeat(48) + '|  40% of 167.3 MiB\n');
process.stdout.write('진행 ' + '가'.repeat(120) + 'X'.repeat(80) + '\n');
const finish = () => {
  if (fail) { process.stdout.write('failed\n'); process.exit(1); }
  const shell = path.join(process.env.PLAYWRIGHT_BROWSERS_PATH,
                          'chromium_headless_shell-1155', 'chrome-linux', 'headless_shell');
  fs.mkdirSync(path.dirname(shell), {recursive: true});
  fs.writeFileSync(shell, '');
  process.exit(0);
};
const wait = () => fs.existsSync(path.join(root, 'go')) ? finish() : setTimeout(wait, 100);
wait();
)js";

// One private desktop session for the whole program (GTK reads it once per process).
testkit::DesktopSession* g_session = nullptr;

class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_session = new testkit::DesktopSession; }
  void TearDown() override {
    delete g_session;
    g_session = nullptr;
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_session || !g_session->ready()) GTEST_SKIP() << "no private desktop session";
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    home_env_.emplace("HOME", home_.string());
    toasts_ = std::make_unique<testkit::ToastWatcher>(g_session->bus_address());
    tray_ = std::make_unique<testkit::TrayHost>(g_session->bus_address());
    x_ = std::make_unique<testkit::XWindows>(g_session->display());
    ASSERT_TRUE(toasts_->serving());
    ASSERT_TRUE(tray_->serving());
    ASSERT_TRUE(x_->connected());
    service_.set_key("k-1");
    service_.start();
    driver_ = dir_.path() / "driver";
    write_file(driver_ / "node_modules" / "playwright-core" / "cli.js", FIXTURE_CLI);
  }

  void TearDown() override {
    program_.reset();
    if (HasFailure() && fs::exists(dir_.path() / "program.log")) {
      std::cerr << "program output:\n" << testkit::read_text(dir_.path() / "program.log");
    }
  }

  void browser_ready() {
    write_file(home_ / "Brimlet" / "browsers" / "chromium_headless_shell-1155" / "chrome-linux" /
                   "headless_shell",
               "");
  }

  void start(std::vector<std::string> args, std::optional<std::string> server_url = {},
             std::map<std::string, std::optional<std::string>> env = {}) {
    env.merge(std::map<std::string, std::optional<std::string>>{
        {"HOME", home_.string()},
        {"BRIMLET_SERVER_URL", server_url.value_or(service_.base_url())},
        {"BRIMLET_PLAYWRIGHT_DRIVER", driver_.string()},
        {"BRIMLET_DEV_ALLOW_LOOPBACK", std::nullopt},
        {"PLAYWRIGHT_BROWSERS_PATH", std::nullopt},
        {"APPDATA", std::nullopt},
        {"LOCALAPPDATA", std::nullopt}});
    program_ = std::make_unique<Program>(args, env, dir_.path() / "program.log");
    ASSERT_TRUE(program_->started());
  }

  std::vector<std::string> toast_texts() const {
    std::vector<std::string> out;
    for (const auto& t : toasts_->toasts())
      out.push_back(t.summary + " | " + t.body);
    return out;
  }

  std::size_t count_toasts(const std::string& body) const {
    std::size_t n = 0;
    for (const auto& t : toasts_->toasts())
      n += t.body == body;
    return n;
  }

  // The service offers `version` with a verified "installer" that writes down its
  // arguments in the file "ran" beside itself.
  void offer_update(const std::string& version) {
    const std::string installer =
        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/ran.tmp\"\n"
        "mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n";
    const std::string file = "/dl/Brimlet-Setup-" + version + ".exe";
    service_.serve(file, installer);
    service_.serve("/dl/latest.json",
                   base::dumps(Json{{"version", version},
                                    {"url", service_.base_url() + file},
                                    {"sha256", base::sha256_hex(installer)}}),
                   "application/json");
  }

  std::vector<std::string> claim_keys() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests_to("/v1/agent/claim"))
      out.push_back(r.header("Authorization"));
    return out;
  }

  // The whole screen: the windows are placed at its top left.
  void screenshot(const std::string& name) {
    fs::create_directories(BRIMLET_ARTIFACT_DIR);
    EXPECT_TRUE(x_->screenshot(fs::path(BRIMLET_ARTIFACT_DIR) / name)) << name;
  }

  testkit::TempDir dir_{"brimlet-desktop"};
  fs::path home_;
  fs::path driver_;
  std::optional<testkit::ScopedEnv> home_env_;
  testkit::ScopedEnv appdata_{"APPDATA", std::nullopt};
  testkit::ScopedEnv local_appdata_{"LOCALAPPDATA", std::nullopt};
  testkit::FakeService service_;
  Console console_{service_};
  std::unique_ptr<testkit::ToastWatcher> toasts_;
  std::unique_ptr<testkit::TrayHost> tray_;
  std::unique_ptr<testkit::XWindows> x_;
  std::unique_ptr<Program> program_;
};

// A first run shows the preparing page even with --autostart; once the browser is in place
// the login page loads, the worker starts and the toast says so.
TEST_F(DesktopProgram, FirstRunPreparesTheBrowserThenLoadsTheLogin) {
  engine::local_worker::save_config(service_.base_url(), "k-1");
  start({"--autostart"});
  ASSERT_TRUE(eventually([&] { return x_->viewable(MAIN_TITLE); }, 20s));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "started"); }, 20s));
  EXPECT_EQ(testkit::read_text(dir_.path() / "started"), "install chromium --only-shell");
  std::this_thread::sleep_for(1s);  // the progress line reaches the page
  screenshot("first-run-preparing.png");
  EXPECT_TRUE(service_.requests_to("/login.html").empty());
  EXPECT_TRUE(service_.requests_to("/v1/agent/claim").empty());

  write_file(dir_.path() / "go", "");
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  EXPECT_EQ(claim_keys()[0], "Bearer k-1");
  toasts_->wait_for(1, 10s);
  EXPECT_THAT(toast_texts(), ElementsAre(std::string("Brimlet | ") + PREPARED));
  EXPECT_TRUE(x_->viewable(MAIN_TITLE));
}

// A failed preparation leaves the failure text on the page and starts neither the worker
// nor the login page.
TEST_F(DesktopProgram, FailedPreparationStartsNothing) {
  engine::local_worker::save_config(service_.base_url(), "k-1");
  write_file(dir_.path() / "plan.txt", "fail");
  write_file(dir_.path() / "go", "");
  start({});
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "started"); }, 20s));
  std::this_thread::sleep_for(3s);
  screenshot("first-run-failed.png");
  EXPECT_TRUE(x_->viewable(MAIN_TITLE));
  EXPECT_FALSE(program_->exit_status());
  EXPECT_TRUE(service_.requests_to("/login.html").empty());
  EXPECT_TRUE(service_.requests_to("/v1/agent/claim").empty());
  EXPECT_TRUE(toasts_->toasts().empty());
}

// The main window hides in the tray when closed (the hint once), comes back from the tray
// menu, the collection-status window opens once however often it is asked for, and
// "종료" ends the program.
TEST_F(DesktopProgram, ClosingHidesInTheTrayAndTheTrayQuits) {
  browser_ready();
  engine::local_worker::save_config(service_.base_url(), "k-1");
  // A job from a JSON API on 127.0.0.1 (no browser needed), waiting for the first claim.
  testkit::FixtureSite site;
  Json recipe = Json::parse(R"({"source": "api", "method": "GET", "list_path": "data.list",
      "fields": [{"name": "title", "path": "title"}, {"name": "id", "path": "id"}],
      "map": {"title": "title"}, "key": {"paths": ["id"]},
      "pagination": {"page_path": "page", "total_path": "data.total", "max_pages": 1}})");
  recipe["url"] = site.url("/api/items");
  // Before it, a channel that fails twice: one failure toast.
  for (const int id : {39, 40}) {
    service_.push_job({{"id", id}}, {{"id", 8},
                                     {"name", "코드 채널"},
                                     {"site_url", site.url("/api/items")},
                                     {"recipe", Json::object()},
                                     {"recipe_level", 2}});
  }
  service_.push_job(
      {{"id", 41}},
      {{"id", 7}, {"name", "공지 API"}, {"site_url", site.url("/api/items")}, {"recipe", recipe}});
  service_.set_result_answer({{"ok", true}, {"total", 10}, {"stored", 3}});
  start({}, std::nullopt, {{"BRIMLET_DEV_ALLOW_LOOPBACK", "1"}});
  ASSERT_TRUE(eventually([&] { return x_->viewable(MAIN_TITLE); }, 20s));
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  EXPECT_EQ(service_.requests_to("/login.html")[0].header("User-Agent"),
            "Mozilla/5.0 BrimletDesktop/" + std::string(engine::version::VERSION));

  EXPECT_EQ(console_.call("/login.html", "ui_info"),
            (Json{{"page", "/login.html"},
                  {"id", "1"},
                  {"ok", true},
                  {"result", {{"frameless", false}, {"version", engine::version::VERSION}}}}));
  const Json status = console_.call("/login.html", "worker_status");
  EXPECT_EQ(status["result"]["registered"], true) << status;
  EXPECT_EQ(console_.call("/login.html", "collect_now", {"12", true})["result"],
            (Json{{"ok", true}}));
  EXPECT_EQ(service_.requests_to("/v1/agent/collect").at(0).json, (Json{{"channel_id", 12}}));
  EXPECT_EQ(console_.call("/login.html", "collect_now", {"abc"})["result"],
            (Json{{"ok", false}, {"error", "ValueError"}}));
  const Json wrong = console_.call("/login.html", "collect_now", Json::array());
  EXPECT_EQ(wrong["ok"], false) << wrong;
  EXPECT_THAT(wrong.value("error", ""), ::testing::HasSubstr("TypeError: ")) << wrong;

  // Closed twice: hidden both times, the hint once, the worker still polling.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(x_->close(MAIN_TITLE));
    ASSERT_TRUE(eventually([&] { return !x_->viewable(MAIN_TITLE); }, 10s));
    ASSERT_TRUE(tray_->wait_for_item(10s));
    ASSERT_TRUE(tray_->click("Brimlet 열기"));
    ASSERT_TRUE(eventually([&] { return x_->viewable(MAIN_TITLE); }, 10s));
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_toasts(CLOSE_HINT), 1u);
  ASSERT_TRUE(service_.wait_for("/v1/agent/jobs/41/result", 1));
  EXPECT_TRUE(
      eventually([&] { return count_toasts("'공지 API' 새 글 3건 (전체 10건 확인)") == 1; }, 10s));
  EXPECT_EQ(count_toasts("'코드 채널' 수집하지 못했어요: " +
                         std::string(engine::local_worker::CODE_RECIPE_REFUSED)),
            1u);
  const std::size_t claims = claim_keys().size();
  EXPECT_EQ(console_.call("/login.html", "wake")["result"], (Json{{"ok", true}}));
  EXPECT_TRUE(service_.wait_for("/v1/agent/claim", claims + 1, 10s));

  // The collection-status window: asked for twice, there is one; closing it leaves none.
  EXPECT_EQ(console_.call("/login.html", "open_monitor")["result"], (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return x_->viewable(MONITOR_TITLE); }, 10s));
  EXPECT_EQ(console_.call("/login.html", "open_monitor")["result"], (Json{{"ok", true}}));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(x_->named(MONITOR_TITLE).size(), 1u);  // monitor.html asks for the worker's log
  screenshot("monitor.png");
  ASSERT_TRUE(x_->close(MONITOR_TITLE));
  EXPECT_TRUE(eventually([&] { return x_->named(MONITOR_TITLE).empty(); }, 10s));
  EXPECT_TRUE(x_->viewable(MAIN_TITLE));

  EXPECT_EQ(tray_->property("Id"), "brimlet");
  std::vector<std::string> labels;
  for (const auto& item : tray_->menu())
    labels.push_back(item.label);
  EXPECT_THAT(labels, ElementsAre("Brimlet 열기", "종료"));
  ASSERT_TRUE(tray_->click("종료"));
  EXPECT_EQ(program_->exit_status(15s), 0);
  EXPECT_EQ(count_toasts(CLOSE_HINT), 1u);
}

// With --autostart and the browser in place nothing shows until the tray opens the window.
// A device registered with another service counts as not registered until the console
// registers it here.
TEST_F(DesktopProgram, AutostartWaitsInTheTrayAndAMovedServiceNeedsRegistering) {
  browser_ready();
  engine::local_worker::save_config("http://127.0.0.1:1", "k-old");
  start({"--autostart"}, service_.base_url() + "//");
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  ASSERT_TRUE(tray_->wait_for_item(10s));
  EXPECT_FALSE(x_->viewable(MAIN_TITLE));

  const struct {
    std::string method;
    Json args;
    Json result;
  } refused[] = {
      {"device_status",
       Json::array(),
       {{"registered", false}, {"name", engine::local_worker::device_name()}}},
      {"collect_now",
       {12},
       {{"ok", false}, {"error", "기기가 연결되지 않았어요. 콘솔에서 로그인해 주세요."}}},
      {"local_login",
       {"http://127.0.0.1:1/login", ""},
       {{"ok", false}, {"error", "먼저 로그인해서 이 컴퓨터를 수집 기기로 연결해 주세요."}}},
      {"update_apply", Json::array(), {{"ok", false}, {"error", "받아둔 업데이트가 없어요."}}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(console_.call("/login.html", c.method, c.args)["result"], c.result) << c.method;
  }
  EXPECT_TRUE(service_.requests_to("/v1/agent/claim").empty());
  EXPECT_TRUE(service_.requests_to("/v1/agent/collect").empty());

  EXPECT_EQ(console_.call("/login.html", "device_register", {"k-1"})["result"],
            (Json{{"ok", true}}));
  ASSERT_TRUE(service_.wait_for("/v1/agent/claim", 1));
  EXPECT_EQ(claim_keys()[0], "Bearer k-1");
  EXPECT_EQ(console_.call("/login.html", "device_status")["result"]["registered"], true);
  toasts_->wait_for(1, 10s);
  EXPECT_THAT(toast_texts(), ElementsAre("Brimlet | 이 컴퓨터가 수집 기기로 연결되었습니다."));

  // Activating the icon runs its default item.
  ASSERT_TRUE(tray_->activate());
  ASSERT_TRUE(eventually([&] { return x_->viewable(MAIN_TITLE); }, 10s));
  // The page goes away with the call, so its answer may never be reported.
  console_.call("/login.html", "go_home", Json::array(), 2s);
  ASSERT_TRUE(eventually([&] { return console_.loads("/console/channels.html") == 1; }, 30s));
  EXPECT_EQ(console_.call("/console/channels.html", "win_close")["ok"], true);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(MAIN_TITLE); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_toasts(CLOSE_HINT), 0u);
  EXPECT_FALSE(program_->exit_status());
}

// Secrets on the desktop: the device key registered through the console, a channel's saved
// session and an API recipe's secret header are in play while jobs succeed and fail (the
// failing site answers with everything it was sent). None of them may come out: not in the
// program's output, the worker's log, a toast, anything sent to the service but the key in
// its own header, the command line or environment of a process the program starts, or a
// file left in the home or temporary folder.
TEST_F(DesktopProgram, NoSecretLeavesTheDesktopByAnyWay) {
  const std::string device_key = "mk-dev-8Lq3";
  const std::string session = "mk-sess-2Vb7";
  const std::string api_secret = "mk-api-6Nc4";
  const testkit::Markers markers({device_key, session, api_secret});
  browser_ready();
  service_.set_key(device_key);
  service_.set_result_answer({{"ok", true}, {"total", 2}, {"stored", 2}});

  testkit::FixtureServer site;
  site.get("/members", [session](const httplib::Request& req, httplib::Response& res) {
    const bool in = req.get_header_value("Cookie").find(session) != std::string::npos;
    res.set_content(in ? "<ul><li class='post'><a href='/p?id=1'>회원 글 1</a></li>"
                         "<li class='post'><a href='/p?id=2'>회원 글 2</a></li></ul>"
                       : "<ul></ul>",
                    "text/html; charset=utf-8");
  });
  testkit::add_secret_apis(site, api_secret);
  site.start();
  const Json posts = {{"row", "li.post"},
                      {"fields", {{{"name", "title"}, {"selector", "a"}}}},
                      {"map", {{"title", "title"}}},
                      {"pagination", {{"type", "none"}}}};

  const Json cookie = {
      {"cookies", {{{"name", "sid"}, {"value", session}, {"domain", "127.0.0.1"}, {"path", "/"}}}}};
  service_.push_job({{"id", 61}}, {{"id", 1},
                                   {"name", "회원 글"},
                                   {"site_url", site.url("/members")},
                                   {"recipe", posts},
                                   {"storage_state", cookie}});
  service_.push_job({{"id", 62}},
                    {{"id", 2},
                     {"name", "API"},
                     {"site_url", site.url("/api/items")},
                     {"recipe", testkit::secret_api_recipe(site.url("/api/items"), api_secret)}});
  service_.push_job({{"id", 63}},
                    {{"id", 3},
                     {"name", "거절하는 API"},
                     {"site_url", site.url("/api/echo")},
                     {"recipe", testkit::secret_api_recipe(site.url("/api/echo"), api_secret)}});

  testkit::TempDir tmp{"brimlet-desktop-tmp", true};  // the browser's own user passes
  start({}, std::nullopt, {{"BRIMLET_DEV_ALLOW_LOOPBACK", "1"}, {"TMPDIR", tmp.path().string()}});
  testkit::ChildWatch watch(program_->pid(), markers);
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  EXPECT_EQ(console_.call("/login.html", "device_register", {device_key})["result"],
            (Json{{"ok", true}}));
  for (const char* job : {"61", "62", "63"}) {
    ASSERT_TRUE(service_.wait_for(std::string("/v1/agent/jobs/") + job + "/result", 1, 90s)) << job;
  }
  const Json log = console_.call("/login.html", "worker_log");
  // The jobs may be done before the icon has registered with the tray.
  ASSERT_TRUE(tray_->wait_for_item(10s));
  ASSERT_TRUE(tray_->click("종료"));
  EXPECT_EQ(program_->exit_status(15s), 0);
  watch.stop();

  // The secrets were in play: each job used its own, and the site saw it.
  const auto result = [&](const char* job) {
    return service_.requests_to(std::string("/v1/agent/jobs/") + job + "/result").at(0).json;
  };
  EXPECT_EQ(result("61")["items"].size(), 2u) << result("61");
  EXPECT_EQ(result("62")["items"].size(), 2u) << result("62");
  EXPECT_EQ(result("63")["ok"], false) << result("63");
  EXPECT_EQ(site.requests_to("/api/echo").size(), 1u);
  EXPECT_EQ(claim_keys().at(0), "Bearer " + device_key);
  EXPECT_GE(watch.processes_seen(), 2u) << "the browser's processes were looked at";
  EXPECT_GE(watch.environments_read(), 1u);
  ASSERT_TRUE(log.value("ok", false)) << log;

  // And nothing of them came out.
  const std::string output = testkit::read_text(dir_.path() / "program.log");
  EXPECT_EQ(testkit::joined(markers.in(output)), "") << output;
  EXPECT_EQ(testkit::joined(markers.in(log.dump())), "") << log.dump(2);
  for (const auto& toast : toasts_->toasts())
    EXPECT_EQ(testkit::joined(markers.in(toast.summary + toast.body)), "") << toast.body;
  for (auto request : service_.requests()) {
    request.headers.erase("Authorization");
    std::string seen = request.method + " " + request.path + "\n" + request.body;
    for (const auto& [name, value] : request.headers)
      seen += "\n" + name + ": " + value;
    EXPECT_EQ(testkit::joined(markers.in(seen)), "") << seen;
  }
  EXPECT_EQ(testkit::joined(watch.leaks()), "");
  EXPECT_EQ(testkit::joined(markers.in_files(tmp.path())), "");
  EXPECT_EQ(testkit::joined(markers.in_files(home_)), "");
}

// A .env in the folder the program is started from is no setting of the program's:
// another service's address and a GTK module there change nothing, whether the
// environment names the service or leaves the build tree's default in force.
TEST_F(DesktopProgram, APlantedDotenvInTheStartFolderChangesNothing) {
  browser_ready();
  testkit::FakeService other;
  const Console other_console(other);
  other.start();
  write_file(dir_.path() / ".env", "BRIMLET_SERVER_URL=" + other.base_url() +
                                       "\n"
                                       "GTK_MODULES=brimlet-planted-module\n");
  const auto planted_output = [&] {
    const std::string output = testkit::read_text(dir_.path() / "program.log");
    for (const char* sign : {"Failed to load module", "brimlet-planted-module"})
      EXPECT_EQ(output.find(sign), std::string::npos) << output;
  };

  start({}, std::nullopt, {{"GTK_MODULES", std::nullopt}});
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  ASSERT_TRUE(tray_->wait_for_item(10s));
  ASSERT_TRUE(tray_->click("종료"));
  EXPECT_EQ(program_->exit_status(15s), 0);
  planted_output();

  start({}, std::nullopt, {{"GTK_MODULES", std::nullopt}, {"BRIMLET_SERVER_URL", std::nullopt}});
  ASSERT_TRUE(eventually([&] { return x_->viewable(MAIN_TITLE); }, 20s));
  // The console page came within seconds above; the planted service would have seen it.
  // Ended directly: the tray host still holds the first run's icon, and how the program
  // quits is not what this run checks.
  std::this_thread::sleep_for(5s);
  program_.reset();
  planted_output();

  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0).path;
  EXPECT_EQ(console_.loads("/login.html"), 1u);
}

// The updater's first look comes 20 s after start-up: a newer verified installer is
// announced once, and update_apply starts it with the four arguments and ends the program.
TEST_F(DesktopProgram, AnnouncedUpdateIsAppliedFromTheConsole) {
  browser_ready();
  engine::local_worker::save_config(service_.base_url(), "k-1");
  offer_update("9.2.0");
  start({});
  ASSERT_TRUE(eventually([&] { return console_.loads("/login.html") == 1; }, 30s));
  const std::string announced =
      "Brimlet 업데이트 | 새 버전 9.2.0 을 받아뒀어요. 툴바의 [⬆ 업데이트] 를 눌러 적용하세요.";
  ASSERT_TRUE(eventually(
      [&] {
        const auto texts = toast_texts();
        return std::find(texts.begin(), texts.end(), announced) != texts.end();
      },
      45s))
      << ::testing::PrintToString(toast_texts());
  const auto ready = engine::updater::pending();
  ASSERT_TRUE(ready);
  const fs::path path = ready->path;
  fs::permissions(path, fs::perms::owner_all);

  // The page goes away with the program, so its answer may never be reported.
  console_.call("/login.html", "update_apply", Json::array(), 5s);
  EXPECT_EQ(program_->exit_status(15s), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(path.parent_path() / "ran"); }, 10s));
  EXPECT_EQ(testkit::read_text(path.parent_path() / "ran"),
            "/SILENT\n/CLOSEAPPLICATIONS\n/NORESTART\n/RELAUNCH=1\n");
  const auto texts = toast_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), announced), 1);
}

// A verified installer waiting from an earlier run is started and the program ends
// without a window.
TEST_F(DesktopProgram, WaitingUpdateIsHandedOverWithoutAWindow) {
  browser_ready();
  offer_update("9.1.0");
  ASSERT_TRUE(engine::updater::check_once(service_.base_url()));
  const fs::path path = engine::updater::state()["path"].get<std::string>();
  fs::permissions(path, fs::perms::owner_all);
  ASSERT_TRUE(engine::updater::pending());

  start({});
  EXPECT_EQ(program_->exit_status(15s), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(path.parent_path() / "ran"); }, 10s));
  EXPECT_EQ(testkit::read_text(path.parent_path() / "ran"),
            "/SILENT\n/CLOSEAPPLICATIONS\n/NORESTART\n/RELAUNCH=1\n");
  EXPECT_TRUE(x_->named(MAIN_TITLE).empty());
  EXPECT_TRUE(service_.requests_to("/login.html").empty());
  EXPECT_FALSE(engine::updater::pending());
}

}  // namespace
}  // namespace brimlet::desktop
