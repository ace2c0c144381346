// The application key and the credential store against the real database; renewal by
// replay login against fixture login pages in real Chromium.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "agent/collect/credential.hpp"
#include "agent/store/appkey.hpp"
#include "agent/store/credstore.hpp"
#include "agent/store/db.hpp"
#include "base/base64.hpp"
#include "core/secretbox.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_login.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::store::credstore {
namespace {

using testkit::run_sync;

constexpr std::int64_t USER = 3;
// Distinctive texts that must never show up in the clear outside the login form.
constexpr const char* USERNAME = "member-7f3a";
constexpr const char* PASSWORD = "pw-Zq81-marker";

std::string text(std::string_view sql) {
  db::Pool pool(db::libpq_url(testkit::private_database()), 1);
  auto conn = pool.acquire();
  db::Result r = conn->exec(sql);
  return r.empty() ? "<no row>" : r.opt_text(0, 0).value_or("<null>");
}

Json session_with(const std::string& value) {
  return {
      {"cookies", {{{"name", "sid"}, {"value", value}, {"domain", "127.0.0.1"}, {"path", "/"}}}},
      {"origins", Json::array()}};
}

class CredstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    testkit::run_sql("INSERT INTO brimlet_user (id) VALUES (3)");
  }
};

TEST_F(CredstoreTest, ApplicationKeyIsCreatedOnceEvenWhenProcessesRace) {
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] { keys[i] = appkey::get_or_create(); });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(keys[0].size(), 32u);
  EXPECT_EQ(text("SELECT length(value) || ' ' || description FROM brimlet_app_setting "
                 "WHERE key = 'secret_key'"),
            "44 AES-256 app shared key (session/secret 암호화)");
  EXPECT_EQ(base::base64_decode(text("SELECT value FROM brimlet_app_setting")), keys[0]);
  EXPECT_EQ(appkey::get_or_create(), keys[0]);

  testkit::run_sql("UPDATE brimlet_app_setting SET value = 'c2hvcnQ='");
  EXPECT_THROW(appkey::get_or_create(), RuntimeError) << "a damaged key is never replaced";
}

TEST_F(CredstoreTest, SavedSessionsComeBackAndRowsChangeKindAsTheySaid) {
  Json state = session_with("첫 세션");
  std::int64_t id = save(USER, "https://www.Site.example/login", USERNAME, PASSWORD, state);
  EXPECT_EQ(get_session(USER, "https://site.example/board?page=2"), state);
  EXPECT_TRUE(has_credential(USER, "http://SITE.example:8080/"));
  EXPECT_FALSE(has_credential(USER, "https://other.example/"));
  EXPECT_EQ(get_session(USER, "https://other.example/"), std::nullopt);
  EXPECT_EQ(text("SELECT site_host || ' ' || source || ' ' || (last_error IS NULL) "
                 "FROM brimlet_credential"),
            "site.example 0 true");

  testkit::run_sql("UPDATE brimlet_credential SET last_error = 'old failure'");
  Json captured = session_with("captured");
  EXPECT_EQ(save_session(USER, "https://site.example/login", captured), id);
  EXPECT_EQ(get_session(USER, "https://site.example/"), captured);
  EXPECT_TRUE(has_credential(USER, "https://site.example/"));
  EXPECT_EQ(text("SELECT concat_ws(' ', source, username_enc IS NULL, password_enc IS NULL, "
                 "last_error IS NULL) FROM brimlet_credential"),
            "1 t t t");

  // A following replay credential fills the secrets again but the row stays a capture.
  EXPECT_EQ(save(USER, "https://site.example/login", USERNAME, PASSWORD, state), id);
  EXPECT_EQ(text("SELECT concat_ws(' ', source, username_enc IS NULL) FROM brimlet_credential"),
            "1 f");
  EXPECT_NE(save(USER, "https://x.example/login", "u", "p", state, "given-host"), id);
  EXPECT_TRUE(has_credential(USER, "https://given-host/"));

  // Nothing secret is stored in the clear.
  std::string rows = text("SELECT string_agg(row_to_json(c)::text, ' ') FROM brimlet_credential c");
  EXPECT_EQ(rows.find(PASSWORD), std::string::npos);
  EXPECT_EQ(rows.find(USERNAME), std::string::npos);
  EXPECT_EQ(rows.find("첫 세션"), std::string::npos);
}

