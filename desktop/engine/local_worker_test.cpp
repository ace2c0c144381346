// The local worker without a browser: the poll loop and its waits, the key's rejection,
// refusals and bad answers from the service, API channels, the status views and
// device.json. Browser jobs are in local_worker_browser_test.cpp.

#include "desktop/engine/local_worker.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/text.hpp"
#include "desktop/platform/platform.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/local_worker_harness.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::desktop::engine::local_worker {
namespace {

using namespace std::chrono_literals;
using testkit::Done;
using testkit::ServiceRequest;
using testkit::TEST_KEY;
using testkit::WorkerHarness;

// Only exact path matches count, so a count of claims leaves out the paths under a job. It takes
// the log itself, not the harness, so that a wait_until predicate can call it on the log it is
// handed.
std::size_t count_to(const std::vector<ServiceRequest>& log, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : log)
    n += r.path == path;
  return n;
}

// `n` counts from zero. The result refers into `log`, so the caller must keep that vector alive
// while it uses the entry; the tests hold it in a variable for this.
const ServiceRequest& nth_to(const std::vector<ServiceRequest>& log, std::string_view path,
                             std::size_t n) {
  // The && lowers `n` on a matching path only. With n = 1 the first match sees 1 and leaves 0, and
  // the second sees 0 and is returned. With fewer than n + 1 matches the loop runs out and the
  // call throws.
  for (const auto& r : log) {
    if (r.path == path && n-- == 0) return r;
  }
  throw std::out_of_range("no such request");
}

// An API channel on the fixture site: one page of 10 items without a browser.
Json api_channel(const testkit::FixtureSite& site, Json id, std::string name = "공지 API") {
  Json recipe = Json::parse(R"({"source": "api", "method": "GET", "list_path": "data.list",
      "fields": [{"name": "title", "path": "title"}, {"name": "id", "path": "id"}],
      "map": {"title": "title"}, "key": {"paths": ["id"]},
      "pagination": {"page_path": "page", "total_path": "data.total", "max_pages": 1}})");
  recipe["url"] = site.url("/api/items");
  Json channel{{"id", std::move(id)}, {"site_url", site.url("/api/items")}, {"recipe", recipe}};
  // An empty name leaves the key out altogether, so the worker has to name the channel itself: id
  // 9 is then shown as "채널 9".
  if (!name.empty()) channel["name"] = name;
  return channel;
}

// A channel whose job ends with CODE_REFUSED. It gives the tests a certain failure that needs no
// fixture site, and the id and name decide which row and which failure record it touches.
Json code_channel(std::int64_t id, std::string name) {
  return Json{{"id", id},
              {"name", std::move(name)},
              {"site_url", "https://example.com/"},
              {"recipe", Json::object()},
              {"recipe_level", 2}};
}

// The failure as the service, the status and the log get it: kind, colon, reason. Rows and
// OnFailed carry the reason alone, so checks on those compare with CODE_RECIPE_REFUSED instead.
const std::string CODE_REFUSED = "ValueError: " + std::string(CODE_RECIPE_REFUSED);

// ---- the poll loop ---------------------------------------------------------------------

TEST(LocalWorkerLoop, EmptyClaimWaitsThePollIntervalAndAWakeCutsItShort) {
  WorkerHarness h({1500ms, 60000ms});
  h.start();
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 1));
  // Left alone, the next claim comes one poll interval later.
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 2, 5s));
  auto log = h.service.requests();
  auto gap = nth_to(log, "/v1/agent/claim", 1).at - nth_to(log, "/v1/agent/claim", 0).at;
  // The bounds leave 100 ms of slack below the 1500 ms interval and end at twice the interval, so
  // neither an immediate retry nor a wait done twice would pass.
  EXPECT_GE(gap, 1400ms);
  EXPECT_LT(gap, 3000ms);
  // A wake during the wait claims at once.
  std::this_thread::sleep_for(200ms);
  // Taken before the wake, so the measured time covers the whole way from the call to the claim.
  const auto woken = std::chrono::steady_clock::now();
  h.worker.wake();
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 3, 5s));
  log = h.service.requests();
  // About 200 ms of the wait are over when the wake comes, so an uncut wait would put the third
  // claim some 1300 ms after `woken`. Staying under 1000 ms shows that the wake ended it.
  EXPECT_LT(nth_to(log, "/v1/agent/claim", 2).at - woken, 1000ms);
}

