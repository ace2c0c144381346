/*
 * Exercises create_for_run, create_collect_broken and create_due_reports against a real PostgreSQL
 * database. Small helpers insert users, channels, items and reports by plain SQL, the function
 * under test runs on top of them, and the resulting notification and report rows are read back and
 * compared. The tables, the pooled connections and their session time zone are shared by the
 * tests, so private_database and then reset_tables must run before the first statement of a test.
 * Day limits are tested by rewriting created_at or last_sent_at instead of waiting. Cases built
 * from the current clock are run a second time when a day or hour boundary passes under them.
 */
#include "agent/notify/create.hpp"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "base/text.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::notify {
namespace {

using namespace std::chrono_literals;
using store::db::Param;
using ::testing::HasSubstr;
namespace db = store::db;

constexpr std::string_view BASE_URL = "https://brimlet.example";

// Equal as JSON values whatever the order of members: jsonb keeps its own order.
void expect_same_json(const Json& actual, const Json& expected) {
  // Parsing the dumped text into nlohmann::json, which sorts object members by key, removes the
  // order of members from the comparison. The order of array elements still counts, so channels
  // and items must come in the expected sequence.
  EXPECT_EQ(nlohmann::json::parse(actual.dump()), nlohmann::json::parse(expected.dump()))
      << actual.dump();
}

// Each call is a transaction of its own, so rows inserted by a helper are committed before the
// code under test looks for them on whatever connection it gets. The list is copied into a vector
// so that the lambda has a container to hand to exec.
db::Result sql(std::string_view statement, std::initializer_list<Param> params = {}) {
  std::vector<Param> values(params);
  return db::transaction([&](db::Connection& c) { return c.exec(statement, values); });
}

// Every user gets the same e-mail address, and one test adds two users, so tell members apart by
// the returned id. A nullopt name is stored as SQL NULL.
std::int64_t add_user(std::optional<std::string> display_name = "홍길동") {
  return sql("INSERT INTO brimlet_user (email, display_name) VALUES ('m@example.com', $1) "
             "RETURNING id",
             {display_name})
      .integer(0, 0);
}

std::int64_t add_channel(std::int64_t owner, std::string_view name, bool notify_new = true) {
  return sql("INSERT INTO brimlet_channel (owner_user_id, name, site_url, notify_new) "
             "VALUES ($1, $2, 'https://site.example/', $3) RETURNING id",
             {owner, name, notify_new})
      .integer(0, 0);
}

// An item stored `age` ago.
void add_item(std::int64_t channel, std::optional<std::string> title, std::chrono::minutes age,
              std::optional<std::string> url = "https://site.example/a") {
  // The counter is static and outlives reset_tables, so no two items of one process share an
  // item_key, whichever channel they go to.
  static int key = 0;
  const std::int64_t run =
      sql("INSERT INTO brimlet_collection_run (channel_id, status) VALUES ($1, 2) RETURNING id",
          {channel})
          .integer(0, 0);
  // The age is subtracted from the database's own now(), so it is exact by the clock that stamps
  // the row. It is passed in whole minutes: 25h arrives as 1500.
  sql("INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title, source_url, "
      "created_at) VALUES ($1, $2, $3, $4, $5, now() - make_interval(mins => $6))",
      {channel, run, fmt::format("k{}", ++key), title, url,
       static_cast<std::int64_t>(age.count())});
}

// The default send_hour of 0 has been reached at any hour of the Korean day, so such a report is
// due as soon as it is added. channel_ids is JSON text: "null" is stored as the JSON value null,
// not as SQL NULL.
std::int64_t add_report(std::int64_t user, std::string_view name, std::string_view channel_ids,
                        int send_hour = 0, std::optional<std::string> ai_prompt = std::nullopt) {
  return sql("INSERT INTO brimlet_report (user_id, name, channel_ids, ai_prompt, send_hour) "
             "VALUES ($1, $2, $3::jsonb, $4, $5) RETURNING id",
             {user, name, channel_ids, ai_prompt, send_hour})
      .integer(0, 0);
}

std::int64_t count(std::string_view statement, std::initializer_list<Param> params = {}) {
  return sql(statement, params).integer(0, 0);
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
  }
  // As a member it is set before SetUp runs. The value ends in a slash while the expected links
  // are built as BASE_URL plus "/r/", so a doubled slash in a view link would fail the report
  // tests.
  testkit::ScopedEnv server_{"BRIMLET_SERVER_URL", std::string(BASE_URL) + "/"};
};

