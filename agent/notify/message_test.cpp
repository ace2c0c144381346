/*
 * Pins the exact wording of the message, subject, template and button builders, mostly through
 * tables of payloads with their expected texts. Tests on the MessageTest fixture share one server
 * URL, while the host test sets the variable itself to show that it is read anew. The last test
 * covers new_view_token, which supplies random tokens in a URL-safe alphabet.
 */
#include "agent/notify/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/notify/create.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::notify {
namespace {

// A JSON null, which the builders must read like an empty object.
const Json NULL_PAYLOAD = nullptr;

// Malformed JSON throws here, so a typing error in a case fails the test instead of passing as an
// empty payload.
Json parse(std::string_view text) {
  return Json::parse(text);
}

// `name` only labels the case in a failure message.
struct MessageCase {
  std::string name;
  Json payload;
  std::string expected;
};

class MessageTest : public ::testing::Test {
 protected:
  testkit::ScopedEnv server_{"BRIMLET_SERVER_URL", "https://Brimlet.Example:8443//"};
};

// The sentence that quotes the channel name stands between this text and BROKEN_END, so each
// broken case writes it out itself.
const std::string BROKEN_TAIL =
    "\n"
    "대상 사이트의 구조가 바뀌었을 수 있습니다. 콘솔의 AI 대화에서\n";
const std::string BROKEN_END =
    "AI가 다시 분석해서 수집 규칙을 고쳐드립니다.\n"
    "\n"
    "콘솔 열기: https://Brimlet.Example:8443/console/channels.html";

TEST_F(MessageTest, MessageTextFollowsThePayloadsOwnKind) {
  // Null, a list, a bare text and wrongly typed members all have to end in the same default line.
  // The fractional count 2.5 is not a JSON integer, so it reads as 0 instead of being rounded.
  const std::vector<MessageCase> cases = {
      {"new items", parse(R"({"channel_name": "뉴스", "new": 3, "total": 10})"),
       "[Brimlet] '뉴스'에 새 글 3건이 수집되었습니다. brimlet.example"},
      {"new items without a name or count", parse("{}"),
       "[Brimlet] '채널'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"null payload", NULL_PAYLOAD,
       "[Brimlet] '채널'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"a list instead of an object", parse(R"([1, 2])"),
       "[Brimlet] '채널'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"a text instead of an object", parse(R"("report")"),
       "[Brimlet] '채널'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"members of the wrong type", parse(R"({"channel_name": 7, "new": "3", "kind": 1})"),
       "[Brimlet] '채널'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"a fractional count", parse(R"({"channel_name": "a", "new": 2.5})"),
       "[Brimlet] 'a'에 새 글 0건이 수집되었습니다. brimlet.example"},
      {"report", parse(R"({"kind": "report", "report_text": "line 1\nline 2"})"), "line 1\nline 2"},
      {"report without its text", parse(R"({"kind": "report"})"), "[Brimlet] 아침 보고서"},
      {"report text without a kind", parse(R"({"report_text": "보고서 본문", "kind": "other"})"),
       "보고서 본문"},
      {"report text of the wrong type", parse(R"({"report_text": ["x"]})"),
       "[Brimlet] 아침 보고서"},
      {"broken", parse(R"({"kind": "broken", "channel_name": "쇼핑", "error": "x"})"),
       "[Brimlet] '쇼핑' 채널 수집이 계속 실패하고 있어요.\n" + BROKEN_TAIL +
           "\"'쇼핑' 채널 수집이 안 돼요, 고쳐줘\" 라고 말씀하시면\n" + BROKEN_END},
      {"broken without a name", parse(R"({"kind": "broken"})"),
       "[Brimlet] '채널' 채널 수집이 계속 실패하고 있어요.\n" + BROKEN_TAIL +
           "\"'' 채널 수집이 안 돼요, 고쳐줘\" 라고 말씀하시면\n" + BROKEN_END},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_message(c.payload), c.expected) << c.name;
  }
}

// A plain TEST rather than the fixture, because the variable has to change between the two calls.
TEST(MessageHostTest, TheServiceHostComesFromTheSettingAtEveryCall) {
  const Json payload = parse(R"({"channel_name": "c", "new": 1})");
  {
    // The block ends this override before the next one starts. With the variable unset,
    // DEFAULT_SERVER_URL applies and its port is dropped from the host.
    const testkit::ScopedEnv unset("BRIMLET_SERVER_URL", std::nullopt);
    EXPECT_EQ(_message(payload), "[Brimlet] 'c'에 새 글 1건이 수집되었습니다. 127.0.0.1");
  }
  // User info, a bracketed IPv6 address, a port and a path together exercise each cut in host_of,
  // leaving "::1".
  const testkit::ScopedEnv set("BRIMLET_SERVER_URL", "https://user@[::1]:9/x");
  EXPECT_EQ(_message(payload), "[Brimlet] 'c'에 새 글 1건이 수집되었습니다. ::1");
}