TEST(LocalWorkerLoop, FailedClaimsAreRetriedQuietly) {
  WorkerHarness h({300ms, 60000ms});
  // Three kinds of failure in a row: a server error, a success status whose body is not JSON, and
  // a refusal other than 401. None of them may end the loop, since 401 alone means a rejected key.
  h.service.answer_once("/v1/agent/claim", 500, "oops");
  h.service.answer_once("/v1/agent/claim", 200, "<html>not json</html>");
  h.service.answer_once("/v1/agent/claim", 403, "{}");
  // The capture has to begin before the start, because the start line is the first text expected
  // from the run.
  testing::internal::CaptureStdout();
  h.start();
  // Three claims fail and the fourth is the first to work. The fifth goes out only after the
  // fourth has been dealt with, so the recovery has been noted by then.
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 5));
  EXPECT_TRUE(h.worker.status()["running"]);
  // Only the start line: claim failures are not in the member's log.
  EXPECT_EQ(h.messages(), std::vector<std::string>{"수집 기기 연결됨 — " + device_name()});
  // The member's log is checked before the stop, since a rejected key adds an entry of its own
  // there. The captured text is read after it, because the expected output ends with the stop
  // line.
  h.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  // The operator's log has the first failure of the run and the recovery, once each (and
  // the stop, by a rejected key).
  EXPECT_EQ(out, "[local] worker started -> " + h.service.base_url() + " (" + device_name() +
                     ")\n[local] claim failed (HTTP 500) — retrying quietly until it works\n"
                     "[local] claims work again\n"
                     "[local] device key rejected (401) — worker stopped\n");
}

TEST(LocalWorkerLoop, RejectedKeyStopsTheWorkerUntilItIsStartedAgain) {
  WorkerHarness h({300ms, 60000ms});
  EXPECT_FALSE(h.worker.status()["running"]);
  h.worker.wake();  // before any start: nothing happens, nothing breaks
  h.start();
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", 1));
  EXPECT_TRUE(h.worker.status()["running"]);

  // The running loop learns of this with its next claim, at most about one 300 ms poll interval
  // later.
  h.service.revoke();
  // The join returns only when run does, so a loop that kept polling after the 401 would hang the
  // test here.
  h.thread().join();  // the worker's thread ends by itself
  EXPECT_FALSE(h.worker.status()["running"]);
  const Json last = h.worker.worker_log()["log"].back();
  EXPECT_EQ(last["level"], "err");
  EXPECT_EQ(last["channel"], nullptr);
  EXPECT_EQ(last["msg"], "기기 연결이 해제됐어요 — 다시 로그인해 주세요.");

  // Stopped means stopped: a wake claims nothing.
  const std::size_t claims = h.service.requests_to("/v1/agent/claim").size();
  h.worker.wake();
  // 700 ms is more than two poll intervals, enough for a loop that was still alive to claim again
  // even without the wake.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(h.service.requests_to("/v1/agent/claim").size(), claims);

  // Registered again: a new run with its own start line, the log kept.
  h.service.set_key(TEST_KEY);
  h.start();
  // The service's log still holds the claims of the first run, so the new run is recognised by one
  // claim more than before, not by a first claim.
  ASSERT_TRUE(h.service.wait_for("/v1/agent/claim", claims + 1));
  EXPECT_TRUE(h.worker.status()["running"]);
  const auto messages = h.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "수집 기기 연결됨 — " + device_name()), 2);
}