// ---- new items --------------------------------------------------------------------------------

TEST_F(CreateTest, NewItemsOncePerChannelPerDay) {
  const std::int64_t owner = add_user();
  const std::int64_t channel = add_channel(owner, "뉴스");
  const std::optional<std::int64_t> first = create_for_run(channel, 3, 10);
  ASSERT_TRUE(first);
  const db::Result row =
      sql("SELECT user_id, channel_id, kind, status, payload::text, view_token IS NULL "
          "FROM brimlet_notification WHERE id = $1",
          {*first});
  EXPECT_EQ(row.integer(0, 0), owner);
  EXPECT_EQ(row.integer(0, 1), channel);
  EXPECT_EQ(row.integer(0, 2), KIND_NEW_ITEMS);
  EXPECT_EQ(row.integer(0, 3), 0);
  expect_same_json(Json::parse(row.text(0, 4)),
                   Json::parse(R"({"channel_name": "뉴스", "new": 3, "total": 10})"));
  EXPECT_TRUE(row.boolean(0, 5));

  // The counts differ from the first call's, which shows that the limit goes by channel and day
  // and not by equal content.
  EXPECT_EQ(create_for_run(channel, 5, 5), std::nullopt) << "a second one on the same day";
  // The first one now belongs to yesterday, as the session reckons days.
  sql("UPDATE brimlet_notification SET created_at = date_trunc('day', now()) - interval '1 "
      "second'");
  EXPECT_TRUE(create_for_run(channel, 1, 1));
  // Two rows and not three: the refused call left nothing behind.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_notification"), 2);
}

// The day that limits new-item notices must begin at midnight in the database session's time zone.
// One earlier notice is placed around the midnights of Seoul and UTC, and each placement is tried
// with the session in either zone.
TEST_F(CreateTest, NewItemsDayIsTheDatabasesDay) {
  using namespace std::chrono;
  const std::int64_t owner = add_user();
  const std::int64_t channel = add_channel(owner, "뉴스");
  const char* zones[] = {"Asia/Seoul", "UTC"};
  for (int attempt = 0;; ++attempt) {
    // Microseconds are the resolution of timestamptz, so the instants written below are stored
    // without rounding.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const sys_time<microseconds> utc_midnight = floor<days>(now);
    const date::zoned_time<microseconds> seoul("Asia/Seoul", now);
    const sys_time<microseconds> seoul_midnight =
        date::zoned_time<microseconds>("Asia/Seoul",
                                       date::floor<date::days>(seoul.get_local_time()))
            .get_sys_time();
    // Seoul is nine hours ahead, so the two midnights are 9 or 15 hours apart and first + 30min
    // lies between them. At 03:00 UTC on the 5th, Seoul's day began at 15:00 UTC on the 4th and
    // UTC's at 00:00 on the 5th: a notice of 15:30 on the 4th is today's in Seoul but yesterday's
    // in UTC. The pair holds references to the two named values, so these must not become
    // temporaries.
    const auto [first, last] = std::minmax(utc_midnight, seoul_midnight);
    // An earlier notice between the two midnights is yesterday's only where the day began last.
    struct Case {
      std::string name;
      sys_time<microseconds> earlier;
      bool new_in_seoul, new_in_utc;
    };
    const Case cases[] = {
        {"today in both", last, false, false},
        {"between the midnights", first + 30min, seoul_midnight == last, utc_midnight == last},
        {"yesterday in both", first - 1s, true, true},
    };
    // Mismatches are collected rather than reported at once, because a first attempt that ran
    // across a midnight is thrown away along with its failures.
    std::vector<std::string> failures;
    for (const char* zone : zones) {
      testkit::set_database_time_zone(zone);
      ASSERT_EQ(sql("SELECT current_setting('TimeZone')").text(0, 0), zone);
      for (const Case& c : cases) {
        sql("DELETE FROM brimlet_notification");
        ASSERT_TRUE(create_for_run(channel, 1, 1));
        // The "+00" suffix fixes the instant in UTC. Without it the text would be read in the
        // session's zone, which is the very thing being varied.
        sql("UPDATE brimlet_notification SET created_at = $1::timestamptz",
            {fmt::format("{}+00", date::format("%F %T", c.earlier))});
        const bool made = create_for_run(channel, 2, 2).has_value();
        const bool expected = std::string_view(zone) == "UTC" ? c.new_in_utc : c.new_in_seoul;
        if (made != expected) failures.push_back(fmt::format("{} in {}", c.name, zone));
      }
    }
    // A midnight passed during the cases: they no longer hold, so again.
    const auto later = time_point_cast<microseconds>(system_clock::now());
    // Both calendars have to be unchanged, since either midnight alone would move an expectation.
    // Only the first attempt may be repeated; the second is judged as it stands, so the loop ends.
    const bool same_days =
        floor<days>(later) == floor<days>(now) &&
        date::floor<date::days>(
            date::zoned_time<microseconds>("Asia/Seoul", later).get_local_time()) ==
            date::floor<date::days>(seoul.get_local_time());
    if (!same_days && attempt == 0) continue;
    EXPECT_THAT(failures, ::testing::IsEmpty());
    break;
  }
  // The zone set in the loop would otherwise carry over to later tests that use the same database.
  testkit::set_database_time_zone("Etc/UTC");
}

