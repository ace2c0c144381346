/*
 * Drives the delivery code against a PostgreSQL test database, with a loopback SMTP peer and an
 * HTTP fixture answering in place of AlimTalk. A test inserts members and notifications, calls
 * send_pending or _claim_pending, then compares the stored rows with what the peers received and
 * what was printed. The fixture leaves both network channels switched off, so a notification goes
 * to the console unless the test turns one on. Settings travel through environment variables,
 * which are shared by the whole process and therefore put back when a scope ends.
 */
#include "agent/notify/deliver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "base/base64.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/smtp_peer.hpp"

namespace brimlet::notify {
namespace {

using store::db::Param;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ScopedEnv;
namespace db = store::db;

constexpr std::string_view MEMBER = "member@example.com";
// Shared by the peer's expected login and by smtp_on, and searched for afterwards in logs and
// stored errors.
constexpr std::string_view SMTP_PASSWORD = "s3cret-pass";
constexpr std::string_view ALIMTALK_KEY = "alimtalk-key-1234";
// Appears in a report's view_token, view_url and report_text, so one search of the log shows
// whether any of the three reached it.
const std::string TOKEN = "Ab-_0123456789abcdefghijklmnopqrstuvwxyzABC";

// Runs one statement in a transaction of its own. The rows are committed on return, which the code
// under test needs, since it reads them through a connection it acquires itself.
db::Result sql(std::string_view statement, std::initializer_list<Param> params = {}) {
  std::vector<Param> values(params);
  return db::transaction([&](db::Connection& c) { return c.exec(statement, values); });
}

std::int64_t add_user(std::optional<std::string> email, std::optional<std::string> phone) {
  return sql("INSERT INTO brimlet_user (email, phone, display_name) VALUES ($1, $2, '홍길동') "
             "RETURNING id",
             {email, phone})
      .integer(0, 0);
}

// A pending notification whose payload is the JSON text given (null: none), created
// `minutes_ago` minutes ago.
std::int64_t add_notification(std::int64_t user, std::optional<std::string> payload,
                              int minutes_ago = 0) {
  // A nullopt payload is stored as SQL NULL, not as the JSON value null. The age is subtracted
  // from the database's clock, so a larger minutes_ago means an older row, claimed earlier.
  return sql("INSERT INTO brimlet_notification (user_id, kind, payload, created_at) "
             "VALUES ($1, 0, $2::jsonb, now() - make_interval(mins => $3)) RETURNING id",
             {user, payload, minutes_ago})
      .integer(0, 0);
}

// What delivery left in a row. The initial status of -1 matches none of the status constants, so
// an unfilled Outcome cannot pass for a real one.
struct Outcome {
  int status = -1;
  std::optional<std::string> provider, error;
  bool sent_at = false;
};

Outcome outcome(std::int64_t id) {
  const db::Result r = sql(
      "SELECT status, provider, error, sent_at IS NOT NULL FROM brimlet_notification WHERE id = $1",
      {id});
  // The optional reads keep NULL apart from an empty string: a NULL provider means that no outcome
  // was written after the claim.
  return {static_cast<int>(r.integer(0, 0)), r.opt_text(0, 1), r.opt_text(0, 2), r.boolean(0, 3)};
}

// Settings for one scope, put back in reverse order when it ends.
class Settings {
 public:
  // The order matters when one name is set twice, as BRIMLET_SMTP_PASS is by smtp_on and then by
  // the refused login case: undoing the older change first would leave the value in between
  // behind. A vector's own destructor promises no such order.
  ~Settings() {
    while (!env_.empty())
      env_.pop_back();
  }
  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  // Held by pointer, so that a ScopedEnv stays where it is while the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A full report. Without a member name the key stays, holding JSON null, which is enough to send
// the report by e-mail instead of AlimTalk.
std::string report_payload(bool with_member_name = true) {
  Json payload = {{"kind", "report"},
                  {"report_name", "IT 뉴스"},
                  {"total_new", 2},
                  {"view_url", "https://brimlet.example/r/" + TOKEN},
                  {"view_token", TOKEN},
                  {"member_name", with_member_name ? Json("홍길동") : Json(nullptr)},
                  {"requested_date", "2026-03-01"},
                  {"channels", Json::array()},
                  {"summary", nullptr},
                  {"report_text",
                   "[Brimlet] 아침 보고서 — IT 뉴스\n· 뉴스: 새 글 2건\n보고서 보기: "
                   "https://brimlet.example/r/" +
                       TOKEN}};
  return payload.dump();
}

const std::string NEW_ITEMS = R"({"channel_name": "뉴스", "new": 3, "total": 9})";
// New items, though with every member a report by AlimTalk would need.
const std::string NEW_ITEMS_LIKE_A_REPORT =
    R"({"channel_name": "뉴스", "new": 3, "member_name": "홍길동", "requested_date": "2026-03-01", )"
    R"("report_name": "r", "view_token": "t"})";
const std::string BROKEN =
    R"({"kind": "broken", "channel_name": "쇼핑", "channel_id": 4, "error": "e"})";
// The line printed when the payload gives nothing usable: a stock channel name and a count of 0.
const std::string CONSOLE_DEFAULTS =
    "[notify] (console) member@example.com: [Brimlet] '채널'에 새 글 0건이 수집되었습니다. "
    "brimlet.example\n";

// Both delivery peers on loopback; each test switches on the channels it wants.
class DeliverTest : public ::testing::Test {
 protected:
  // Runs before each test. The AlimTalk handler is registered before the server starts and reads
  // the status and answer members at request time, so a test can change the reply without
  // restarting the server.
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    alimtalk_.post("/api/v2/send/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = alimtalk_status_;
      res.set_content(alimtalk_answer_, "application/json");
    });
    alimtalk_.start();
    base_.set("BRIMLET_SERVER_URL", "https://brimlet.example");
    base_.set("BRIMLET_GUEST_EMAIL", "guest@brimlet.example");
    // Three seconds for a single network step, so that a stuck peer fails the test soon.
    base_.set("BRIMLET_NOTIFY_TIMEOUT", "3");
    // Cleared so that variables of the surrounding environment cannot switch on a channel or
    // redirect it. Without host and password _send_email returns false.
    for (const char* name :
         {"BRIMLET_SMTP_HOST", "BRIMLET_SMTP_PORT", "BRIMLET_SMTP_USER", "BRIMLET_SMTP_PASS",
          "BRIMLET_SMTP_FROM", "BRIMLET_ALIMTALK_KEY", "BRIMLET_ALIMTALK_TPL_REPORT",
          "BRIMLET_ALIMTALK_CALLBACK", "BRIMLET_ALIMTALK_URL"}) {
      base_.set(name, std::nullopt);
    }
    // The mailer verifies the peer's certificate against the system's roots and this file; without
    // it the TLS handshake with the test peer would fail.
    base_.set("BRIMLET_SMTP_CA_FILE", testkit::smtp_certificates().ca.string());
  }