// ---- jobs that need no browser -----------------------------------------------------------

TEST(LocalWorkerJobs, CodeRecipeIsRefusedAndAVisibleRequestWaitsForTheNextJob) {
  const testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  WorkerHarness h({300ms, 200ms});
  // Asked before the worker starts: request_collect makes its own call with the address and key it
  // is given. Its entry therefore comes ahead of the start line in the messages, and the wish for
  // a window is kept until a job uses it.
  h.worker.request_collect(h.service.base_url(), TEST_KEY, 5, true);
  h.service.push_job({{"id", 71}}, code_channel(5, "코드 채널"));
  h.service.push_job({{"id", 72}}, api_channel(site, 5, "코드 채널"));
  h.start();

  const Json refused = h.result_of(71);
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", CODE_REFUSED}}));
  const Json done = h.result_of(72);
  ASSERT_EQ(done["ok"], true);
  EXPECT_EQ(done["items"].size(), 10u);
  // One more than the two jobs. Jobs run one at a time, so a third claim means that the second job
  // has ended and its counts and last log entry are in place.
  h.settle(3);

  // The request outlived the refused job and served the API job, which runs headless.
  const auto messages = h.messages();
  const std::vector<std::string> expected = {
      "'보면서 수집' 요청 (채널 5)",
      "수집 기기 연결됨 — " + device_name(),
      "내 컴퓨터에서 수집 시작",
      "실패 — " + CODE_REFUSED,
      "내 컴퓨터에서 수집 시작",
      "API 방식 채널이라 브라우저 창 없이 진행돼요 — 아래 로그로 확인",
      "페이지 1 수집 · 누적 10건",
      "추출 완료 — 10건, 업로드 중…",
      "완료 · 신규 10건 (전체 10건 확인)"};
  EXPECT_EQ(messages, expected);
  // A refusal ends before a heartbeat is due: none for job 71.
  EXPECT_TRUE(h.service.requests_to("/v1/agent/jobs/71/heartbeat").empty());

  const Json status = h.worker.status();
  // The refused job leaves no trace here: done_count is 1 after two jobs, and `error`, which a
  // failure fills, is null again after the success.
  EXPECT_EQ(status, (Json{{"running", true},
                          {"current", nullptr},
                          {"last_done", {{"name", "코드 채널"}, {"new", 10}, {"total", 10}}},
                          {"done_count", 1},
                          {"error", nullptr}}));
  EXPECT_EQ(h.done(), (std::vector<Done>{{"코드 채널", 10, 10}}));
}

// A channel's failure is told once until the channel succeeds again; its row keeps the
// reason without its kind until then.
TEST(LocalWorkerJobs, FailuresAreToldOncePerChannelUntilItSucceeds) {
  const testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  WorkerHarness h({300ms, 60000ms});
  // This channel has a name but no id and no site_url. The missing address makes its jobs fail,
  // and the missing id means the failure is remembered under "name:이름만" and no row is made for it.
  const Json nameless = {{"name", "이름만"}, {"recipe", Json::parse(testkit::SITE_BOARD_RECIPE)}};
  h.service.push_job({{"id", 201}}, code_channel(5, "코드 채널"));
  h.service.push_job({{"id", 202}}, code_channel(5, "코드 채널"));
  h.service.push_job({{"id", 203}}, code_channel(6, "다른 채널"));
  h.service.push_job({{"id", 204}}, api_channel(site, 5, "코드 채널"));
  h.service.push_job({{"id", 205}}, code_channel(5, "코드 채널"));
  h.service.push_job({{"id", 206}}, nameless);
  h.service.push_job({{"id", 207}}, nameless);
  h.service.push_job({{"id", 208}}, api_channel(site, 6, "다른 채널"));
  h.start();
  ASSERT_EQ(h.result_of(208)["ok"], true);
  h.settle(9);

  const std::string refused(CODE_RECIPE_REFUSED);
  using Told = std::pair<std::string, std::string>;
  // Six jobs fail and four are told. 201 is told and 202 is not; 203 belongs to another channel;
  // 204 succeeds and clears channel 5, so 205 is told again; 206 is told under its name and 207 is
  // not.
  EXPECT_EQ(h.failed(), (std::vector<Told>{{"코드 채널", refused},
                                           {"다른 채널", refused},
                                           {"코드 채널", refused},
                                           {"이름만", "채널 주소(site_url)가 없어요"}}));
  EXPECT_EQ(h.done(), (std::vector<Done>{{"코드 채널", 10, 10}, {"다른 채널", 10, 10}}));
  std::map<std::int64_t, Json> rows;
  // The snapshot needs a variable of its own: a range-for over worker_log()["channels"] would
  // refer into a temporary that is gone before the first pass.
  const Json view = h.worker.worker_log();
  for (const Json& row : view["channels"])
    rows[row["id"].get<std::int64_t>()] = row;
  // Rows exist for channels 5 and 6 only, as the one without an id gets none. Channel 5 ended with
  // the failed job 205 and channel 6 with the successful 208, which took its error away.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[5]["status"], "error");
  EXPECT_EQ(rows[5]["error"], refused);
  EXPECT_EQ(rows[6]["status"], "done");
  EXPECT_FALSE(rows[6].contains("error"));
}