// Four separate reasons to create nothing: the channel has notify_new off, the channel id is
// unknown, the count of new items is zero, and the count is negative. The last two use the channel
// that does want notices, so only the count can be what stops them.
TEST_F(CreateTest, NoNewItemsNotificationWhenNotWanted) {
  const std::int64_t owner = add_user();
  const std::int64_t quiet = add_channel(owner, "조용", false);
  const std::int64_t loud = add_channel(owner, "시끄러움");
  EXPECT_EQ(create_for_run(quiet, 3, 3), std::nullopt);
  EXPECT_EQ(create_for_run(loud + 100, 3, 3), std::nullopt) << "a channel that does not exist";
  EXPECT_EQ(create_for_run(loud, 0, 3), std::nullopt);
  EXPECT_EQ(create_for_run(loud, -2, 3), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_notification"), 0);
}

TEST_F(CreateTest, NoNewItemsMeansNoDatabaseUse) {
  const std::int64_t channel = add_channel(add_user(), "뉴스");
  // With the channel table locked, any read of it would wait.
  auto locker = db::Connection::open(testkit::private_database_libpq());
  // ACCESS EXCLUSIVE conflicts even with the lock of a plain SELECT and lasts until this
  // transaction ends. It is taken on a separate connection, after the channel was inserted, so a
  // call that touched the table would still be waiting when the ten seconds run out.
  db::Transaction hold(*locker);
  locker->exec("LOCK TABLE brimlet_channel IN ACCESS EXCLUSIVE MODE");
  auto call = std::async(std::launch::async, [&] { return create_for_run(channel, 0, 7); });
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::nullopt);
}

// ---- broken channels ------------------------------------------------------------------------

TEST_F(CreateTest, BrokenChannelOncePerSevenDaysWhateverNotifyNewSays) {
  const std::int64_t owner = add_user();
  const std::int64_t channel = add_channel(owner, "쇼핑", false);
  const std::optional<std::int64_t> first = create_collect_broken(channel, "RuntimeError: boom");
  ASSERT_TRUE(first);
  const db::Result row =
      sql("SELECT user_id, channel_id, kind, payload::text FROM brimlet_notification WHERE id = $1",
          {*first});
  EXPECT_EQ(row.integer(0, 0), owner);
  EXPECT_EQ(row.integer(0, 1), channel);
  EXPECT_EQ(row.integer(0, 2), KIND_BROKEN);
  expect_same_json(Json::parse(row.text(0, 3)), Json({{"kind", "broken"},
                                                      {"channel_name", "쇼핑"},
                                                      {"channel_id", channel},
                                                      {"error", "RuntimeError: boom"}}));

  // The limit is a rolling seven days, not a calendar one: 6 days 23 hours still refuses and 7
  // days 1 minute creates. The creating case comes last, so the refusals are all measured against
  // the single first notice.
  const std::vector<std::pair<std::string, bool>> ages = {{"0 seconds", false},
                                                          {"3 days", false},
                                                          {"6 days 23 hours", false},
                                                          {"7 days 1 minute", true}};
  for (const auto& [age, creates] : ages) {
    sql("UPDATE brimlet_notification SET created_at = now() - $1::interval", {age});
    EXPECT_EQ(create_collect_broken(channel, "again").has_value(), creates) << age;
  }
  EXPECT_EQ(create_collect_broken(channel + 100, "x"), std::nullopt) << "no such channel";
}