TEST_F(MessageTest, EmailSubjectsByKind) {
  // The last case differs from _message on purpose: report_text without a kind is a report there,
  // but gets the new-items subject here.
  const std::vector<MessageCase> cases = {
      {"report", parse(R"({"kind": "report", "report_name": "아침"})"),
       "[Brimlet] 아침 보고서 — 아침"},
      {"report without a name", parse(R"({"kind": "report"})"), "[Brimlet] 아침 보고서 — "},
      {"broken", parse(R"({"kind": "broken", "channel_name": "쇼핑"})"),
       "[Brimlet] ⚠ 쇼핑 수집이 계속 실패해요"},
      {"broken without a name", parse(R"({"kind": "broken"})"),
       "[Brimlet] ⚠ 채널 수집이 계속 실패해요"},
      {"new items", parse(R"({"channel_name": "뉴스", "new": 12})"), "[Brimlet] 뉴스 새 글 12건"},
      {"new items with defaults", NULL_PAYLOAD, "[Brimlet] 채널 새 글 0건"},
      {"report text alone is no report here", parse(R"({"report_text": "t"})"),
       "[Brimlet] 채널 새 글 0건"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(email_subject(c.payload), c.expected) << c.name;
  }
}

TEST_F(MessageTest, ReportTemplateIsFilledOnlyWithAllThreeNames) {
  const Json full = parse(
      R"({"member_name": "홍길동", "requested_date": "2026-03-01", "report_name": "IT 뉴스",
          "view_token": "tok"})");
  EXPECT_EQ(_alimtalk_report_message(full),
            "[Brimlet] 아침보고서\n"
            "\n"
            "홍길동 회원님이 2026-03-01에 Brimlet 콘솔에서 직접 신청하신\n"
            "'IT 뉴스' 아침보고서가 완성되어 안내드립니다.\n"
            "하단 [보고서 보기] 버튼으로 확인하실 수 있습니다.\n"
            "\n"
            "회원님의 알림 신청에 따라 발송되는 정보성 안내이며,\n"
            "알림을 신청하지 않은 회원에게는 발송되지 않습니다.\n"
            "알림 끄기: 콘솔 → 보고서 → 해당 보고서 → 알림 끄기");
  // Each member is spoiled in three ways, erased, empty and null, always starting from a new copy
  // of `full`, so that one bad member alone has to cause the nullopt.
  for (const std::string member : {"member_name", "requested_date", "report_name"}) {
    Json missing = full;
    missing.erase(member);
    EXPECT_EQ(_alimtalk_report_message(missing), std::nullopt) << member << " missing";
    Json empty = full;
    empty[member] = "";
    EXPECT_EQ(_alimtalk_report_message(empty), std::nullopt) << member << " empty";
    Json wrong = full;
    wrong[member] = nullptr;
    EXPECT_EQ(_alimtalk_report_message(wrong), std::nullopt) << member << " null";
  }
  EXPECT_EQ(_alimtalk_report_message(NULL_PAYLOAD), std::nullopt);
}

TEST_F(MessageTest, ReportButtonsCarryTheViewToken) {
  const std::string home = "https://Brimlet.Example:8443/";
  // Comparing the serialized text also pins the member order and the button names. `home` already
  // ends in "/", so the expected report link continues with "r/abc".
  EXPECT_EQ(base::dumps(_alimtalk_report_buttons(parse(R"({"view_token": "abc"})"))),
            R"([{"name": "브림렛홈", "type": "WL", "url_mobile": ")" + home + R"(", "url_pc": ")" +
                home + R"("}, {"name": "보고서보기", "type": "WL", "url_mobile": ")" + home +
                R"(r/abc", "url_pc": ")" + home + R"(r/abc"}])");
  // A missing token still gives two buttons; the second link just stops after "r/".
  const Json without = _alimtalk_report_buttons(parse("{}"));
  EXPECT_EQ(without[1]["url_pc"], home + "r/");
  EXPECT_EQ(without[1]["url_mobile"], home + "r/");
}

TEST(ViewTokenTest, FortyThreeUrlSafeCharactersOfThirtyTwoRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = new_view_token();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding
    // is left off.
    ASSERT_EQ(token.size(), 43u);
    ASSERT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
    std::string standard = token;
    // Maps the URL-safe alphabet back to the standard one. The "=" added below brings the length
    // to 44, a multiple of four, which decodes to 33 - 1 = 32 bytes.
    for (char& c : standard)
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    EXPECT_EQ(base::base64_decode(standard + "=").size(), 32u);
    seen.insert(token);
  }
  // A repeated token would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace brimlet::notify