// The service's answers are awaited off the worker's loop: while the upload waits for its
// answer, the job's heartbeats go on, and the job ends once the answer is in.
TEST(LocalWorkerJobs, HeartbeatsGoOnWhileTheUploadWaitsForItsAnswer) {
  const testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  WorkerHarness h({300ms, 100ms});
  const std::string upload = "/v1/agent/jobs/61/result";
  const std::string heartbeat = "/v1/agent/jobs/61/heartbeat";
  h.service.hold(upload);
  h.service.push_job({{"id", 61}}, api_channel(site, 6));
  h.start();
  // What happens during the hold is stored first and asserted after the release. An ASSERT that
  // failed in between would leave the test with the upload still unanswered.
  const bool held = h.service.wait_held(upload);
  const std::size_t beats = h.service.requests_to(heartbeat).size();
  // Three beats beyond those already counted, which at 100 ms each take about 300 ms. Beats sent
  // before the upload began cannot satisfy this.
  const bool beating = h.service.wait_for(heartbeat, beats + 3, 5s);
  // A held request is not yet among the service's requests, so an empty list shows that the beats
  // above arrived before the upload was answered. It has to be read before the release.
  const bool unanswered = h.service.requests_to(upload).empty();
  const Json current = h.worker.status()["current"];
  h.service.release(upload);
  ASSERT_TRUE(held);
  EXPECT_TRUE(beating);
  EXPECT_TRUE(unanswered);
  EXPECT_EQ(current, "공지 API");

  EXPECT_EQ(h.result_of(61)["items"].size(), 10u);
  h.settle(2);
  EXPECT_EQ(h.messages().back(), "완료 · 신규 10건 (전체 10건 확인)");
  EXPECT_EQ(h.worker.status()["current"], nullptr);
  // The heartbeats end with the job.
  const std::size_t after = h.service.requests_to(heartbeat).size();
  // Four heartbeat intervals, so a heartbeat that outlived its job would show up in the count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.service.requests_to(heartbeat).size(), after);
}