TEST_F(CreateTest, BrokenChannelErrorTextIsCutAndMadeStorable) {
  std::string long_error;
  for (int i = 0; i < 1000; ++i)
    long_error += "오";
  // The cut counts characters, not bytes: each syllable takes three bytes in UTF-8, so 300 of the
  // 1000 are 900 bytes. The third case passes its length of 23 because a plain literal would end
  // at the NUL. The invalid byte and the NUL each become U+FFFD, as PostgreSQL text can hold
  // neither.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {long_error, long_error.substr(0, 300 * 3)},
      {std::nullopt, ""},
      {std::string("bad \xff bytes and a \0 NUL", 23),
       "bad \xEF\xBF\xBD bytes and a \xEF\xBF\xBD NUL"},
  };
  for (const auto& [error, stored] : cases) {
    // Each case starts with a new channel, so the seven-day limit of the previous case cannot
    // refuse it.
    testkit::reset_tables();
    const std::int64_t channel = add_channel(add_user(), "c");
    const auto id = create_collect_broken(channel, error);
    ASSERT_TRUE(id);
    EXPECT_EQ(
        sql("SELECT payload->>'error' FROM brimlet_notification WHERE id = $1", {*id}).text(0, 0),
        stored);
  }
}

// ---- morning reports ------------------------------------------------------------------------

struct SummarizerCall {
  std::int64_t user_id;
  std::string report_name;
  Json channels;
  std::optional<std::string> ai_prompt;
};

// Expects exactly one report notification for the user. Otherwise it records a failure and returns
// a null value, which callers can catch with is_object. It also checks that the token in the
// payload equals the view_token column.
Json report_payload(std::int64_t report_user) {
  const db::Result r = sql(
      "SELECT payload::text, view_token FROM brimlet_notification WHERE user_id = $1 AND kind = 1",
      {report_user});
  EXPECT_EQ(r.rows(), 1);
  if (r.rows() != 1) return nullptr;
  Json payload = Json::parse(r.text(0, 0));
  EXPECT_EQ(payload["view_token"], r.text(0, 1));
  return payload;
}

