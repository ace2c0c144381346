// brimlet-agent: the worker loop as a service, and the development and operations commands
// around it (analysis of a URL, a channel's collection at once, taking back dead jobs,
// retention, the queue's status). A usage error (unknown command, bad argument) says what
// was wrong and ends with status 2; an error of the work itself with status 1.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/analyze/analyze.hpp"
#include "agent/analyze/netcapture.hpp"
#include "agent/ops/agent_metrics.hpp"
#include "agent/ops/endpoint.hpp"
#include "agent/ops/status.hpp"
#include "agent/store/channel.hpp"
#include "agent/store/jobs.hpp"
#include "agent/worker/retention.hpp"
#include "agent/worker/worker.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"

namespace {

namespace asio = boost::asio;
using namespace brimlet;

// Runs one task to its end on a loop of its own, then lets the loop finish what the task
// left on it.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr error;
  std::optional<T> value;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// The tag of the lines of an error that ends the program.
constexpr std::string_view TAG = "brimlet-agent";

// A missing or unusable setting ends the program with its message alone, the line an
// operator is told to look for (see SettingError).
void fail_with_setting(const SettingError& e) {
  base::log::error("", e.message());
}

// Any other error that ends the program; call only inside a catch block.
void fail_with_current() {
  base::log::error(TAG, describe_current());
}

void print_json(const Json& value) {
  std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// The worker loop until SIGINT or SIGTERM (status 0) or an error of the loop (status 1).
// SIGTERM, a service manager's stop, ends the claims and gives the running jobs up to the
// drain time to finish; SIGINT, or a second signal, stops at once. What is still running
// then is cancelled without an outcome and its leases ended, so that the next recovery
// anywhere takes it back.
// A loop that can drop its pending work (the job tasks, and with them their browsers)
// without freeing itself: a pool thread may still hand it a result afterwards.
struct Loop : asio::io_context {
  using asio::io_context::shutdown;
};

// The exit status of a usage error.
constexpr int USAGE_STATUS = 2;

// Stops the loop at the first signal, or drains it first for SIGTERM while jobs run.
class Stopper {
 public:
  Stopper(Loop& io, worker::Worker& loop, std::chrono::seconds drain)
      : io_(io), loop_(loop), drain_(drain), signals_(io, SIGINT, SIGTERM) {
    wait();
  }
  bool stopped() const noexcept { return stopped_; }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      const bool again = stopped_;
      stopped_ = true;
      if (again || signal != SIGTERM || loop_.running() == 0) {
        io_.stop();
        return;
      }
      wait();
      asio::co_spawn(io_, loop_.drain(drain_), [this](std::exception_ptr) { io_.stop(); });
    });
  }

  Loop& io_;
  worker::Worker& loop_;
  std::chrono::seconds drain_;
  asio::signal_set signals_;
  bool stopped_ = false;
};

