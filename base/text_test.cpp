/*
 * Pins the text helpers to exact results, mostly through tables of an input and its expected
 * output. Inputs are written as byte escapes where the encoding matters, so a row can be checked
 * against the UTF-8 rules. Two expectations are derived from the row itself: text counts as valid,
 * or as free of NUL, exactly when the helper is expected to leave it unchanged.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brimlet::base {
namespace {

TEST(Text, TrimRemovesExactlyTheWhitespaceSet) {
  // Every member of the set, at both ends.
  const char32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                          0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // U+2000 to U+200A is a range in is_space, sampled here by its two ends and one value between.
  for (char32_t c : set) {
    std::string s;
    append_utf8(s, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_space(c));
    EXPECT_EQ(trim(s + "a b" + s), "a b");
    EXPECT_TRUE(is_blank(s + s));
  }
  // Look-alikes that are not in the set stay.
  const char32_t not_set[] = {0x200B, 0x180E, 0xFEFF, 0x1B, 0x21};
  // 0x1B, 0x21 and U+200B lie directly beside accepted ranges, so a bound off by one shows up
  // here.
  for (char32_t c : not_set) {
    std::string s;
    append_utf8(s, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_space(c));
    EXPECT_EQ(trim(s + "x"), s + "x");
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_EQ(trim("\xE3\x80\x80\xED\x95\x9C\xE3\x80\x80"), "\xED\x95\x9C");  // U+3000 한 U+3000
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // Nine bytes, 1 + 3 + 4 + 1, which are 4 code points and 1 + 1 + 2 + 1 = 5 UTF-16 units.
  const std::string text = "a\xED\x95\x9C" + emoji + "b";
  EXPECT_EQ(code_point_length(text), 4u);
  EXPECT_EQ(utf16_length(text), 5u);
  EXPECT_EQ(code_point_prefix(text, 3), "a\xED\x95\x9C" + emoji);
  EXPECT_EQ(code_point_prefix(text, 10), text);
  EXPECT_EQ(code_point_prefix(text, 0), "");
  EXPECT_EQ(utf16_prefix(text, 4), "a\xED\x95\x9C" + emoji);
  EXPECT_EQ(utf16_prefix(text, 3), "a\xED\x95\x9C");  // the pair is not split
  EXPECT_EQ(utf16_prefix(text, 2), "a\xED\x95\x9C");
  EXPECT_EQ(utf16_prefix(text, 10), text);
  EXPECT_EQ(utf16_prefix(text, 0), "");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  // ED admits no second byte above 9F, so A0 ends the sequence after one byte, and A0 and 80 then
  // each fail as leads: three marks. E2 82 is a good start cut short and gets a single mark.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},      // truncated two-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},  // one replacement for the maximal subpart
      {"\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three bytes, three marks
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, PercentDecode) {
  // %ED%95 decodes to two bytes of an unfinished character, hence one mark; in "%zz%4" neither
  // escape is complete, so all of it stays.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"%ED%95%9C", "\xED\x95\x9C"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%41%42", "AB"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%ED%95", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

TEST(Text, AsciiCaseFoldingLeavesOtherCharactersAlone) {
  // The signs at the end are the direct neighbours of A, Z, a and z in ASCII.
  EXPECT_EQ(ascii_lower("Content-Type: ÄÖ ABCXYZ @[`{"), "content-type: ÄÖ abcxyz @[`{");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  const struct {
    std::string_view a, b;
    bool equal, prefix;  // equals_ci(a, b), starts_with_ci(a, b)
  } cases[] = {
      {"Authorization", "authorization", true, true},
      {"HOST", "host", true, true},
      {"Host", "Hos", false, true},
      {"Hos", "Host", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"[", "{", false, false},  // one case apart in ASCII's layout, not letters
      {"ÄB", "äb", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equals_ci(c.a, c.b), c.equal);
    EXPECT_EQ(starts_with_ci(c.a, c.b), c.prefix);
  }
}

TEST(Text, TrailingSlashesGo) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"https://svc.example", "https://svc.example"},
      {"https://svc.example/", "https://svc.example"},
      {"https://svc.example///", "https://svc.example"},
      {"https://svc.example/base/", "https://svc.example/base"},
      {"/a/b", "/a/b"},
      {"///", ""},
      {"", ""},
      {"a/ ", "a/ "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_trailing_slashes(c.in), c.out) << c.in;
}

TEST(Text, NulBecomesTheReplacementCharacter) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs, at which a plain literal would be cut short. The split before "b"
  // is needed because b is a hexadecimal digit and would be read as part of the \xBD escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {""s, ""s},
      {"\0"s, "\xEF\xBF\xBD"},
      {"a\0\0b"s,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xED\x95\x9C\0\xF0\x9F\x98\x80"s, "\xED\x95\x9C\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // The two-byte form of U+0000 is invalid UTF-8, not a NUL: it is left to the decoder.
      {"\xC0\x80", "\xC0\x80"},
  };
  for (const auto& c : cases) {
    // The size tells the rows apart, as no two inputs are equally long.
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(has_nul(c.in), c.in != c.out);
    EXPECT_EQ(replace_nul(c.in), c.out);
    EXPECT_FALSE(has_nul(replace_nul(c.in)));
  }
}

}  // namespace
}  // namespace brimlet::base