TEST_F(CreateTest, ReportPayloadAndText) {
  const std::int64_t member = add_user("홍길동");
  const std::int64_t other = add_user("남");
  const std::int64_t news = add_channel(member, "IT 뉴스");
  const std::int64_t quiet = add_channel(member, "조용한 채널");
  const std::int64_t foreign = add_channel(other, "남의 채널");
  add_item(foreign, "남의 글", 10min);
  // 12 items of the last day (one without a title), one older.
  add_item(news, std::nullopt, 1min);
  // The ages grow with the number, so title 01 is the newest titled item. The untitled item and
  // these eleven make new24 12, while the one of 25 hours is left out. The payload lists at most
  // ten titled items, which drops number 11. Number 2 has no URL and must appear with a null one.
  for (int i = 1; i <= 11; ++i) {
    add_item(news, fmt::format("제목 {:02} 이 제목은 서른 글자를 넘어가도록 길게 씁니다", i),
             std::chrono::minutes(10 * i),
             i == 2 ? std::nullopt
                    : std::optional<std::string>("https://site.example/" + std::to_string(i)));
  }
  add_item(news, "하루 지난 글", 25h);
  // The last two ids, another member's channel and one that does not exist, must disappear from
  // the payload without an error and without spoiling the rest of the report.
  const std::int64_t report = add_report(
      member, "아침 IT", fmt::format("[{}, {}, {}, 99999]", news, quiet, foreign), 0, "짧게");
  sql("UPDATE brimlet_report SET created_at = '2026-03-01 15:30:00+00' WHERE id = $1", {report});

  std::vector<SummarizerCall> calls;
  const int created = create_due_reports(
      [&](std::int64_t user, const std::string& name, const Json& channels,
          const std::optional<std::string>& prompt) -> std::optional<std::string> {
        calls.push_back({user, name, channels, prompt});
        return "오늘은 IT 소식이 많았어요";
      });
  EXPECT_EQ(created, 1);

  const Json payload = report_payload(member);
  ASSERT_TRUE(payload.is_object());
  const std::string token = payload["view_token"];
  EXPECT_EQ(token.size(), 43u);
  Json items = Json::array();
  for (int i = 1; i <= 10; ++i) {
    items.push_back(
        {{"title", fmt::format("제목 {:02} 이 제목은 서른 글자를 넘어가도록 길게 씁니다", i)},
         {"url", i == 2 ? Json(nullptr) : Json("https://site.example/" + std::to_string(i))}});
  }
  const Json channels =
      Json::array({{{"name", "IT 뉴스"}, {"new24", 12}, {"items", items}},
                   {{"name", "조용한 채널"}, {"new24", 0}, {"items", Json::array()}}});
  const std::string view_url = std::string(BASE_URL) + "/r/" + token;
  // The text names only the three newest titles, each cut to 30 characters: the titles are 31
  // long, so just the final syllable is lost. The payload's items keep the whole title, and a
  // channel without new items gets its count alone.
  const std::string text =
      "[Brimlet] 아침 보고서 — 아침 IT\n"
      "요약: 오늘은 IT 소식이 많았어요\n"
      "· IT 뉴스: 새 글 12건 — 제목 01 이 제목은 서른 글자를 넘어가도록 길게 씁니 / "
      "제목 02 이 제목은 서른 글자를 넘어가도록 길게 씁니 / 제목 03 이 제목은 서른 글자를 "
      "넘어가도록 길게 씁니\n"
      "· 조용한 채널: 새 글 0건\n"
      "보고서 보기: " +
      view_url;
  const Json expected = {{"kind", "report"},
                         {"report_name", "아침 IT"},
                         {"total_new", 12},
                         {"view_url", view_url},
                         {"view_token", token},
                         {"member_name", "홍길동"},
                         {"requested_date", "2026-03-02"},
                         {"channels", channels},
                         {"summary", "오늘은 IT 소식이 많았어요"},
                         {"report_text", text}};
  expect_same_json(payload, expected);

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user_id, member);
  EXPECT_EQ(calls[0].report_name, "아침 IT");
  EXPECT_EQ(calls[0].channels, channels) << "in the order of the payload";
  EXPECT_EQ(calls[0].ai_prompt, "짧게");
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_report WHERE last_sent_at IS NOT NULL"), 1);
  // The first call set last_sent_at, and that mark alone keeps the report from being due again.
  EXPECT_EQ(create_due_reports(), 0) << "produced once per Korean day";
}