[[noreturn]] void run_worker() {
  worker::Intervals intervals;
  intervals.retry_first = worker::retry_first_wait();
  worker::Worker loop(worker::max_concurrent(), intervals);
  const std::chrono::seconds drain = worker::drain_time();
  // Off the loop, on threads of its own; it ends with the process.
  const std::unique_ptr<ops::Endpoint> endpoint = ops::start_endpoint_from_settings();
  std::exception_ptr error;
  bool stopped = false;
  {
    Loop& io = *new Loop;
    Stopper stopper(io, loop, drain);
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr e) {
      // A drain goes on after the loop has ended its claims.
      if (!e && stopper.stopped()) return;
      error = e;
      io.stop();
    });
    io.run();
    stopped = stopper.stopped();
    const std::size_t left = loop.running();
    const int ended = loop.hand_back();
    if (left > 0) {
      base::log::info("worker",
                      fmt::format("handed back {} job(s), {} lease(s) ended", left, ended));
    }
    if (stopped) loop.log_summary(true);
    // Before the jobs are dropped: no browser outlives the worker.
    loop.end_browser();
    io.shutdown();
  }
  int status = 0;
  if (stopped) {
    // The interrupt may have left the terminal mid-line.
    base::log::break_line(base::log::Level::warn);
    base::log::warn("worker", "stopped");
  } else {
    try {
      std::rethrow_exception(error);
    } catch (const SettingError& e) {
      fail_with_setting(e);
    } catch (...) {
      fail_with_current();
    }
    status = 1;
  }
  std::fflush(stdout);
  // A wait for announcements may still block a pool thread for seconds: end here rather
  // than join it.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Brimlet 수집 에이전트", "brimlet-agent"};
  app.require_subcommand(1);
  app.set_version_flag("--version", fmt::format("brimlet-agent {}", ops::agent_version()));

  std::string url;
  std::string actions_json;
  std::int64_t channel_id = 0;
  bool dry = false;

  auto* analyze_cmd = app.add_subcommand("analyze", "URL 분석 재료 출력");
  analyze_cmd->add_option("url", url)->required();
  auto* collect_cmd = app.add_subcommand("collect", "채널 레시피 실행");
  collect_cmd->add_option("channel_id", channel_id)->required();
  collect_cmd->add_flag("--dry", dry, "저장 없이 샘플만");
  auto* worker_cmd = app.add_subcommand("worker", "워커 루프");
  auto* recover_cmd = app.add_subcommand("recover", "죽은 작업 회수");
  auto* interact_cmd = app.add_subcommand("interact", "동작 후 페이지 분석 재료 출력");
  interact_cmd->add_option("url", url)->required();
  interact_cmd->add_option("actions_json", actions_json, "동작 목록 JSON")->required();
  auto* detect_cmd = app.add_subcommand("detect", "페이지의 API 후보 출력");
  detect_cmd->add_option("url", url)->required();
  auto* retention_cmd = app.add_subcommand("retention", "보관 기간 지난 수집 항목 삭제");
  bool as_json = false;
  auto* status_cmd = app.add_subcommand("status", "큐, 실행 중 작업, 실패 채널, 워커 상태");
  status_cmd->add_flag("--json", as_json, "JSON 으로 출력");

  // CLI11 reads an unknown command as a missing one: name it instead.
  std::string names;
  bool known = false;
  for (const CLI::App* command : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
    known = known || (argc > 1 && command->get_name() == argv[1]);
  }
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first.starts_with('-') && first != "--help" && first != "-h" && first != "--version") {
    std::cerr << "unknown option \"" << first.substr(0, 80)
              << "\" before the command; the commands are " << names
              << "\nRun with --help for more information." << std::endl;
    return USAGE_STATUS;
  }
  if (argc > 1 && argv[1][0] != '-' && !known) {
    std::cerr << "unknown command \"" << std::string_view(argv[1]).substr(0, 80)
              << "\"; the commands are " << names << "\nRun with --help for more information."
              << std::endl;
    return USAGE_STATUS;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version end well; everything else is a usage error, whatever CLI11's own
    // code for it.
    const int code = app.exit(e);
    return code == 0 ? 0 : USAGE_STATUS;
  }

  try {
    base::settings::load();
    if (*analyze_cmd) {
      print_json(run_task(analyze::analyze(url)));
    } else if (*collect_cmd) {
      print_json(run_task(store::channel::collect(channel_id, dry)).to_json());
    } else if (*worker_cmd) {
      run_worker();
    } else if (*recover_cmd) {
      // Count first: an error must leave no half line on standard output.
      const auto recovered = store::jobs::recover_dead();
      std::cout << "recovered " << recovered << " job(s)" << std::endl;
    } else if (*interact_cmd) {
      Json actions = Json::parse(actions_json);
      print_json(run_task(worker::_run_browser_job(
          Json{{"action", "interact"}, {"url", url}, {"actions", std::move(actions)}})));
    } else if (*detect_cmd) {
      print_json(run_task(worker::_run_browser_job(Json{{"action", "detect_api"}, {"url", url}})));
    } else if (*retention_cmd) {
      std::cout << worker::retention::report_line(worker::retention::cleanup()) << std::endl;
    } else if (*status_cmd) {
      const Json status = ops::read_status();
      if (as_json) {
        print_json(status);
      } else {
        std::cout << ops::render_status(status) << std::flush;
      }
    }
  } catch (const SettingError& e) {
    fail_with_setting(e);
    return 1;
  } catch (const Json::parse_error&) {
    base::log::error(TAG, "ValueError: ACTIONS_JSON 이 JSON 이 아님");
    return 1;
  } catch (...) {
    fail_with_current();
    return 1;
  }
  return 0;
}