  // The host is a name because the mailer also checks it against the certificate. User and
  // password must agree with the login given to smtp_ below.
  static void smtp_on(Settings& s, const testkit::SmtpPeer& peer) {
    s.set("BRIMLET_SMTP_HOST", "localhost");
    s.set("BRIMLET_SMTP_PORT", std::to_string(peer.port()));
    s.set("BRIMLET_SMTP_USER", "bob");
    s.set("BRIMLET_SMTP_PASS", std::string(SMTP_PASSWORD));
    s.set("BRIMLET_SMTP_FROM", "noreply@brimlet.example");
  }
  // Points the AlimTalk settings at the local fixture. Not static like smtp_on, as it needs the
  // fixture's own URL.
  void alimtalk_on(Settings& s) {
    s.set("BRIMLET_ALIMTALK_KEY", std::string(ALIMTALK_KEY));
    s.set("BRIMLET_ALIMTALK_TPL_REPORT", "TPL1");
    s.set("BRIMLET_ALIMTALK_CALLBACK", "0212345678");
    s.set("BRIMLET_ALIMTALK_URL", alimtalk_.url("/"));
  }

  // One delivery tick; gives back what it logged.
  static std::string tick(int& handled) {
    ::testing::internal::CaptureStdout();
    // The capture must end on the error path too: GoogleTest allows one stdout capture at a time,
    // and the next CaptureStdout would abort the run.
    try {
      handled = send_pending();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared before the peers, hence built before them and destroyed after them.
  testkit::DevLoopback loopback_;
  testkit::SmtpPeer smtp_{{.login = "bob:" + std::string(SMTP_PASSWORD)}};
  testkit::FixtureServer alimtalk_;
  // The reply of the AlimTalk handler; as set here it accepts one message.
  int alimtalk_status_ = 200;
  std::string alimtalk_answer_ = R"({"code": 200, "success": 1, "message": "OK"})";
  // Declared last, so the environment is put back before the peers are destroyed.
  Settings base_;
};

TEST_F(DeliverTest, EachNotificationGoesTheWayThatApplies) {
  // One notification with its surroundings and its expected outcome. The defaults describe a
  // member with phone and address and a delivery that ends as sent; a case names just what
  // differs, in the order of declaration, as designated initializers require.
  struct Case {
    std::string name;
    std::optional<std::string> payload;
    bool alimtalk = false, smtp = false;
    std::optional<std::string> phone = "010-1234-5678";
    std::optional<std::string> email = std::string(MEMBER);
    int alimtalk_status = 200;
    std::string alimtalk_answer = R"({"code": 200, "success": 1, "message": "OK"})";
    // Applied after the channel settings, so an entry here overrides them.
    std::vector<std::pair<std::string, std::optional<std::string>>> settings = {};
    // expected
    int status = 1;
    std::string provider;
    // Empty means that the error column must be NULL.
    std::string error = {};  // the start of the stored error
    bool mailed = false, requested = false;
    // Empty means that nothing at all may be logged.
    std::string log = {};  // the start of what was logged, or nothing
  };
  // The cases turn on one distinction: a channel that declines lets the next one try, while one
  // that throws ends the delivery. An AlimTalk answer with success 0 is followed by an e-mail and
  // status 1, but the answer [] throws, so the row gets status 2 and no mail leaves although SMTP
  // is on.
  const std::vector<Case> cases = {
      {.name = "report by AlimTalk",
       .payload = report_payload(),
       .alimtalk = true,
       .smtp = true,
       .provider = "alimtalk",
       .requested = true},
      {.name = "new items never by AlimTalk",
       .payload = NEW_ITEMS_LIKE_A_REPORT,
       .alimtalk = true,
       .smtp = true,
       .provider = "email",
       .mailed = true},
      {.name = "broken channel without e-mail: console",
       .payload = BROKEN,
       .alimtalk = true,
       .status = 3,
       .provider = "console",
       .log = "[notify] (console) member@example.com: [Brimlet] '쇼핑' 채널 수집이 계속 실패하고 "
              "있어요.\\n\\n대상 사이트의 구조가"},
      {.name = "report for a member without a phone",
       .payload = report_payload(),
       .alimtalk = true,
       .smtp = true,
       .phone = std::nullopt,
       .provider = "email",
       .mailed = true},
      {.name = "report whose member name is null",
       .payload = report_payload(false),
       .alimtalk = true,
       .smtp = true,
       .provider = "email",
       .mailed = true},
      {.name = "AlimTalk accepts none: e-mail",
       .payload = report_payload(),
       .alimtalk = true,
       .smtp = true,
       .alimtalk_answer = R"({"code": 200, "success": 0, "message": "no"})",
       .provider = "email",
       .mailed = true,
       .requested = true,
       .log = "[notify] alimtalk rejected: code=200 msg=no\n"},
      {.name = "AlimTalk HTTP error: e-mail",
       .payload = report_payload(),
       .alimtalk = true,
       .smtp = true,
       .alimtalk_status = 503,
       .provider = "email",
       .mailed = true,
       .requested = true,
       .log = "[notify] alimtalk http error: HTTPError: HTTP 503\n"},
      {.name = "AlimTalk answer not an object: error, nothing else tried",
       .payload = report_payload(),
       .alimtalk = true,
       .smtp = true,
       .alimtalk_answer = "[]",
       .status = 2,
       .provider = "error",
       .error = "ValueError: the AlimTalk answer is not a JSON object",
       .requested = true},
      {.name = "refused SMTP login: error, no console",
       .payload = NEW_ITEMS,
       .smtp = true,
       .settings = {{"BRIMLET_SMTP_PASS", "wrong-pass"}},
       .status = 2,
       .provider = "error",
       .error = "SMTPError: Login denied"},
      {.name = "guest, in other letter case: nothing sent",
       .payload = NEW_ITEMS,
       .alimtalk = true,
       .smtp = true,
       .email = "Guest@Brimlet.EXAMPLE",
       .provider = "console"},
      {.name = "null payload: defaults",
       .payload = std::nullopt,
       .status = 3,
       .provider = "console",
       .log = CONSOLE_DEFAULTS},
      {.name = "payload a list: defaults",
       .payload = "[1, 2]",
       .status = 3,
       .provider = "console",
       .log = CONSOLE_DEFAULTS},
      {.name = "payload a number: defaults",
       .payload = "7",
       .status = 3,
       .provider = "console",
       .log = CONSOLE_DEFAULTS},
      {.name = "members of the wrong type: defaults",
       .payload = R"({"channel_name": {"a": 1}, "new": "12", "kind": ["report"]})",
       .status = 3,
       .provider = "console",
       .log = CONSOLE_DEFAULTS},
      {.name = "report on the console, view token left out",
       .payload = report_payload(),
       .status = 3,
       .provider = "console",
       .log = "[notify] (console) member@example.com: [Brimlet] 아침 보고서 — IT 뉴스\\n· 뉴스: 새 "
              "글 2건\\n보고서 보기: https://brimlet.example/r/\n"},
      {.name = "member without an address",
       .payload = NEW_ITEMS,
       .smtp = true,
       .email = std::nullopt,
       .status = 2,
       .provider = "error",
       .error = "ValueError: the member has no e-mail address"},
      {.name = "address with a line break",
       .payload = NEW_ITEMS,
       .smtp = true,
       .email = "member@example.com\r\nRCPT TO:<evil@example.com>",
       .status = 2,
       .provider = "error",
       .error = "ValueError: the member's e-mail address"},
  };
  // All cases share one fixture, so tables, request log and canned reply are set afresh for each;
  // the channel settings end with s at the close of each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::reset_tables();
    alimtalk_.clear_log();
    alimtalk_status_ = c.alimtalk_status;
    alimtalk_answer_ = c.alimtalk_answer;
    Settings s;
    if (c.smtp) smtp_on(s, smtp_);
    if (c.alimtalk) alimtalk_on(s);
    for (const auto& [name, value] : c.settings)
      s.set(name, value);
    // The peer's messages pile up over the cases, so the mails of this one are counted as a
    // difference.
    const std::size_t mails_before = smtp_.messages().size();
    const std::int64_t id = add_notification(add_user(c.email, c.phone), c.payload);

    int handled = -1;
    const std::string log = tick(handled);
    const Outcome o = outcome(id);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.provider, c.provider);
    // Set by the claim itself, so it holds for failed deliveries as well.
    EXPECT_TRUE(o.sent_at);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, std::nullopt);
    } else {
      EXPECT_THAT(o.error.value_or(""), ::testing::StartsWith(c.error));
    }
    // A failure is written to its row but not counted as handled, so status 2 goes with a count of
    // 0.
    EXPECT_EQ(handled, c.status == 2 ? 0 : 1);
    EXPECT_EQ(smtp_.messages().size() - mails_before, c.mailed ? 1u : 0u);
    EXPECT_EQ(alimtalk_.requests().size(), c.requested ? 1u : 0u);
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, ::testing::StartsWith(c.log));
    }
    // The AlimTalk key is also looked for in base64, since the encoded form gives it away just as
    // well.
    for (const std::string& secret :
         {std::string(SMTP_PASSWORD), std::string(ALIMTALK_KEY), base::base64_encode(ALIMTALK_KEY),
          std::string("wrong-pass")}) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
      EXPECT_THAT(o.error.value_or(""), Not(HasSubstr(secret)));
    }
    // Checked for every case, whichever channel took the report.
    EXPECT_THAT(log, Not(HasSubstr(TOKEN)));
    // What is stored is never rewritten by delivery.
    if (c.payload) {
      // jsonb does not keep spacing or key order, so the input goes through the same cast before
      // the two are compared. The query needs no WHERE: the tables hold this one notification.
      EXPECT_EQ(Json::parse(sql("SELECT payload::text FROM brimlet_notification").text(0, 0)),
                Json::parse(sql("SELECT $1::jsonb::text", {*c.payload}).text(0, 0)));
    }
  }
}

