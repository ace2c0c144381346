#include "base/regex.hpp"

#include <gtest/gtest.h>

namespace brimlet::base {
namespace {

TEST(Regex, SpaceClassIsTheTrimmingSet) {
  // \s covers U+001C..U+001F (which PCRE2 alone would not) and not U+200B.
  EXPECT_TRUE(regex_fullmatch(R"(\s+)", "\x1c\x1f \t\xE3\x80\x80"));
  EXPECT_FALSE(regex_search(R"(\s)", "\xE2\x80\x8B"));
  EXPECT_TRUE(regex_fullmatch(R"(\S+)",
                              "\xE2\x80\x8B"
                              "ab"));
  EXPECT_TRUE(regex_fullmatch(R"([\s,]+)", ", \x1e"));
  EXPECT_TRUE(regex_fullmatch(R"([^\s]+)", "abc"));
  // An escaped backslash before "s" is a literal backslash and "s".
  EXPECT_TRUE(regex_fullmatch(R"(a\\s)", "a\\s"));
  EXPECT_TRUE(regex_fullmatch(R"(\Q\s\E)", "\\s"));
  EXPECT_TRUE(regex_fullmatch(R"([]\s]+)", "] ]"));
}

TEST(Regex, UnicodeDigitsAndWords) {
  EXPECT_TRUE(regex_fullmatch(R"(\d+)",
                              "\xEF\xBC\x93\xD9\xA3"
                              "3"));  // fullwidth 3, Arabic-Indic 3
  EXPECT_TRUE(regex_fullmatch(R"(\w+)", "\xED\x95\x9C_a1"));
}

TEST(Regex, SearchMatchAndGroups) {
  auto m = regex_search(R"((\d+)(x)?)", "ab 123 cd");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 2u);
  EXPECT_EQ(*m->group(0), "123");
  EXPECT_EQ(*m->group(1), "123");
  EXPECT_FALSE(m->group(2));
  EXPECT_FALSE(regex_match(R"(\d+)", "ab 123"));
  EXPECT_TRUE(regex_match(R"(ab)", "ab 123"));
  EXPECT_FALSE(regex_fullmatch(R"(ab)", "ab 123"));
  EXPECT_TRUE(regex_search("AB", "xab", RegexFlags::caseless));
  EXPECT_FALSE(regex_search("AB", "xab"));
}

TEST(Regex, BadPatternsNeverMatchAndNeverThrow) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "(?<", "\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(regex_is_valid(bad));
    EXPECT_FALSE(regex_search(bad, "anything ( [a-"));
    EXPECT_EQ(regex_replace(bad, "keep", "x"), "keep");
  }
  // Invalid UTF-8 subjects do not throw either.
  EXPECT_FALSE(regex_search("z", "\xFF\xFE"));
}

TEST(Regex, ReplaceWithGroupsAndEmptyMatches) {
  EXPECT_EQ(regex_replace(R"(\^(.))", "a^b^^c", R"(\1)"), "ab^c");
  EXPECT_EQ(regex_replace(R"(x*)", "ab", "-"), "-a-b-");
  EXPECT_EQ(regex_replace(R"(\s*\n\s*)", "a \n b\n\nc", " "), "a b c");
  EXPECT_EQ(regex_replace(R"(한)", "한글한", "X"), "X글X");
}

}  // namespace
}  // namespace brimlet::base