TEST(LocalWorkerJobs, UploadAnswerWithoutCountsAndChannelWithoutName) {
  const testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  WorkerHarness h({300ms, 60000ms});
  // The answer has neither a new nor a total count. Both are then taken as 0, although ten items
  // were uploaded: the figures shown are the service's, not the worker's own count.
  h.service.set_result_answer({{"ok", true}});
  h.service.push_job({{"id", 81}, {"payload", {{"dry_run", true}}}}, api_channel(site, 9, ""));
  h.start();
  const Json result = h.result_of(81);
  ASSERT_EQ(result["ok"], true);
  // Uploaded in the sample-view form.
  ASSERT_EQ(result["items"].size(), 10u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result["items"][0].items())
    keys.push_back(key);
  // The vectors are compared in order, so this also fixes the sequence of the keys: item_key comes
  // first and data last, not sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"item_key", "title", "source_url", "published_at",
                                            "thumbnail_url", "data"}));
  h.settle(2);

  EXPECT_EQ(h.worker.status()["last_done"], (Json{{"name", "채널 9"}, {"new", 0}, {"total", 0}}));
  EXPECT_EQ(h.done(), (std::vector<Done>{{"채널 9", 0, 0}}));
  const Json row = h.worker.worker_log()["channels"][0];
  // The whole row is compared, so the progress fields have to be present and null once the job is
  // over. The time is the harness clock's, not the computer's.
  EXPECT_EQ(row, (Json{{"id", 9},
                       {"name", "채널 9"},
                       {"status", "done"},
                       {"last_at", "12:00:00"},
                       {"page", nullptr},
                       {"total_pages", nullptr},
                       {"items_so_far", nullptr},
                       {"last_new", 0},
                       {"last_total", 0}}));
  EXPECT_EQ(h.messages().back(), "완료 · 신규 0건 (전체 0건 확인)");
}

TEST(LocalWorkerJobs, LongFailureIsCutForDisplayAndSentWhole) {
  WorkerHarness h({300ms, 60000ms});
  // The character takes three bytes in UTF-8, so a cut made by bytes instead of code points would
  // give a different text, possibly ending inside a character.
  std::string field;
  for (int i = 0; i < 300; ++i)
    field += "가";
  Json recipe = Json::parse(testkit::SITE_BOARD_RECIPE);
  recipe["map"]["title"] = field;  // the recipe check names the unknown field
  h.service.push_job({{"id", 91}}, Json{{"id", 4},
                                        {"name", "긴 오류"},
                                        {"site_url", "https://example.com/list"},
                                        {"recipe", recipe}});
  h.start();
  const Json result = h.result_of(91);
  const std::string whole = "RecipeError: map.title points to unknown field '" + field + "'";
  EXPECT_EQ(result, (Json{{"ok", false}, {"error", whole}}));
  h.settle(2);

  // The kind takes 13 code points and the text up to the quote 35, so the 120 shown end after 72
  // of the 300 repeated characters.
  const std::string shown(base::code_point_prefix(whole, 120));
  EXPECT_EQ(h.worker.status()["error"], shown);
  EXPECT_EQ(h.messages().back(), "실패 — " + shown);
  const Json row = h.worker.worker_log()["channels"][0];
  EXPECT_EQ(row["status"], "error");
  // The row keeps the reason whole, without its kind; the toast gets it cut.
  const std::string reason = "map.title points to unknown field '" + field + "'";
  // The reason has 35 + 300 + 1 = 336 code points, below ROW_ERROR_KEPT, so nothing is cut from it
  // here.
  EXPECT_EQ(row["error"], reason);
  using Told = std::pair<std::string, std::string>;
  // The cut is made after the kind is taken off, so the toast shows 120 - 35 = 85 of the repeated
  // characters, 13 more than the status.
  EXPECT_EQ(h.failed(),
            (std::vector<Told>{{"긴 오류", std::string(base::code_point_prefix(reason, 120))}}));
  EXPECT_EQ(h.worker.status()["done_count"], 0);
}

