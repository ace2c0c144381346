#include "base/regex.hpp"

#include <chrono>
#include <string>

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

// Expressions that would backtrack for ages or nest without end count as not matching,
// as patterns that do not compile do. Given all the time and memory they ask for, the last
// two would match.
TEST(Regex, RunawayMatchesGiveUp) {
  const std::string backtracks = std::string(40, 'a').append("b");
  const std::string nests = std::string(100000, '(') + std::string(100000, ')');
  struct Case {
    const char* pattern;
    std::string subject;
  } cases[] = {
      {"(a+)+$", backtracks},
      {"(a+)+c|b", backtracks},
      {R"((\((?1)*\)))", nests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_TRUE(regex_is_valid(c.pattern));
    EXPECT_FALSE(regex_search(c.pattern, c.subject));
    EXPECT_FALSE(regex_fullmatch(c.pattern, c.subject));
    EXPECT_EQ(regex_replace(c.pattern, c.subject, "x"), c.subject);
  }
  // The same expressions on small subjects, and a replacement that gives up only after a
  // first match: nothing of it is kept.
  const auto small = regex_search("(a+)+c|b", "aaab");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->start, 3u);
  EXPECT_TRUE(regex_fullmatch(R"((\((?1)*\)))", "(()(()))"));
  const std::string after_x = "x" + backtracks;
  EXPECT_EQ(regex_replace("x|(a+)+$", after_x, "y"), after_x);
  EXPECT_EQ(regex_replace("x|(a+)+$", "xaab", "y"), "yaab");
}

// Matches under a budget are charged to it; once it is spent they no longer run and give
// no match, while matches without a budget go on as before.
TEST(Regex, SharedBudgetEndsTheMatchesUnderIt) {
  const std::string backtracks = std::string(40, 'a').append("b");
  RegexBudget budget(std::chrono::milliseconds(50));
  EXPECT_TRUE(regex_search(R"((\d+))", "no 12", &budget));
  EXPECT_FALSE(budget.exhausted());
  int runaways = 0;
  while (!budget.exhausted() && runaways < 100'000) {
    EXPECT_FALSE(regex_search("(a+)+$", backtracks, &budget));
    ++runaways;
  }
  ASSERT_TRUE(budget.exhausted()) << runaways << " runaway matches did not spend 50 ms";
  EXPECT_GE(budget.used(), std::chrono::milliseconds(50));
  EXPECT_FALSE(regex_search(R"((\d+))", "no 12", &budget));
  const auto free = regex_search(R"((\d+))", "no 12", nullptr);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->group(1), "12");
}

TEST(Regex, ReplaceWithGroupsAndEmptyMatches) {
  EXPECT_EQ(regex_replace(R"(\^(.))", "a^b^^c", R"(\1)"), "ab^c");
  EXPECT_EQ(regex_replace(R"(x*)", "ab", "-"), "-a-b-");
  EXPECT_EQ(regex_replace(R"(\s*\n\s*)", "a \n b\n\nc", " "), "a b c");
  EXPECT_EQ(regex_replace(R"(한)", "한글한", "X"), "X글X");
}

}  // namespace
}  // namespace brimlet::base
