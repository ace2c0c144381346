/*
 * Checks the e-mail encoders mainly by undoing their output: headers are split into lines and
 * their encoded words decoded, and bodies are joined and decoded, then compared with the text they
 * should carry. Line lengths and the form of each word are checked on the way. Address checking is
 * tested with accepted and refused examples, including the error text.
 */
#include "agent/notify/mime.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

// The lines of a header, the "Name: " included in the first.
std::vector<std::string> header_lines(const std::string& header) {
  std::vector<std::string> lines;
  // `<=` lets an empty header count as one empty line, and a header that ends in CRLF shows an
  // extra empty line instead of hiding it.
  for (std::size_t start = 0; start <= header.size();) {
    const std::size_t end = std::min(header.find("\r\n", start), header.size());
    lines.push_back(header.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The decoded text of a header made of "B" encoded words, checking the form of each.
std::string decode_words(const std::string& value) {
  static const std::regex WORD(R"(^=\?UTF-8\?B\?([A-Za-z0-9+/=]+)\?=$)");
  std::string text;
  std::size_t start = 0;
  while (start <= value.size()) {
    // The separator includes the blank that marks a folded line. A line break without that blank
    // stays inside the word, where the pattern refuses it.
    const std::size_t end = std::min(value.find("\r\n ", start), value.size());
    const std::string word = value.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(word, m, WORD)) << word;
    EXPECT_LE(word.size(), ENCODED_WORD_LIMIT) << word;
    // Each word is decoded on its own, because joining first would hide a character cut in two
    // across words.
    const std::string piece = base::base64_decode(m[1].str());
    EXPECT_TRUE(base::is_valid_utf8(piece)) << "a word splits a character: " << word;
    text += piece;
    start = end + 3;
  }
  return text;
}

TEST(MimeHeaderTest, TextsAreFoldedIntoWholeCharacters) {
  std::string long_korean;
  for (int i = 0; i < 60; ++i)
    long_korean += "가나다 ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // text, what the decoded header must read
      {"[Brimlet] " + long_korean, "[Brimlet] " + long_korean},
      {"[Brimlet] 🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂",
       "[Brimlet] "
       "🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(66, 'a'), std::string(66, 'a')},
      {"looks =?UTF-8?Q?encoded?= but is not", "looks =?UTF-8?Q?encoded?= but is not"},
      {"line\r\nBcc: evil@example.com", "line Bcc: evil@example.com"},
      {"tab\tand\x01"
       "control",
       "tab\tand control"},
      {"[Brimlet] 채널\r\nBcc: evil@example.com", "[Brimlet] 채널 Bcc: evil@example.com"},
      {"sep\u2028par\u2029nel\u0085end", "sep par nel end"},
      {"cut \xE2\x80 and \xFF", "cut \uFFFD and \uFFFD"},
      {"", ""},
  };
  // "Reply-To-Xyz" has exactly HEADER_NAME_LIMIT characters, the tightest case: 12 for the name, 2
  // for ": " and 64 for a full encoded word make 78.
  for (const std::string name : {"Subject", "", "Reply-To-Xyz"}) {
    ASSERT_LE(name.size(), HEADER_NAME_LIMIT);
    for (const auto& [text, decoded] : cases) {
      SCOPED_TRACE(name + ": " + text);
      const std::string value = encode_header_text(text, name.size());
      const auto lines = header_lines(name + ": " + value);
      for (const std::string& line : lines) {
        EXPECT_LE(line.size(), HEADER_LINE_LIMIT) << line;
      }
      // Text that can stand as it is stays plain, on one line.
      const bool plain = value == decoded;
      // Values left as they are cannot go through decode_words, which accepts nothing but encoded
      // words.
      EXPECT_EQ(plain ? decoded : decode_words(value), decoded);
      if (plain) {
        EXPECT_EQ(lines.size(), 1u);
      }
    }
  }
  EXPECT_EQ(encode_header_text("plain ASCII subject", 7), "plain ASCII subject");
  // One character more than the line holds after "Subject: ".
  EXPECT_EQ(encode_header_text(std::string(70, 'a'), 7),
            "=?UTF-8?B?" + base::base64_encode(std::string(39, 'a')) + "?=\r\n =?UTF-8?B?" +
                base::base64_encode(std::string(31, 'a')) + "?=");
  // "Subject: " takes 9 characters, so 69 more reach the limit of 78 exactly and the text stays
  // plain; the 70 above are cut into words of 39 and 31 bytes.
  EXPECT_EQ(encode_header_text(std::string(69, 'a'), 7), std::string(69, 'a'));
}

TEST(MimeAddressTest, OnlyAddressesThatStandAloneInAHeaderPass) {
  for (const std::string good : {"member@example.com", "a.b+c@d-e.example", "x"}) {
    EXPECT_NO_THROW(check_address(good, "the address")) << good;
  }
  // Covers line breaks that would start another header, separators that would add a recipient,
  // blanks and control characters, non-ASCII text, and quoted or bracketed forms.
  for (const std::string bad :
       {"member@example.com\r\nBcc: evil@example.com", "a b@example.com", "<member@example.com>",
        "", "member@example.com,evil@example.com", "명@example.com", "a@b;c", "\"a\"@b",
        "a@[127.0.0.1]", "a\\b@c", "a:b@c", "(x)a@b", "a\t@b", "a\x7F@b", "a@b\n"}) {
    // A try block instead of EXPECT_THROW, since the message matters too: it names the field but
    // does not repeat the refused address.
    try {
      check_address(bad, "the member's e-mail address");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(),
                "the member's e-mail address is not an e-mail address that can be sent to");
    }
  }
}

TEST(MimeBodyTest, BodiesAreBase64LinesOf76OfCrlfText) {
  // In "\r\r\n\n" the middle pair is one line end, so the text holds three breaks, not four. An
  // empty text gives an empty body without any line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // text, the text the body carries
      {std::string(5000, 'x'), std::string(5000, 'x')},
      {"첫 줄\n둘째 줄\r\n셋째\r넷째", "첫 줄\r\n둘째 줄\r\n셋째\r\n넷째"},
      {"\r\r\n\n", "\r\n\r\n\r\n"},
      {"bad \xC3", "bad \uFFFD"},
      {"", ""},
  };
  for (const auto& [text, carried] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string body = encode_body(text);
    std::string joined;
    for (std::size_t start = 0; start < body.size();) {
      const std::size_t end = body.find("\r\n", start);
      // Every line, the last included, must end in CRLF. The test has to stop here if one does
      // not, because npos + 2 wraps round to 1 and the loop would start over.
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - start, 76u);
      joined += body.substr(start, end - start);
      start = end + 2;
    }
    EXPECT_EQ(base::base64_decode(joined), carried);
  }
}

}  // namespace
}  // namespace brimlet::notify
