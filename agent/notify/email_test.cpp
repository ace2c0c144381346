/*
 * Checks the e-mail code in two ways: the text builders are called directly and compared with
 * fixed strings, and _send_email is run against an SmtpPeer, a real SMTP server on this machine
 * whose received messages are then inspected. Both the code under test and the time zone are
 * steered through environment variables, so scoped objects set them and put them back. In the
 * delivery tests the fixture supplies a working configuration first, a peer is started next, and
 * its port is then put into the settings before anything is sent.
 */
#include "agent/notify/email.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/smtp_peer.hpp"

namespace brimlet::notify {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ScopedEnv;
using testkit::SmtpPeer;

// The instant lies five minutes after midnight UTC, so zones west of Greenwich must also go back
// one calendar day and weekday: at -0330 it is 20:35:07 on Monday 2 February.
constexpr std::time_t FEB_3_2026_000507_UTC = 1770077107;

// The local time zone for one scope; the C library reads TZ again at the next call.
class ScopedZone {
 public:
  // env_ is initialised before the constructor body runs, so tzset() already sees the new TZ.
  explicit ScopedZone(std::string zone) : env_("TZ", std::move(zone)) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// Splits the part before the first blank line at each CRLF. For "A\r\nB" it takes "A" at 0 to 1,
// continues at 3, takes "B" up to the end at 4, and stops because the next start, 6, is past the
// size. A text without a blank line is treated as headers throughout.
std::vector<std::string> header_lines(const std::string& raw) {
  std::vector<std::string> lines;
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  for (std::size_t start = 0; start <= head.size();) {
    // The last header line has no CRLF left after the cut, so find gives npos and min turns it
    // into the end of the text.
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(EmailDateTest, LocalTimeInRfc2822Form) {
  // The half-hour zones check that minutes reach the offset, and St John's that a negative offset
  // keeps its sign while the minutes stay positive: -0330, not -03-30.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Asia/Seoul", "Tue, 03 Feb 2026 09:05:07 +0900"},
      {"UTC", "Tue, 03 Feb 2026 00:05:07 +0000"},
      {"America/Los_Angeles", "Mon, 02 Feb 2026 16:05:07 -0800"},
      {"Asia/Kolkata", "Tue, 03 Feb 2026 05:35:07 +0530"},
      {"America/St_Johns", "Mon, 02 Feb 2026 20:35:07 -0330"},
  };
  for (const auto& [zone, expected] : cases) {
    const ScopedZone local(zone);
    EXPECT_EQ(rfc2822_date(FEB_3_2026_000507_UTC), expected) << zone;
  }
}

TEST(EmailBuildTest, WholeMessageByteForByte) {
  const ScopedZone local("Asia/Seoul");
  // The body mixes LF, CRLF and a lone CR; each must come out as one CRLF, and an existing CRLF
  // must not be doubled.
  const EmailMessage m{"noreply@brimlet.example",  "member@example.com",
                       "[Brimlet] 뉴스 새 글 3건", "첫 줄\n둘째 줄\r\n셋째\r넷째",
                       FEB_3_2026_000507_UTC,      "<abc.1@brimlet.example>"};
  // The normalised text is 35 bytes, which makes 48 base64 characters and so fits on one line; the
  // wrapping of longer bodies is covered by expect_message.
  const std::string body = base::base64_encode("첫 줄\r\n둘째 줄\r\n셋째\r\n넷째");
  EXPECT_EQ(build_email(m),
            "From: Brimlet <noreply@brimlet.example>\r\n"
            "To: member@example.com\r\n"
            "Subject: =?UTF-8?B?W0JyaW1sZXRdIOuJtOyKpCDsg4gg6riAIDPqsbQ=?=\r\n"
            "Date: Tue, 03 Feb 2026 09:05:07 +0900\r\n"
            "Message-ID: <abc.1@brimlet.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n" +
                body + "\r\n");
}

TEST(EmailBuildTest, NoValueStartsAHeaderLine) {
  // Line breaks are put into the subject and the Message-ID, which are texts that must still be
  // sent, so build_email has to keep them within their own header instead of throwing.
  const std::string raw = build_email({"noreply@brimlet.example", "member@example.com",
                                       "[Brimlet] a\r\nBcc: evil@example.com\nX: y",
                                       "body\r\n.\r\n", 0, "<id\r\nBcc: x@y>"});
  for (const std::string& line : header_lines(raw)) {
    EXPECT_THAT(line, Not(::testing::StartsWith("Bcc"))) << line;
    EXPECT_THAT(line, Not(::testing::StartsWith("X:"))) << line;
  }
  // Addresses are treated differently from other texts: one that can't be sent as written is
  // refused, since altering it would name another mailbox. An empty address is refused too, for
  // recipient and sender alike.
  for (const std::string bad : {"member@example.com\r\nBcc: evil@example.com", ""}) {
    EXPECT_THROW(build_email({"noreply@brimlet.example", bad, "s", "b", 0, "<i@b>"}), ValueError)
        << bad;
    EXPECT_THROW(build_email({bad, "member@example.com", "s", "b", 0, "<i@b>"}), ValueError) << bad;
  }
}

TEST(EmailBuildTest, MessageIdsAreUniqueOnTheSendersDomain) {
  const std::regex FORM(R"(^<[0-9a-f]{32}\.[0-9]+@brimlet\.example>$)");
  const std::string a = new_message_id("noreply@x@brimlet.example");
  EXPECT_TRUE(std::regex_match(a, FORM)) << a;
  EXPECT_NE(a, new_message_id("noreply@x@brimlet.example"));
  // Without any "@" the whole text serves as the domain.
  EXPECT_THAT(new_message_id("brimlet.example"), ::testing::EndsWith("@brimlet.example>"));
}

// ---- delivery to a real SMTP server ---------------------------------------------------------

const Json NEW_ITEMS = Json::parse(R"({"channel_name": "뉴스", "new": 3, "total": 10})");
constexpr std::string_view MEMBER = "member@example.com";

// The payload supplies the subject, where "new": 3 becomes the 3 that expect_message looks for,
// while the body is the separate text passed to _send_email.
Pending pending_for(std::string email = std::string(MEMBER), Json payload = NEW_ITEMS) {
  return Pending{7, 3, std::move(email), std::nullopt, std::move(payload)};
}

// Settings for one scope, put back in reverse order when it ends.
class Settings {
 public:
  Settings() = default;
  Settings(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values)
      set(name, value);
  }
  ~Settings() {
    // A vector doesn't promise the order in which it destroys its elements, so they are popped
    // from the back. If a name was set twice, the later entry must be undone first, or the
    // variable would end with the value in between.
    while (!env_.empty())
      env_.pop_back();
  }
  // Setting a name again is allowed and the latest value counts; the failure cases use this to
  // replace the port given by use().
  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // Needs a peer that has already been constructed, because the port is read from it.
  void use(const SmtpPeer& peer) { set("BRIMLET_SMTP_PORT", std::to_string(peer.port())); }

 private:
  // Pointers let the vector grow without moving the ScopedEnv objects themselves.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A working configuration; each case changes what it needs in a scope of its own.
class SmtpTest : public ::testing::Test {
 protected:
  // Lives in the fixture, so it is set before a test body starts and restored after the body's own
  // Settings are gone. The host must be "localhost", the name that the peer's certificate is
  // checked against, and the CA file is needed because the peer's CA isn't among the system roots.
  // The port is unset, which means 587 until use() or a case sets one.
  Settings base_{{"BRIMLET_SMTP_HOST", "localhost"},
                 {"BRIMLET_SMTP_USER", "bob"},
                 {"BRIMLET_SMTP_PASS", "s3cret-pass"},
                 {"BRIMLET_SMTP_FROM", "noreply@brimlet.example"},
                 {"BRIMLET_SMTP_CA_FILE", testkit::smtp_certificates().ca.string()},
                 {"BRIMLET_SMTP_PORT", std::nullopt},
                 {"BRIMLET_NOTIFY_TIMEOUT", "3"},
                 {"BRIMLET_SERVER_URL", "https://brimlet.example"}};
};

// Checks the delivered message against the one expected, byte for byte; the Date and
// Message-ID lines are checked for their form and then taken as they came.
void expect_message(const std::string& raw, const std::string& from) {
  static const std::regex DATE(
      R"(\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})\r\n)");
  static const std::regex ID(R"(\r\nMessage-ID: (<[0-9a-f]{32}\.\d+@brimlet\.example>)\r\n)");
  // The match results point into raw, which therefore has to outlive them.
  std::smatch date, id;
  ASSERT_TRUE(std::regex_search(raw, date, DATE)) << raw;
  ASSERT_TRUE(std::regex_search(raw, id, ID)) << raw;
  // The body is 76 bytes long, so its base64 needs 104 characters and is split into lines of 76
  // and 28. The break comes after 57 bytes, inside the three bytes of one Korean character, which
  // is harmless as the split is made on encoded text.
  EXPECT_EQ(raw,
            "From: Brimlet <" + from +
                ">\r\n"
                "To: member@example.com\r\n"
                "Subject: =?UTF-8?B?W0JyaW1sZXRdIOuJtOyKpCDsg4gg6riAIDPqsbQ=?=\r\n"
                "Date: " +
                date[1].str() + "\r\nMessage-ID: " + id[1].str() +
                "\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "\r\n"
                "W0JyaW1sZXRdICfribTsiqQn7JeQIOyDiCDquIAgM+qxtOydtCDsiJjsp5HrkJjsl4jsirXri4jr\r\n"
                "i6QuIGJyaW1sZXQuZXhhbXBsZQ==\r\n");
}

TEST_F(SmtpTest, DeliversOverStartTlsWithAndWithoutLogin) {
  struct Case {
    std::string name;
    std::optional<std::string> server_login, user, from;
    std::optional<std::string> logged_in_as;
    std::string sender;
  };
  // An absent server_login makes a peer that asks for no login. An absent user or from unsets that
  // variable: without a user no login is attempted although a password is set, and without a
  // sender address the login name is used.
  const std::vector<Case> cases = {
      {"login", "bob:s3cret-pass", "bob", "noreply@brimlet.example", "bob",
       "noreply@brimlet.example"},
      {"no login name: no login", std::nullopt, std::nullopt, "noreply@brimlet.example",
       std::nullopt, "noreply@brimlet.example"},
      {"sender defaults to the login name", "bob@brimlet.example:s3cret-pass",
       "bob@brimlet.example", std::nullopt, "bob@brimlet.example", "bob@brimlet.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps the count of one message valid and its login rule separate.
    SmtpPeer peer({.login = c.server_login});
    Settings local{{"BRIMLET_SMTP_USER", c.user}, {"BRIMLET_SMTP_FROM", c.from}};
    local.use(peer);
    ASSERT_TRUE(_send_email(pending_for(),
                            "[Brimlet] '뉴스'에 새 글 3건이 수집되었습니다. brimlet.example"));
    const auto mails = peer.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].login, c.logged_in_as);
    EXPECT_EQ(mails[0].mail_from, c.sender);
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{std::string(MEMBER)});
    expect_message(mails[0].raw, c.sender);
  }
}

TEST_F(SmtpTest, FailuresRaiseWithoutTheSecret) {
  struct Case {
    std::string name;
    SmtpPeer::Options peer;
    std::vector<std::pair<std::string, std::optional<std::string>>> settings;
    std::string kind, message;
    std::string member = std::string(MEMBER);
  };
  // Peer options left out keep their defaults, a STARTTLS server with a matching certificate. The
  // empty user case keeps its password, since a missing password would make _send_email return
  // false instead of reaching the server's 530. The silent server's expected text is empty, which
  // matches any message, so only the kind is checked there.
  const std::vector<Case> cases = {
      {"server offers no STARTTLS", {.tls = SmtpPeer::Tls::None}, {}, "SMTPError", "STARTTLS"},
      {"certificate names another host", {.other_host = true}, {}, "SMTPError", "localhost"},
      {"certificate from a CA not trusted",
       {},
       {{"BRIMLET_SMTP_CA_FILE", std::nullopt}},
       "SMTPError",
       "certificate"},
      {"CA file that cannot be read",
       {},
       {{"BRIMLET_SMTP_CA_FILE", "/nonexistent/ca.pem"}},
       "ValueError",
       "BRIMLET_SMTP_CA_FILE"},
      {"refused login",
       {.login = "bob:s3cret-pass"},
       {{"BRIMLET_SMTP_PASS", "wrong-pass"}},
       "SMTPError",
       "Login denied"},
      {"login required but none set",
       {.login = "bob:s3cret-pass"},
       {{"BRIMLET_SMTP_USER", ""}},
       "SMTPError",
       "MAIL failed: 530"},
      {"refused recipient",
       {.login = "bob:s3cret-pass", .refuse = {std::string(MEMBER)}},
       {},
       "SMTPError",
       "RCPT failed: 550"},
      {"server never answers",
       {.silent = true},
       {{"BRIMLET_NOTIFY_TIMEOUT", "1"}},
       "TimeoutError",
       ""},
      {"port not a number", {}, {{"BRIMLET_SMTP_PORT", "58x"}}, "ValueError", "BRIMLET_SMTP_PORT"},
      {"time limit not a number",
       {},
       {{"BRIMLET_NOTIFY_TIMEOUT", "soon"}},
       "ValueError",
       "BRIMLET_NOTIFY_TIMEOUT"},
      {"no sender",
       {},
       {{"BRIMLET_SMTP_FROM", std::nullopt}, {"BRIMLET_SMTP_USER", std::nullopt}},
       "ValueError",
       "sender"},
      {"member address with a line break",
       {},
       {},
       "ValueError",
       "address",
       "member@example.com\r\nRCPT TO:<evil@example.com>"},
      {"member without an address", {}, {}, "ValueError", "no e-mail address", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    Settings local;
    // The peer's port goes in before the case's settings, so that "58x" can override it.
    local.use(peer);
    for (const auto& [name, value] : c.settings)
      local.set(name, value);
    const auto started = std::chrono::steady_clock::now();
    try {
      _send_email(pending_for(c.member), "message");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.message();
      EXPECT_THAT(e.message(), HasSubstr(c.message));
      for (const std::string secret : {"s3cret-pass", "wrong-pass"}) {
        EXPECT_THAT(e.message(), Not(HasSubstr(secret)));
        // The login may cross the wire in base64, so an error text quoting the dialogue could
        // reveal the password in that form as well.
        EXPECT_THAT(e.message(), Not(HasSubstr(base::base64_encode(secret))));
      }
    }
    // The limits in force are 1 or 3 seconds; 10 leaves room for a slow machine but still catches
    // a call that ignores its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(peer.messages().empty());
  }
}

TEST_F(SmtpTest, NotConfiguredIsNoError) {
  SmtpPeer peer;
  Settings local;
  // The peer would accept a delivery, so a message sent despite the missing setting would show up
  // in the final check.
  local.use(peer);
  for (const std::string name : {"BRIMLET_SMTP_HOST", "BRIMLET_SMTP_PASS"}) {
    // Unset and empty must count as the same thing. One variable is switched off at a time while
    // the fixture keeps the other.
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      const ScopedEnv off(name, value);
      EXPECT_FALSE(_send_email(pending_for(), "message")) << name;
    }
  }
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(SmtpTest, HeaderTextsFromTheDatabaseStayInTheirHeader) {
  SmtpPeer peer({.login = "bob:s3cret-pass"});
  Settings local;
  local.use(peer);
  const Json payload = {{"channel_name", "뉴스\r\nBcc: evil@example.com"}, {"new", 1}};
  // A line holding a single dot ends the message in SMTP, and QUIT would then be read as a
  // command. Base64 has no dot in its alphabet, so the body can't end the transfer early.
  ASSERT_TRUE(_send_email(pending_for(std::string(MEMBER), payload), "body\r\n.\r\nQUIT\r\n"));
  const auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{std::string(MEMBER)});
  for (const std::string& line : header_lines(mails[0].raw)) {
    EXPECT_THAT(line, Not(::testing::StartsWith("Bcc"))) << line;
  }
  const std::string raw = mails[0].raw;
  // Skips the four bytes of the blank line's CRLF pair. The 15 bytes of text arrive as 20
  // characters and a CRLF, which the decoder has to pass over.
  const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(base::base64_decode(body), "body\r\n.\r\nQUIT\r\n");
}

// Ports 465 and 587 are free only in a network namespace of the test's own.
TEST_F(SmtpTest, Port465SpeaksTlsFromTheStartAndNoPortMeans587WithStartTls) {
  // On false the test ends before any server is started on the fixed ports.
  if (!testkit::in_private_resolver({{"127.0.0.1", "localhost"}})) return;
  {
    // The enclosing block ends this server's life, which has to happen before the next one takes
    // port 465.
    SmtpPeer implicit({.tls = SmtpPeer::Tls::Implicit, .login = "bob:s3cret-pass", .port = 465});
    const Settings local{{"BRIMLET_SMTP_PORT", "465"}};
    ASSERT_TRUE(_send_email(pending_for(),
                            "[Brimlet] '뉴스'에 새 글 3건이 수집되었습니다. brimlet.example"));
    const auto mails = implicit.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].login, "bob");
    expect_message(mails[0].raw, "noreply@brimlet.example");
  }
  {
    // A STARTTLS server on 465 never sees TLS from the start: the delivery fails.
    SmtpPeer plain_on_465({.port = 465});
    const Settings local{{"BRIMLET_SMTP_PORT", "465"}};
    // Expects the common base Error, so it doesn't tie the test to one kind of failure.
    EXPECT_THROW(_send_email(pending_for(), "m"), Error);
    EXPECT_TRUE(plain_on_465.messages().empty());
  }
  // Both blocks have put the port back to unset by now, so this delivery reaches the peer only if
  // the default is 587.
  SmtpPeer submission({.login = "bob:s3cret-pass", .port = 587});
  ASSERT_TRUE(_send_email(pending_for(), "m"));
  const auto mails = submission.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
}

}  // namespace
}  // namespace brimlet::notify