// No channel is switched on, so each delivery prints a line and the log records the order.
TEST_F(DeliverTest, TwentyAtATimeOldestFirst) {
  const std::int64_t user = add_user(std::string(MEMBER), std::nullopt);
  // Inserted newest first, so that ids and ages disagree.
  std::vector<std::int64_t> ids(25);
  // Row i is i minutes old and named c(24-i): ids[0] is the newest, c24, and ids[24] the oldest,
  // c00. Claiming by id instead of age would print c24 first.
  for (int i = 0; i < 25; ++i) {
    ids[i] =
        add_notification(user, fmt::format(R"({{"channel_name": "c{:02}", "new": 1}})", 24 - i), i);
  }
  int handled = 0;
  const std::string log = tick(handled);
  EXPECT_EQ(handled, 20);
  std::string expected;
  // The first tick takes c00 to c19, oldest first; two digits keep the names equally long.
  for (int n = 0; n < 20; ++n) {
    expected += fmt::format(
        "[notify] (console) member@example.com: [Brimlet] 'c{:02}'에 새 글 1건이 수집되었습니다. "
        "brimlet.example\n",
        n);
  }
  EXPECT_EQ(log, expected);
  // ids[0] to ids[4] are c24 down to c20, left over by the limit of 20.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(outcome(ids[i]).status, 0) << "the newest wait";
  // The second tick takes these five, and the third finds nothing.
  tick(handled);
  EXPECT_EQ(handled, 5);
  tick(handled);
  EXPECT_EQ(handled, 0);
}

