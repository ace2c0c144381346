// The desktop's local worker as a process of its own (brimlet-local-worker) against the fake
// service: JOBS one-page listings of the fixture board handed out back to back, timed from
// the first claim to the last upload; then the idle worker for IDLE seconds, its own CPU
// time and resident memory from /proc and the claims it makes meanwhile.
//
//   bench_local_worker PROGRAM [JOBS] [IDLE_SECONDS] [BASE]
//
// With BASE (the demo site's URL) the jobs are its /dept/1 ... /dept/JOBS listings, the
// pages the agent's worker benchmark collects, with the same recipe.
//
// Prints one JSON object. Everything stays on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/engine/local_worker.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/fixture_site.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using brimlet::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* KEY = "bench-device-key";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// User plus system CPU seconds of one process.
double cpu_seconds(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Processes whose parent is `pid` (a browser left open would show here).
int children_of(pid_t pid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    n += parent == pid;
  }
  return n;
}

Json board_channel(const brimlet::testkit::FixtureSite& site, int id) {
  Json recipe = Json::parse(brimlet::testkit::SITE_BOARD_RECIPE);
  recipe["pagination"]["max_pages"] = 1;
  return Json{{"id", id},
              {"name", "board " + std::to_string(id)},
              {"site_url", site.url("/board/list.do")},
              {"recipe", recipe}};
}

// The demo site's department listing, as bench/run_worker_bench stores it for the agent.
Json dept_channel(const std::string& base, int id) {
  return Json{{"id", id},
              {"name", "dept " + std::to_string(id)},
              {"site_url", base + "/dept/" + std::to_string(id)},
              {"recipe", Json::parse(R"({"row": "ul.dept_list > li",
                  "fields": [{"name": "title", "selector": "a.tit"},
                             {"name": "link", "selector": "a.tit", "attr": "href"},
                             {"name": "date", "selector": "span.date"}],
                  "map": {"title": "title", "url": "link", "published": "date"},
                  "key_rule": {"mode": 1, "params": ["id"]}})")}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_local_worker PROGRAM [JOBS] [IDLE_SECONDS] [BASE]\n";
    return 2;
  }
  const std::string program = argv[1];
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::string base = argc > 4 ? argv[4] : "";

  // The worker's configuration in a home of its own, written as the desktop would.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("brimlet-bench-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::unsetenv("APPDATA");
  // The fixture site is on loopback, which the URL gate passes only in development.
  ::setenv("BRIMLET_DEV_ALLOW_LOOPBACK", "1", 1);

  brimlet::testkit::FixtureSite site;
  brimlet::testkit::FakeService service;
  service.set_key(KEY);
  for (int i = 1; i <= jobs; ++i)
    service.push_job({{"id", i}}, base.empty() ? board_channel(site, i) : dept_channel(base, i));
  service.start();
  brimlet::desktop::engine::local_worker::save_config(service.base_url(), KEY);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* child_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, child_argv, environ) != 0) {
    std::cerr << "cannot start " << program << "\n";
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  const std::string last_result = "/v1/agent/jobs/" + std::to_string(jobs) + "/result";
  bool finished = service.wait_for(last_result, 1, std::chrono::seconds(60 + 30 * jobs));
  int failed = 0;
  for (int i = 1; i <= jobs; ++i) {
    auto sent = service.requests_to("/v1/agent/jobs/" + std::to_string(i) + "/result");
    failed += sent.empty() || sent[0].json.value("ok", false) != true ||
              sent[0].json["items"].size() != 10;
  }
  const auto log = service.requests();
  Clock::time_point first_claim{}, last_upload{};
  for (const auto& r : log) {
    if (r.path == "/v1/agent/claim" && first_claim == Clock::time_point{}) first_claim = r.at;
    if (r.path == last_result) last_upload = r.at;
  }
  const double collect_seconds = std::chrono::duration<double>(last_upload - first_claim).count();

  // Idle: the claim after the last job, then nothing to do.
  service.wait_for("/v1/agent/claim", static_cast<std::size_t>(jobs) + 1, 30s);
  std::this_thread::sleep_for(2s);  // let the last browser's processes go
  const std::size_t claims_before = service.requests_to("/v1/agent/claim").size();
  const double cpu_before = cpu_seconds(child);
  const double rss_start = rss_mib(child);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu_idle = cpu_seconds(child) - cpu_before;
  const double rss_end = rss_mib(child);
  const int browsers = children_of(child);
  const std::size_t idle_claims = service.requests_to("/v1/agent/claim").size() - claims_before;

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(home);

  Json figures{{"jobs", jobs},
               {"finished", finished},
               {"failed", failed},
               {"seconds", collect_seconds},
               {"seconds_per_job", collect_seconds / jobs},
               {"idle_seconds", idle_seconds},
               {"idle_cpu_seconds", cpu_idle},
               {"idle_cpu_percent", 100.0 * cpu_idle / idle_seconds},
               {"idle_rss_mib", {rss_start, rss_end}},
               {"idle_children", browsers},
               {"idle_claims", idle_claims}};
  std::cout << figures.dump() << std::endl;
  return finished && failed == 0 ? 0 : 1;
}