TEST_F(CreateTest, ReportSummaryCases) {
  struct Case {
    std::string name;
    bool with_items;
    std::function<std::optional<std::string>()> summarizer;  // empty: none given
    bool called;
    Json summary;
    std::string log;
  };
  // An absent or failed summary is stored as null and an empty one as an empty string, yet in
  // neither case does the text get a summary line. A throwing summarizer costs only the summary:
  // the report is still created and the error goes to the log.
  const std::vector<Case> cases = {
      {"summarizer fails", true,
       []() -> std::optional<std::string> { throw RuntimeError("AI down"); }, true, nullptr,
       "[notify] report summarizer error: RuntimeError: AI down\n"},
      {"empty summary", true, [] { return std::optional<std::string>(""); }, true, "", ""},
      {"no summary", true, [] { return std::optional<std::string>(); }, true, nullptr, ""},
      {"no summarizer", true, nullptr, false, nullptr, ""},
      {"nothing new: not called", false, [] { return std::optional<std::string>("x"); }, false,
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::reset_tables();
    const std::int64_t member = add_user();
    const std::int64_t channel = add_channel(member, "채널 A");
    if (c.with_items) add_item(channel, std::nullopt, 5min);
    add_report(member, "보고서", fmt::format("[{}]", channel));
    bool called = false;
    Summarizer summarizer;
    // An empty function in the case leaves the Summarizer empty too, which stands for no
    // summarizer. Wrapping it regardless would make the tick call an empty function.
    if (c.summarizer) {
      summarizer = [&](std::int64_t, const std::string&, const Json&,
                       const std::optional<std::string>&) {
        called = true;
        return c.summarizer();
      };
    }
    ::testing::internal::CaptureStdout();
    const int created = create_due_reports(summarizer);
    // The whole output is compared, so the cases with an empty log also require that the tick
    // prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(called, c.called);
    const Json payload = report_payload(member);
    EXPECT_EQ(payload["summary"], c.summary);
    const std::string text = payload["report_text"];
    EXPECT_THAT(text, ::testing::Not(HasSubstr("요약: ")));
    // A channel with new items but none titled: the line has nothing after the count.
    EXPECT_THAT(text,
                HasSubstr(c.with_items ? "\n· 채널 A: 새 글 1건\n" : "\n· 채널 A: 새 글 0건\n"));
  }
}

// An empty list and a JSON null count as having no channels: the report is marked as sent but gets
// no notification. A list whose ids are all skipped still produces one, hence 2 notifications from
// 4 reports.
TEST_F(CreateTest, ReportsWithoutChannelsAreMarkedButProduceNothing) {
  const std::int64_t member = add_user();
  const std::int64_t channel = add_channel(member, "c");
  add_report(member, "빈 목록", "[]");
  add_report(member, "없음", "null");
  const std::int64_t skipped_all = add_report(member, "남의 것만", "[424242]");
  add_report(member, "있음", fmt::format("[{}]", channel));
  EXPECT_EQ(create_due_reports(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_report WHERE last_sent_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_notification"), 2);
  // All its channels skipped: head and view lines only, total 0.
  const std::string text = sql("SELECT payload->>'report_text' FROM brimlet_notification n WHERE "
                               "payload->>'report_name' = "
                               "'남의 것만'")
                               .text(0, 0);
  // MatchesRegex must match the entire text, so a channel or summary line between the two expected
  // ones would fail it.
  EXPECT_THAT(text, ::testing::MatchesRegex("\\[Brimlet\\] 아침 보고서 — 남의 것만\n보고서 보기: "
                                            "https://brimlet\\.example/r/[A-Za-z0-9_-]{43}"));
  (void)skipped_all;
}

// The send hour is 0, so the enabled flag alone holds this report back, and it must stay unmarked.
// An hour not yet reached is tried in DueByKoreaTime.
TEST_F(CreateTest, DisabledAndNotYetDueReportsWait) {
  const std::int64_t member = add_user();
  const std::int64_t channel = add_channel(member, "c");
  const std::int64_t disabled = add_report(member, "꺼짐", fmt::format("[{}]", channel));
  sql("UPDATE brimlet_report SET enabled = false WHERE id = $1", {disabled});
  EXPECT_EQ(create_due_reports(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_report WHERE last_sent_at IS NOT NULL"), 0);
}

TEST_F(CreateTest, ANonIntegerChannelIdRollsTheWholeTickBack) {
  const std::int64_t member = add_user();
  const std::int64_t channel = add_channel(member, "c");
  add_item(channel, "t", 1min);
  add_report(member, "좋음", fmt::format("[{}]", channel));
  add_report(member, "나쁨", R"(["12x"])");
  // One tick is one transaction: the unreadable id in the second report also undoes the
  // notification and the mark of the first, which is therefore still due in the next tick.
  EXPECT_THROW(create_due_reports(), ValueError);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_notification"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_report WHERE last_sent_at IS NOT NULL"), 0);
  // Texts that hold a whole number and fractions are read as channel ids.
  sql(fmt::format(R"(UPDATE brimlet_report SET channel_ids = '["{}", {}.7]' WHERE name = '나쁨')",
                  channel, channel));
  EXPECT_EQ(create_due_reports(), 2);
  const Json payload = Json::parse(
      sql("SELECT payload::text FROM brimlet_notification WHERE payload->>'report_name' = "
          "'나쁨'")
          .text(0, 0));
  // For channel 5 the list is ["5", 5.7], and both entries are read as 5 because the fraction is
  // dropped. Repeated ids are kept, so the channel appears twice and its one item counts as two.
  EXPECT_EQ(payload["channels"].size(), 2u);
  EXPECT_EQ(payload["total_new"], 2);
}

TEST_F(CreateTest, LineBreaksInNamesStayOutOfTheReportsLines) {
  const std::int64_t member = add_user("이름\n둘째 줄");
  const std::int64_t channel = add_channel(member, "채널\r\n[worker] 가짜");
  add_item(channel, "제목\n줄바꿈", 1min);
  add_report(member, "보고서\n이름", fmt::format("[{}]", channel));
  EXPECT_EQ(create_due_reports(), 1);
  const Json payload = report_payload(member);
  const std::string text = payload["report_text"];
  // The text is made of lines, so a break within a name could pass for a line of its own. Each run
  // of breaks becomes one space, "\r\n" included, while the payload fields checked below keep the
  // names as they were stored.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "[Brimlet] 아침 보고서 — 보고서 이름\n· 채널 [worker] 가짜: 새 글 1건 — "
                        "제목 줄바꿈\n보고서 보기: "));
  EXPECT_EQ(payload["report_name"], "보고서\n이름");
  EXPECT_EQ(payload["channels"][0]["name"], "채널\r\n[worker] 가짜");
  EXPECT_EQ(payload["channels"][0]["items"][0]["title"], "제목\n줄바꿈");
  EXPECT_EQ(payload["member_name"], "이름\n둘째 줄");
}

TEST_F(CreateTest, AtMostTwentyPerTickAndNoneTwiceAcrossConcurrentTicks) {
  const std::int64_t member = add_user();
  const std::int64_t channel = add_channel(member, "c");
  add_item(channel, "t", 1min);
  for (int i = 0; i < 45; ++i)
    add_report(member, fmt::format("r{}", i), fmt::format("[{}]", channel));
  // Slow summaries keep each tick's rows locked while the other tick runs.
  const Summarizer slow = [](std::int64_t, const std::string&, const Json&,
                             const std::optional<std::string>&) -> std::optional<std::string> {
    std::this_thread::sleep_for(20ms);
    return "s";
  };
  // Each tick sleeps 20 ms per report, at least 400 ms for twenty, so the two overlap. The second
  // must step over the locked rows and take the next twenty rather than wait or return fewer. That
  // leaves 5 of the 45, and the distinct names and tokens show that none was produced twice.
  auto a = std::async(std::launch::async, [&] { return create_due_reports(slow); });
  auto b = std::async(std::launch::async, [&] { return create_due_reports(slow); });
  const int first = a.get(), second = b.get();
  EXPECT_EQ(first, 20);
  EXPECT_EQ(second, 20);
  EXPECT_EQ(create_due_reports(slow), 5);
  EXPECT_EQ(create_due_reports(slow), 0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_notification"), 45);
  EXPECT_EQ(count("SELECT count(DISTINCT payload->>'report_name') FROM brimlet_notification"), 45);
  EXPECT_EQ(count("SELECT count(DISTINCT view_token) FROM brimlet_notification"), 45);
}

// ---- Korea time, whatever the zones of the server and of the session --------------------------

class KoreanDayTest : public ::testing::TestWithParam<std::string> {};

struct KoreaNow {
  int hour;
  std::chrono::sys_time<std::chrono::microseconds> midnight;  // start of today in Korea
  std::chrono::sys_time<std::chrono::microseconds> now;
};

// Takes the Korean wall time, cuts it to the day and converts that midnight back to an instant. At
// 15:30 UTC on 1 March it is 00:30 on 2 March in Korea, so hour is 0 and midnight is 15:00 UTC on
// 1 March.
KoreaNow korea_now() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const date::zoned_time<std::chrono::microseconds> seoul("Asia/Seoul", now);
  const auto local = seoul.get_local_time();
  const auto day = date::floor<date::days>(local);
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
  const date::zoned_time<std::chrono::microseconds> midnight("Asia/Seoul", day);
  return {static_cast<int>(hour), midnight.get_sys_time(), now};
}

// Gives nullopt for SQL NULL and otherwise a text pinned to UTC, whatever the session's zone. %T
// prints the microseconds as well, so an instant 1us before midnight stays on its side.
std::optional<std::string> instant(
    std::optional<std::chrono::sys_time<std::chrono::microseconds>> t) {
  if (!t) return std::nullopt;
  return fmt::format("{}+00", date::format("%F %T", *t));
}

TEST_P(KoreanDayTest, DueByKoreaTime) {
  // TZ has to be set before the fresh process is started, so that its C library sees the zone from
  // the beginning.
  const testkit::ScopedEnv process_zone("TZ", GetParam());
  // A fresh process, whose C library starts in this zone and whose one pooled database
  // connection is set to it below.
  if (!testkit::in_private_resolver({{"127.0.0.1", "localhost"}})) return;
  testkit::private_database();
  testkit::reset_tables();
  {
    // The inner scope gives the connection back before the next statement needs it. The zone
    // belongs to the session and stays with the pooled connection, which the assertion after the
    // scope confirms.
    auto only_connection = db::engine().acquire();
    only_connection->exec(fmt::format("SET TIME ZONE '{}'", GetParam()));
  }
  ASSERT_EQ(sql("SELECT current_setting('TimeZone')").text(0, 0), GetParam());

  using namespace std::chrono;
  for (int attempt = 0;; ++attempt) {
    const KoreaNow k = korea_now();
    struct Case {
      std::string name;
      int send_hour;
      std::optional<sys_time<microseconds>> last_sent;
      bool due;
    };
    // A report is due when its Korean hour has come, the current hour included, and it was not
    // sent since Korean midnight, midnight itself counting as today. Half the time elapsed since
    // midnight is never later than now, even just after midnight. Empty channel lists are enough,
    // because such reports are still marked.
    std::vector<Case> cases = {
        {"never sent, hour reached", k.hour, std::nullopt, true},
        {"sent just before Korean midnight", 0, k.midnight - 1us, true},
        {"sent yesterday morning in Korea", 0, k.midnight - 16h, true},
        {"sent at Korean midnight", 0, k.midnight, false},
        {"sent earlier today in Korea", 0, k.midnight + (k.now - k.midnight) / 2, false},
    };
    // At 23 the next hour would be 24, which is no hour of the day, so the case is left out then.
    if (k.hour < 23) cases.push_back({"hour not reached", k.hour + 1, std::nullopt, false});
    testkit::reset_tables();
    const std::int64_t member = add_user();
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) {
      ids.push_back(add_report(member, c.name, "[]", c.send_hour));
      sql("UPDATE brimlet_report SET last_sent_at = $2::timestamptz WHERE id = $1",
          {ids.back(), instant(c.last_sent)});
    }
    create_due_reports();
    // The Korean hour moved on during the tick: the cases no longer hold, so again.
    if (korea_now().hour != k.hour && attempt == 0) continue;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // A report was due if the tick changed last_sent_at. IS DISTINCT FROM compares NULL like a
      // value, so a never-sent report that stays NULL reads as unmarked instead of giving NULL.
      const bool marked = sql("SELECT last_sent_at IS DISTINCT FROM $2::timestamptz "
                              "FROM brimlet_report WHERE id = $1",
                              {ids[i], instant(cases[i].last_sent)})
                              .boolean(0, 0);
      EXPECT_EQ(marked, cases[i].due) << cases[i].name << " at Korean hour " << k.hour;
    }
    break;
  }

  // The day on which the member asked, in Korea: 00:30 on 2 March there.
  testkit::reset_tables();
  const std::int64_t member = add_user();
  const std::int64_t channel = add_channel(member, "c");
  const std::int64_t report = add_report(member, "r", fmt::format("[{}]", channel));
  // The same instant is still 1 March in both tested zones, 15:30 in UTC and 07:30 in Los Angeles,
  // so only a conversion to Korean time yields 2 March.
  sql("UPDATE brimlet_report SET created_at = '2026-03-01 15:30:00+00' WHERE id = $1", {report});
  ASSERT_EQ(create_due_reports(), 1);
  EXPECT_EQ(report_payload(member)["requested_date"], "2026-03-02");
}

INSTANTIATE_TEST_SUITE_P(Zones, KoreanDayTest, ::testing::Values("UTC", "America/Los_Angeles"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // zone's slash cannot be used. A third zone needs a name of its own
                           // here, as every value but UTC maps to the same one and names must be
                           // unique.
                           return info.param == "UTC" ? std::string("UTC")
                                                      : std::string("LosAngeles");
                         });

}  // namespace
}  // namespace brimlet::notify