TEST_F(DeliverTest, AClaimedNotificationIsNeverClaimedAgain) {
  const std::int64_t user = add_user(std::string(MEMBER), std::nullopt);
  // Ages run from 10 down to 6 minutes, so the claim of three below takes the first three
  // inserted.
  for (int i = 0; i < 5; ++i)
    add_notification(user, NEW_ITEMS, 10 - i);
  // A process that claimed and then stopped before writing outcomes.
  const std::vector<Pending> stopped = _claim_pending(3);
  ASSERT_EQ(stopped.size(), 3u);
  int handled = 0;
  tick(handled);
  // Just the two rows that were still pending are delivered.
  EXPECT_EQ(handled, 2);
  for (const Pending& p : stopped) {
    const Outcome o = outcome(p.id);
    // The claim wrote status 1 and the time; the provider comes from _mark, which was not called
    // for these rows. Such a notification stays marked sent and is not retried.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.provider, std::nullopt);
    EXPECT_TRUE(o.sent_at);
  }
  tick(handled);
  EXPECT_EQ(handled, 0);
}

// Ages of 2, 1 and 0 minutes fix the order of the result. A missing address becomes an empty
// string, and both SQL NULL and a JSON string become an empty object, while a real object arrives
// intact.
TEST_F(DeliverTest, ClaimReadsTheMemberAndAnyPayload) {
  const std::int64_t user = add_user(std::nullopt, "010-0000-0000");
  const std::int64_t a = add_notification(user, std::nullopt, 2);
  const std::int64_t b = add_notification(user, R"("text")", 1);
  const std::int64_t c = add_notification(user, NEW_ITEMS, 0);
  const std::vector<Pending> claimed = _claim_pending();
  ASSERT_EQ(claimed.size(), 3u);
  EXPECT_EQ(claimed[0].id, a);
  EXPECT_EQ(claimed[1].id, b);
  EXPECT_EQ(claimed[2].id, c);
  EXPECT_EQ(claimed[0].user_id, user);
  EXPECT_EQ(claimed[0].email, "");
  EXPECT_EQ(claimed[0].phone, "010-0000-0000");
  EXPECT_EQ(claimed[0].payload, Json::object());
  EXPECT_EQ(claimed[1].payload, Json::object());
  EXPECT_EQ(claimed[2].payload["channel_name"], "뉴스");
}

