// The local worker with real Chromium: HTML channels on the fixture site handed out by the
// fake service, headless and in a visible window on a private X display.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "agent/collect/browser.hpp"
#include "desktop/engine/local_worker.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/local_worker_harness.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::desktop::engine::local_worker {
namespace {

using namespace std::chrono_literals;
using testkit::Done;
using testkit::ServiceRequest;
using testkit::TEST_KEY;
using testkit::WorkerHarness;

Json board_channel(const testkit::FixtureSite& site, std::int64_t id, std::string name,
                   int pages = 1) {
  Json recipe = Json::parse(testkit::SITE_BOARD_RECIPE);
  recipe["pagination"]["max_pages"] = pages;
  return Json{{"id", id},
              {"name", std::move(name)},
              {"site_url", site.url("/board/list.do")},
              {"recipe", recipe},
              {"storage_state", nullptr}};
}

std::chrono::steady_clock::time_point at(const std::vector<ServiceRequest>& log,
                                         std::string_view path, std::size_t n = 0) {
  for (const auto& r : log) {
    if (r.path == path && n-- == 0) return r.at;
  }
  throw std::out_of_range("no such request");
}

class LocalWorkerBrowser : public ::testing::Test {
 protected:
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
};

TEST_F(LocalWorkerBrowser, QueuedJobsRunBackToBackWithoutAWait) {
  WorkerHarness h({10000ms, 60000ms});
  h.service.push_job({{"id", 1}}, board_channel(site, 11, "게시판"));
  h.service.push_job({{"id", 2}, {"payload", {{"dry_run", true}}}},
                     board_channel(site, 12, "게시판 2", 3));
  h.start();
  const Json first = h.result_of(1);
  const Json second = h.result_of(2);
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(first["items"].size(), 10u);
  EXPECT_EQ(second["items"].size(), 10u) << "a dry run reads one page";
  EXPECT_EQ(first["items"][0]["published_at"], "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(first["items"][0]["title"], testkit::board_title(0));
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 3));

  // Each claim after a job follows its upload at once, far inside the poll interval.
  const auto log = h.service.requests();
  EXPECT_LT(at(log, "/v1/agent/claim", 1) - at(log, "/v1/agent/jobs/1/result"), 1s);
  EXPECT_LT(at(log, "/v1/agent/claim", 2) - at(log, "/v1/agent/jobs/2/result"), 1s);
  // One job at a time: the second is claimed only after the first is uploaded.
  EXPECT_LT(at(log, "/v1/agent/jobs/1/result"), at(log, "/v1/agent/claim", 1));

  EXPECT_EQ(h.done(), (std::vector<Done>{{"게시판", 10, 10}, {"게시판 2", 10, 10}}));
  const Json status = h.worker.status();
  EXPECT_EQ(status["done_count"], 2);
  EXPECT_EQ(status["last_done"], (Json{{"name", "게시판 2"}, {"new", 10}, {"total", 10}}));
  std::vector<std::string> board_lines;
  const Json view = h.worker.worker_log();
  for (const auto& entry : view["log"]) {
    if (entry["channel"] == "게시판") board_lines.push_back(entry["msg"]);
  }
  EXPECT_EQ(board_lines, (std::vector<std::string>{
                             "내 컴퓨터에서 수집 시작", "페이지 1 수집 · 누적 10건",
                             "추출 완료 — 10건, 업로드 중…", "완료 · 신규 10건 (전체 10건 확인)"}));
}

// Heartbeats go out at their interval while a job runs, and stop with it.
TEST_F(LocalWorkerBrowser, HeartbeatsAccompanyALongJobOnly) {
  WorkerHarness h({10000ms, 400ms});
  // Two pages with the polite pause of at least 1.5 s between them.
  h.service.push_job({{"id", 5}}, board_channel(site, 15, "두 쪽", 2));
  h.start();
  ASSERT_EQ(h.result_of(5)["items"].size(), 20u);
  const auto beats = h.service.requests_to("/v1/agent/jobs/5/heartbeat");
  EXPECT_GE(beats.size(), 3u);
  const auto claimed = at(h.service.requests(), "/v1/agent/claim");
  EXPECT_GE(beats.front().at - claimed, 350ms) << "the first beat waits one interval";
  for (const auto& beat : beats)
    EXPECT_EQ(beat.body, "{}");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(h.service.requests_to("/v1/agent/jobs/5/heartbeat").size(), beats.size());
}

// A visible request opens a headed browser for the channel's next job only.
TEST_F(LocalWorkerBrowser, VisibleRequestOpensAWindowForOneJob) {
  testkit::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb could not start";
  const testkit::ScopedEnv display("DISPLAY", x.display());
  WorkerHarness h({10000ms, 60000ms});
  h.service.push_job({{"id", 21}}, board_channel(site, 7, "창으로"));
  h.worker.request_collect(h.service.base_url(), TEST_KEY, 7, true);
  h.start();
  ASSERT_EQ(h.result_of(21)["ok"], true);
  h.service.push_job({{"id", 22}}, board_channel(site, 7, "창으로"));
  h.worker.wake();
  ASSERT_EQ(h.result_of(22)["ok"], true);

  const auto log = h.service.requests();
  // A window stays up for the closing pause; the headless job that follows does not.
  EXPECT_GE(at(log, "/v1/agent/jobs/21/result") - at(log, "/v1/agent/claim", 0),
            collect::browser::CLOSING_PAUSE);
  const auto messages = h.messages();
  const std::string window_line =
      "브라우저 창(Edge/Chrome)을 열어 수집해요 — 창을 조작하지 말고 지켜봐 주세요";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), window_line), 1);
  EXPECT_EQ(messages.front(), "'보면서 수집' 요청 (채널 7)");
}

// Without a display the window cannot open: the job fails with the engine's text and the
// request is spent all the same.
TEST_F(LocalWorkerBrowser, VisibleRequestWithoutADisplayFailsThatJob) {
  const testkit::ScopedEnv display("DISPLAY", std::nullopt);
  const testkit::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  WorkerHarness h({10000ms, 60000ms});
  h.worker.request_collect(h.service.base_url(), TEST_KEY, 8, true);
  h.service.push_job({{"id", 31}}, board_channel(site, 8, "창 없음"));
  h.start();
  EXPECT_EQ(
      h.result_of(31),
      (Json{{"ok", false},
            {"error", "RuntimeError: " + std::string(collect::browser::VISIBLE_LAUNCH_FAILED)}}));
  h.service.push_job({{"id", 32}}, board_channel(site, 8, "창 없음"));
  h.worker.wake();
  EXPECT_EQ(h.result_of(32)["ok"], true);
}

}  // namespace
}  // namespace brimlet::desktop::engine::local_worker