// Answers outside the contract end as a clear failure, reported when there is a job id,
// and the worker goes on claiming.
TEST(LocalWorkerJobs, MalformedJobsFailClearly) {
  // `claim` is the complete answer to a claim, handed out through push_claim, so that the job or
  // the channel can be missing or of the wrong type.
  struct Case {
    Json claim;
    std::string error;  // sent to the service; empty: nothing can be reported
  };
  const Json board = Json::parse(testkit::SITE_BOARD_RECIPE);
  // The first two have no usable job id, one lacking it and one having text in its place. The ids
  // of the others must run from 12 upwards without gaps, because the check below counts them off
  // instead of reading them.
  const Case cases[] = {
      {{{"job", {{"payload", Json::object()}}}, {"channel", {{"id", 1}}}}, ""},
      {{{"job", {{"id", "eleven"}}}, {"channel", {{"id", 1}}}}, ""},
      {{{"job", {{"id", 12}}}}, "ValueError: 작업에 채널 정보가 없어요"},
      {{{"job", {{"id", 13}}}, {"channel", "not an object"}},
       "ValueError: 작업에 채널 정보가 없어요"},
      {{{"job", {{"id", 14}}},
        {"channel", {{"id", 1}, {"site_url", "https://e.com/"}, {"recipe", "x"}}}},
       "ValueError: 채널 레시피 이(가) JSON 객체가 아니에요 (text)"},
      {{{"job", {{"id", 15}}},
        {"channel",
         {{"id", 1},
          {"site_url", "https://e.com/"},
          {"recipe", board},
          {"storage_state", Json::array()}}}},
       "ValueError: 저장된 세션 이(가) JSON 객체가 아니에요 (list)"},
      {{{"job", {{"id", 16}}}, {"channel", {{"id", 1}, {"recipe", board}}}},
       "ValueError: 채널 주소(site_url)가 없어요"},
  };
  WorkerHarness h({300ms, 60000ms});
  for (const auto& c : cases)
    h.service.push_claim(c.claim);
  h.start();
  // Seven cases take seven claims, so ten show that the worker kept polling after the last bad
  // answer.
  ASSERT_TRUE(
      h.service.wait_until([](const auto& log) { return count_to(log, "/v1/agent/claim") >= 10; }));
  std::int64_t id = 11;
  for (const auto& c : cases) {
    if (c.error.empty()) continue;
    // `id` is raised before use, so the first reportable case is looked up as job 12. Cases with
    // an empty error are skipped above without using up a number.
    const auto sent = h.service.requests_to("/v1/agent/jobs/" + std::to_string(++id) + "/result");
    ASSERT_EQ(sent.size(), 1u) << c.claim.dump();
    EXPECT_EQ(sent[0].json, (Json{{"ok", false}, {"error", c.error}}));
  }
  std::size_t results = 0;
  for (const auto& r : h.service.requests())
    results += r.path.ends_with("/result");
  // Seven cases less the two without an id. Counting results over all paths shows that nothing was
  // sent for those two under some other number.
  EXPECT_EQ(results, 5u);
  const auto messages = h.messages();
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "작업 번호가 없는 작업을 받아 건너뛰었어요"), 2);
  EXPECT_TRUE(h.worker.status()["running"]);
  EXPECT_EQ(h.worker.status()["current"], nullptr);
}

// ---- the views -------------------------------------------------------------------------

TEST(LocalWorkerViews, RequestCollectFailsBeforeChangingAnything) {
  WorkerHarness h;
  h.service.revoke();
  EXPECT_THROW(h.worker.request_collect(h.service.base_url(), TEST_KEY, 3), HTTPError);
  EXPECT_TRUE(h.worker.worker_log()["channels"].empty());
  EXPECT_TRUE(h.worker.worker_log()["log"].empty());

  h.service.set_key(TEST_KEY);
  // The address ends in a slash here. The request is still found under the exact path below, so
  // the slash is not doubled.
  const Json answer = h.worker.request_collect(h.service.base_url() + "/", TEST_KEY, 3);
  EXPECT_EQ(answer["channel_id"], 3);
  const auto sent = h.service.requests_to("/v1/agent/collect");
  // The refused call was recorded as well, so the accepted one is the second entry.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json, (Json{{"channel_id", 3}}));
  const Json view = h.worker.worker_log();
  // The row has no last_at, since asking for a collection does not stamp it, and no name, since
  // only the id is known at this point.
  EXPECT_EQ(view["channels"], (Json::array({{{"id", 3}, {"status", "queued"}}})));
  EXPECT_EQ(view["log"][0], (Json{{"ts", "12:00:00"},
                                  {"channel", nullptr},
                                  {"level", "info"},
                                  {"msg", "'지금 수집' 요청 (채널 3)"}}));
  EXPECT_EQ(view["device"], "데스크톱: " + platform::computer_name());
}