// Three threads compete for 60 rows, three full claims. The settings are made before the threads
// start and stay unchanged while they run.
TEST_F(DeliverTest, ConcurrentDrainsDeliverEachNotificationOnce) {
  Settings s;
  smtp_on(s, smtp_);
  const std::int64_t user = add_user(std::string(MEMBER), std::nullopt);
  constexpr int COUNT = 60;
  for (int i = 0; i < COUNT; ++i) {
    add_notification(user, fmt::format(R"({{"channel_name": "ch{}", "new": 1}})", i));
  }
  auto drain = [] {
    int total = 0;
    // Ends at the first tick that handles nothing. With SKIP LOCKED that can happen while another
    // thread still holds the remaining rows, but then that thread delivers them, so the sum is
    // still complete.
    for (int n; (n = send_pending()) > 0;)
      total += n;
    return total;
  };
  ::testing::internal::CaptureStdout();
  // The async policy forces real threads; the default one may put the work off until get() and run
  // the drains one after another.
  auto a = std::async(std::launch::async, drain);
  auto b = std::async(std::launch::async, drain);
  auto c = std::async(std::launch::async, drain);
  const int total = a.get() + b.get() + c.get();
  // An empty log shows that no notification fell through to the console.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(total, COUNT);
  const auto mails = smtp_.messages();
  ASSERT_EQ(mails.size(), static_cast<std::size_t>(COUNT));
  // Channel names ch0 to ch59 give each mail its own subject. Sixty mails with sixty different
  // subjects mean that none was lost and none sent twice.
  std::set<std::string> subjects;
  for (const auto& mail : mails) {
    // A long header may be folded over several lines, so the subject is cut at the Date header,
    // which build_email writes straight after it.
    const auto start = mail.raw.find("Subject: ");
    subjects.insert(mail.raw.substr(start, mail.raw.find("\r\nDate:") - start));
  }
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(sql("SELECT count(*) FROM brimlet_notification WHERE status = 1 AND provider = 'email'")
                .integer(0, 0),
            COUNT);
}

}  // namespace
}  // namespace brimlet::notify
