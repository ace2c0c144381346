// Secrets from end to end: a worker runs jobs that use a member's stored session, a replay
// login's user name and password, an API channel's secret header and the SMTP password,
// some succeeding and some failing, and the notifications go out by e-mail. Afterwards no
// marker of any of them may be found in the worker's output, in any table, in a sent
// message, on the command line or in the environment of any process the worker started, or
// in any file it left behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/store/appkey.hpp"
#include "agent/store/credstore.hpp"
#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "agent/worker/agent_program_test_support.hpp"
#include "core/secretbox.hpp"
#include "testkit/fixture_login.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/secret_watch.hpp"
#include "testkit/smtp_peer.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::worker {
namespace {

namespace db = store::db;
namespace fs = std::filesystem;
namespace jobs = store::jobs;
using agent_test::Agent;
using agent_test::eventually;
using testkit::joined;
using namespace std::chrono_literals;

constexpr const char* USERNAME = "mk-user-4Rq9";
constexpr const char* PASSWORD = "mk-pass-7Tz2";
constexpr const char* WRONG_PASSWORD = "mk-pass-Wr0ng";
constexpr const char* SESSION = "mk-sess-9Wd1";
constexpr const char* API_SECRET = "mk-api-5Hx3";
constexpr const char* SMTP_PASSWORD = "mk-smtp-2Pn8";
const testkit::Markers MARKERS({USERNAME, PASSWORD, WRONG_PASSWORD, SESSION, API_SECRET,
                                SMTP_PASSWORD});

std::string sealed(const Json& value) {
  std::string key = store::appkey::get_or_create();
  return core::secretbox::encrypt(
      std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()), value.dump());
}

Json session_cookie(std::string_view value) {
  return {
      {"cookies", {{{"name", "sid"}, {"value", value}, {"domain", "127.0.0.1"}, {"path", "/"}}}}};
}

std::string rows(int count, std::string_view prefix) {
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += fmt::format("<li class='post'><a href='/post?id={0}'>{1} {0}</a></li>", i, prefix);
  return "<html><body><ul>" + out + "</ul></body></html>";
}

const Json POSTS = {{"row", "li.post"},
                    {"fields", {{{"name", "title"}, {"selector", "a"}}}},
                    {"map", {{"title", "title"}}},
                    {"pagination", {{"type", "none"}}}};

// A site with a members' page behind the member's own session, a board behind a replayed
// login, and an API behind a secret header. Its failing API answers with everything it
// received, as a careless or hostile site would.
class SecretSite {
 public:
  SecretSite() {
    testkit::add_login_pages(site_, {USERNAME, PASSWORD});
    site_.get("/members", [](const httplib::Request& req, httplib::Response& res) {
      bool in = req.get_header_value("Cookie").find(SESSION) != std::string::npos;
      res.set_content(rows(in ? 4 : 0, "회원 글"), "text/html");
    });
    site_.get("/board", [](const httplib::Request& req, httplib::Response& res) {
      bool in = req.get_header_value("Cookie").find("sid=replay-ok") != std::string::npos;
      res.set_content(rows(in ? 3 : 0, "게시글"), "text/html");
    });
    testkit::add_secret_apis(site_, API_SECRET);
    site_.start();
    // The second site refuses the stored password.
    testkit::add_login_pages(other_, {USERNAME, "the-right-one"});
    other_.get("/board", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(rows(0, ""), "text/html");
    });
    other_.start();
  }
  testkit::FixtureServer& site() { return site_; }
  testkit::FixtureServer& other() { return other_; }

 private:
  testkit::FixtureServer site_, other_;
};

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
  }

  static std::int64_t value(const std::string& sql) {
    return db::Connection::open(testkit::private_database_libpq())->exec(sql).integer(0, 0);
  }
  static void run(const std::string& sql, std::initializer_list<db::Param> params = {}) {
    db::Connection::open(testkit::private_database_libpq())->exec(sql, params);
  }
  static void channel(std::int64_t id, std::int64_t owner, const std::string& url,
                      const Json& recipe, std::optional<std::string> session_enc = {},
                      std::optional<std::string> secret_enc = {}) {
    run("INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe, "
        "session_state_enc, secret_enc, notify_new) "
        "VALUES ($1::bigint, $2::bigint, 'c' || $1::text, $3::text, $4::jsonb, $5, $6, true)",
        {id, owner, url, db::json_param(recipe), session_enc, secret_enc});
    run("INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
        "max_attempts) VALUES ($1::bigint, 0, 0, 10, 0, 1)",
        {id});
  }

  // Everything the database holds, as text.
  static std::string database_text() {
    auto connection = db::Connection::open(testkit::private_database_libpq());
    auto tables = connection->exec(
        "SELECT table_name FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
    std::string all;
    for (int i = 0; i < tables.rows(); ++i) {
      const std::string table(tables.text(i, 0));
      all += table + ":\n" +
             connection
                 ->exec(fmt::format("SELECT coalesce(string_agg(t::text, E'\\n'), '') FROM {} t",
                                    table))
                 .text(0, 0) +
             "\n";
    }
    return all;
  }

  testkit::SmtpPeer smtp_{{.login = std::string("bob:") + SMTP_PASSWORD}};
  testkit::TempDir tmp_{"brimlet-secrets-tmp", true}, home_{"brimlet-secrets-home"};
};