TEST(LocalWorkerViews, SnapshotCarriesTheLast120OfARingOf200) {
  WorkerHarness h;
  // The worker is not started, so each call adds exactly one entry. Of 250 entries the ring keeps
  // 51 to 250, and the snapshot takes the last 120 of those, 131 to 250.
  for (int i = 1; i <= 250; ++i)
    h.worker.request_collect(h.service.base_url(), TEST_KEY, i);
  const Json log = h.worker.worker_log()["log"];
  ASSERT_EQ(log.size(), LOG_SHOWN);
  EXPECT_EQ(log.front()["msg"], "'지금 수집' 요청 (채널 131)");
  EXPECT_EQ(log.back()["msg"], "'지금 수집' 요청 (채널 250)");
}

// Rows sort by the HH:MM:SS text alone, greatest first: just after midnight a fresh row
// sorts below one from before it; rows never stamped come last, ties keep their order.
TEST(LocalWorkerViews, RowsSortByTheirTimeTextAroundMidnight) {
  WorkerHarness h({300ms, 60000ms});
  h.worker.request_collect(h.service.base_url(), TEST_KEY, 1);  // queued, never stamped
  h.start();
  // Channels 2 and 4 share the greatest time and keep their order of appearance, 3 follows with
  // 00:05:00 although it ran after 2, and 1 comes last for want of a time, though its row is the
  // oldest: 2, 4, 3, 1.
  const std::pair<std::int64_t, const char*> jobs[] = {
      {2, "23:59:00"}, {3, "00:05:00"}, {4, "23:59:00"}};
  std::int64_t job_id = 100;
  for (const auto& [channel, time] : jobs) {
    h.clock.set(time);
    h.service.push_job({{"id", ++job_id}}, code_channel(channel, "ch" + std::to_string(channel)));
    h.worker.wake();
    ASSERT_FALSE(h.result_of(job_id).is_null());
  }
  h.settle(5);
  std::vector<std::int64_t> order;
  const Json view = h.worker.worker_log();
  for (const auto& row : view["channels"])
    order.push_back(row["id"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 4, 3, 1}));
}

// ---- configuration ---------------------------------------------------------------------