TEST_F(CredstoreTest, SessionsSealedUnderAnotherKeyFailWithTheSecretBoxError) {
  std::string other(32, 'o');
  std::string foreign = core::secretbox::encrypt(
      std::span(reinterpret_cast<const unsigned char*>(other.data()), other.size()), "{}");
  appkey::get_or_create();
  testkit::run_sql(
      "INSERT INTO brimlet_credential (user_id, site_host, login_url, username_enc, "
      "password_enc, session_state_enc) VALUES (3, 'site.example', 'https://site.example/login', "
      "'" +
      foreign + "', '" + foreign + "', '" + foreign + "')");
  EXPECT_THROW(get_session(USER, "https://site.example/"), core::secretbox::InvalidTag);
  boost::asio::io_context io;
  EXPECT_THROW(run_sync(io, relogin(USER, "site.example")), core::secretbox::InvalidTag);
  EXPECT_EQ(text("SELECT coalesce(last_error, 'none') FROM brimlet_credential"), "none");
}

// ---- renewal by replay -----------------------------------------------------------------

class ReloginTest : public CredstoreTest {
 protected:
  ReloginTest() {
    testkit::add_login_pages(server_, {USERNAME, PASSWORD});
    server_.start();
  }

  bool renew() { return run_sync(io_, relogin(USER, host_of(server_.url("/")))); }

  testkit::DevLoopback loopback_;  // the login pages are on 127.0.0.1
  testkit::FixtureServer server_;
  boost::asio::io_context io_;
};

TEST_F(ReloginTest, NothingToReplayGivesFalseWithoutABrowser) {
  // No row at all.
  const collect::browser::BrowserOptions nowhere{.locator = automation::BrowserLocator{}};
  EXPECT_FALSE(run_sync(io_, relogin(USER, "127.0.0.1", nowhere)));
  // A captured session cannot be replayed: the member is told to log in on the PC.
  save_session(USER, server_.url("/login"), session_with("captured"));
  EXPECT_FALSE(run_sync(io_, relogin(USER, "127.0.0.1", nowhere)));
  EXPECT_EQ(text("SELECT last_error FROM brimlet_credential"), CAPTURED_SESSION_EXPIRED);
  EXPECT_EQ(get_session(USER, server_.url("/")), session_with("captured"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReloginTest, AFailedReplayKeepsTheSessionAndALaterSuccessClearsTheError) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  save(USER, server_.url("/login"), USERNAME, "wrong-password", session_with("old"));
  EXPECT_FALSE(renew());
  EXPECT_EQ(text("SELECT last_error FROM brimlet_credential"), collect::credential::NOT_COMPLETED);
  EXPECT_EQ(get_session(USER, server_.url("/")), session_with("old"));

  save(USER, server_.url("/login"), USERNAME, PASSWORD, session_with("old"));
  testkit::run_sql("UPDATE brimlet_credential SET last_error = 'earlier failure'");
  EXPECT_TRUE(renew());
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text("SELECT coalesce(last_error, 'cleared') FROM brimlet_credential"), "cleared");
  auto fresh = get_session(USER, server_.url("/"));
  ASSERT_TRUE(fresh);
  bool replayed = false;
  for (const auto& cookie : (*fresh)["cookies"]) {
    replayed |= cookie["name"] == testkit::LOGIN_COOKIE_NAME &&
                cookie["value"] == testkit::LOGIN_COOKIE_VALUE;
  }
  EXPECT_TRUE(replayed) << fresh->dump();
  // The password went into the form and nowhere else.
  std::string rows = text("SELECT string_agg(row_to_json(c)::text, ' ') FROM brimlet_credential c");
  for (const std::string& where : {out, err, rows}) {
    EXPECT_EQ(where.find(PASSWORD), std::string::npos) << where;
  }
}

}  // namespace
}  // namespace brimlet::store::credstore