TEST_F(Secrets, NoSecretLeavesTheWorkerByAnyWay) {
  SecretSite sites;
  auto& site = sites.site();
  run("INSERT INTO brimlet_user (id, plan, email) VALUES (7, 0, 'owner@example.test'), "
      "(8, 0, 'other@example.test')");
  // 1: the member's own session; 2: a replayed login; 3: a secret header; 4: a secret header
  // the site refuses, echoing it, for the third failure in a row (a broken-channel notice);
  // 5: a replay with a password the site refuses.
  channel(1, 7, site.url("/members"), POSTS, sealed(session_cookie(SESSION)));
  channel(2, 7, site.url("/board"), POSTS);
  store::credstore::save(7, site.url("/login"), USERNAME, PASSWORD, session_cookie("stale"));
  channel(3, 7, site.url("/api/items"), testkit::secret_api_recipe(site.url("/api/items")),
          std::nullopt, sealed({{"headers", {{"X-Api-Key", API_SECRET}}}}));
  channel(4, 7, site.url("/api/echo"), testkit::secret_api_recipe(site.url("/api/echo")),
          std::nullopt, sealed({{"headers", {{"X-Api-Key", API_SECRET}}}}));
  run("INSERT INTO brimlet_collection_run (channel_id, status, error_message) "
      "VALUES (4, 3, 'earlier'), (4, 3, 'earlier')");
  channel(5, 8, sites.other().url("/board"), POSTS);
  store::credstore::save(8, sites.other().url("/login"), USERNAME, WRONG_PASSWORD,
                         session_cookie("stale"));
  run("SELECT pg_notify($1::text, '')", {jobs::NOTIFY_CHANNEL});

  Agent agent({"worker"},
              {"BRIMLET_DB=" + testkit::private_database(), "TMPDIR=" + tmp_.path().string(),
               "HOME=" + home_.path().string(), "BRIMLET_SMTP_HOST=localhost",
               fmt::format("BRIMLET_SMTP_PORT={}", smtp_.port()), "BRIMLET_SMTP_USER=bob",
               std::string("BRIMLET_SMTP_PASS=") + SMTP_PASSWORD,
               "BRIMLET_SMTP_FROM=noreply@brimlet.example",
               "BRIMLET_SMTP_CA_FILE=" + testkit::smtp_certificates().ca.string(),
               "BRIMLET_SERVER_URL=https://brimlet.example", "BRIMLET_NOTIFY_TIMEOUT=10"});
  testkit::ChildWatch watch(agent.pid(), MARKERS);
  const bool ended = eventually(
      [&] {
        return value("SELECT count(*) FROM brimlet_job_queue WHERE status IN (2, 3)") == 5 &&
               value("SELECT count(*) FROM brimlet_notification WHERE status <> 0") == 4;
      },
      150s);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(60s), 0) << agent.err();
  watch.stop();
  ASSERT_TRUE(ended) << agent.out() << agent.err() << database_text();

  // The secrets were in play: each job used its own, and the site saw it.
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collected_item"), 4 + 3 + 2);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 3"), 1);
  EXPECT_EQ(site.requests_to("/session").size(), 1u);
  EXPECT_EQ(sites.other().requests_to("/session").size(), 1u);
  EXPECT_EQ(site.requests_to("/api/echo").size(), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_credential WHERE last_error IS NOT NULL"), 1);
  auto mail = smtp_.messages();
  ASSERT_EQ(mail.size(), 4u) << agent.out();  // three of new items, one broken channel
  EXPECT_EQ(mail[0].login, "bob");
  EXPECT_GE(watch.processes_seen(), 2u) << "the browser's processes were looked at";
  EXPECT_GE(watch.environments_read(), 1u);

  // Every job's outcome has its line, the failure's error text included, among what is
  // searched below.
  const std::string out = agent.out();
  auto occurrences = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(occurrences(" done (type=0, ch="), 4u) << out;
  EXPECT_EQ(occurrences(" failed for good (type=0, ch=4), attempt 1/1: "), 1u) << out;
  EXPECT_EQ(occurrences("\n[worker] at stop: 4 done, 1 failed, 0 retried; 0 running"), 1u) << out;

  // And nothing of them came out.
  EXPECT_EQ(joined(MARKERS.in(agent.out() + agent.err())), "") << agent.out() << agent.err();
  EXPECT_EQ(joined(MARKERS.in(database_text())), "") << database_text();
  for (const auto& message : mail)
    EXPECT_EQ(joined(MARKERS.in(message.raw)), "") << message.raw;
  EXPECT_EQ(joined(watch.leaks()), "");
  EXPECT_EQ(joined(MARKERS.in_files(tmp_.path())), "");
  EXPECT_EQ(joined(MARKERS.in_files(home_.path())), "");
}

}  // namespace
}  // namespace brimlet::worker