class DeviceConfig : public ::testing::Test {
 protected:
  // The process id and the test's name keep test programs running side by side out of each other's
  // folders. The environment then points into the folder, so config_path stays inside it.
  DeviceConfig()
      : dir(std::filesystem::temp_directory_path() /
            ("brimlet-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        home("HOME", dir.string()),
        appdata("APPDATA", std::nullopt),
        data("XDG_DATA_HOME", (dir / "data").string()) {
    // Clears what an earlier process with the same id may have left, so every test begins without
    // a device.json.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~DeviceConfig() override { std::filesystem::remove_all(dir); }

  // Read in binary, so the comparison sees the exact bytes. A file that cannot be opened gives an
  // empty text.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before load_config reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Must stay declared before the ScopedEnv members: members are initialised in this order, and
  // two of those take their values from it.
  std::filesystem::path dir;
  testkit::ScopedEnv home, appdata, data;
};

TEST_F(DeviceConfig, SavedKeyIsProtectedAndReadBack) {
  EXPECT_EQ(config_path(), dir / "Brimlet" / "device.json");
  EXPECT_TRUE(load_config().is_null());
  // Two trailing slashes show that all of them are removed and not just one. The Korean text in
  // the address and the key shows that neither is damaged on the way to the file and back.
  save_config("https://brimlet.example/대시//", "dk-평문-key");
  const std::string text = read(config_path());
  const Json stored = Json::parse(text);
  // The exact layout is fixed: two spaces of indent, server_url first, Korean text unescaped and
  // no final newline. The protected key is not known beforehand, so it is taken from the file
  // itself.
  EXPECT_EQ(text, "{\n  \"server_url\": \"https://brimlet.example/대시\",\n  \"key\": " +
                      stored["key"].dump() + "\n}");
  EXPECT_EQ(text.find("dk-"), std::string::npos) << "the key is stored in clear";
  EXPECT_EQ(load_config(),
            (Json{{"server_url", "https://brimlet.example/대시"}, {"key", "dk-평문-key"}}));
}

TEST_F(DeviceConfig, UnusableFilesAreNoConfigurationAndPlainKeysAreKept) {
  // The first three give no configuration: an empty file, broken JSON, and valid JSON that is an
  // array and not an object. The last two load, with the key returned just as it is written.
  const struct {
    std::string text;
    Json expected;
  } cases[] = {
      {"", nullptr},
      {"{not json", nullptr},
      {"[1, 2]", nullptr},
      {R"({"server_url": "https://b.example", "key": "plain-key-1"})",
       {{"server_url", "https://b.example"}, {"key", "plain-key-1"}}},
      // Valid base64, but not sealed for this user.
      {R"({"server_url": "https://b.example", "key": "c2VhbGVk"})",
       {{"server_url", "https://b.example"}, {"key", "c2VhbGVk"}}},
  };
  for (const auto& c : cases) {
    write(config_path(), c.text);
    EXPECT_EQ(load_config(), c.expected) << c.text;
  }
}

TEST_F(DeviceConfig, StandAloneRunWithoutConfigurationSaysSo) {
  const std::filesystem::path err = dir / "stderr.txt";
  const std::string command = std::string("env HOME='") + dir.string() + "' XDG_DATA_HOME='" +
                              (dir / "data").string() + "' '" + BRIMLET_LOCAL_WORKER_PROGRAM +
                              "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  // The exit code below has a meaning only if the program ended by itself and not by a signal, so
  // this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read(err), "디바이스 설정 없음: " + (dir / "Brimlet" / "device.json").string() +
                           " — exe 에서 로그인 먼저\n");
}

// With a configuration it runs the loop until the service rejects the key.
TEST_F(DeviceConfig, StandAloneRunUsesTheSavedConfiguration) {
  testkit::FakeService service;
  service.set_key("dk-saved-55");
  // The key is the right one, but the first claim is answered with 401 all the same. This ends the
  // program's loop; without it std::system would not return.
  service.answer_once("/v1/agent/claim", 401, R"({"detail": "revoked"})");
  service.start();
  save_config(service.base_url() + "/", "dk-saved-55");
  const std::filesystem::path out = dir / "stdout.txt";
  const std::string command = std::string("env HOME='") + dir.string() + "' XDG_DATA_HOME='" +
                              (dir / "data").string() + "' '" + BRIMLET_LOCAL_WORKER_PROGRAM +
                              "' >'" + out.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(out), "[local] worker started -> " + service.base_url() + " (" + device_name() +
                           ")\n[local] device key rejected (401) — worker stopped\n");
  const auto claims = service.requests_to("/v1/agent/claim");
  // A single claim shows that the 401 was not tried again.
  ASSERT_EQ(claims.size(), 1u);
  // The header carries the key in clear, so the separate process could unprotect what this one had
  // saved.
  EXPECT_EQ(claims[0].header("Authorization"), "Bearer dk-saved-55");
}

TEST(LocalWorkerDevice, NameIsTheComputersName) {
  EXPECT_EQ(device_name(), "데스크톱: " + platform::computer_name());
  // Without this the comparison above would also hold for an empty name, with only the prefix
  // left.
  EXPECT_FALSE(platform::computer_name().empty());
}

}  // namespace
}  // namespace brimlet::desktop::engine::local_worker
