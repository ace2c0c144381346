/*
 * Checks the link-key functions with tables of inputs and expected results, one table per
 * function, and then checks that they work together. The tables cover query_value, extract, the
 * two path helpers and suggest, with edge cases beside the plain ones. The closing test feeds the
 * rule from suggest back into extract for each link of a group, which guards the contract between
 * proposing and applying a rule. A trace on each row names the input that failed.
 */
#include "core/urlkey.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimlet::core::urlkey {
namespace {

using itemkey::ItemKeyMode;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(UrlKeyQueryValue, Table) {
  struct Case {
    const char* url;
    const char* name;
    Opt expected;
  };
  // Malformed escapes such as "%2g" and a lone "%" stay as written, "+" is not turned into a
  // blank, and a byte that is not valid UTF-8 becomes U+FFFD. Empty pieces and a bare "isn" have
  // no "=", so the search goes on to "isn=3". In the last row the empty name matches the piece
  // "=", whose blank value gives null.
  const Case cases[] = {
      {"https://x.kr/view.php?isn=7", "ISN", "7"},
      {"https://x.kr/view.php?ISN=7&page=2", "isn", "7"},
      {"https://x.kr/view.php?isn=&isn=8", "isn", nullopt},  // the first piece decides
      {"https://x.kr/view.php?isn=%20&isn=8", "isn", nullopt},
      {"https://x.kr/view.php?a=1#isn=5", "isn", nullopt},
      {"https://x.kr/view.php?isn=5#top", "isn", "5"},
      {"https://x.kr/view.php?q=%ED%95%9C", "q", "\xED\x95\x9C"},
      {"https://x.kr/view.php?q=a+b%2g%", "q", "a+b%2g%"},
      {"https://x.kr/view.php?q=%FF1", "q",
       "\xEF\xBF\xBD"
       "1"},
      {"https://x.kr/view.php?&&isn&isn=3", "isn", "3"},
      {"https://x.kr/view.php?isn=a=b", "isn", "a=b"},
      {"https://x.kr/view.php?isn=%205%20", "isn", " 5 "},  // untrimmed
      {"https://x.kr/view.php?xisn=1", "isn", nullopt},
      {"https://x.kr/a?b?isn=1", "isn", nullopt},  // the query starts at the first "?"
      {"https://x.kr/a#f?isn=1", "isn", "1"},      // a "#" before the "?" does not end it
      {"https://x.kr/view.php", "isn", nullopt},
      {"%%%?=&=", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.name);
    EXPECT_EQ(query_value(c.url, c.name), c.expected);
  }
}

TEST(UrlKeyExtract, Table) {
  struct Case {
    const char* label;
    std::optional<std::string_view> url;
    ItemKeyMode mode;
    std::optional<std::string_view> param;
    std::optional<std::string_view> regex;
    Opt expected;
  };
  // One link serves most rows: it has a numeric path segment, a value padded with escaped blanks
  // and an empty parameter.
  const std::string_view link = "https://x.kr/article/123?id=%20a%20&b=";
  // Several rows also fill the argument that their mode must ignore: "no param" passes an
  // expression that would match, and "fields mode" passes both a usable name and a usable
  // expression. When an optional group takes no part, the result is null rather than the whole
  // match, and an expression that does not compile gives null instead of an exception.
  const Case cases[] = {
      {"param", link, ItemKeyMode::URL_PARAM, "ID", nullopt, " a "},
      {"blank param value", link, ItemKeyMode::URL_PARAM, "b", nullopt, nullopt},
      {"no param", link, ItemKeyMode::URL_PARAM, nullopt, R"(/(\d+))", nullopt},
      {"blank param", link, ItemKeyMode::URL_PARAM, " ", nullopt, nullopt},
      {"null link", nullopt, ItemKeyMode::URL_PARAM, "id", nullopt, nullopt},
      {"blank link", " \t", ItemKeyMode::URL_REGEX, nullopt, ".+", nullopt},
      {"first group", link, ItemKeyMode::URL_REGEX, nullopt, R"(article/(\d+))", "123"},
      {"whole match without groups", link, ItemKeyMode::URL_REGEX, nullopt, R"(article/\d+)",
       "article/123"},
      {"group not taking part", link, ItemKeyMode::URL_REGEX, nullopt, R"((zzz)?article)", nullopt},
      {"blank group", link, ItemKeyMode::URL_REGEX, nullopt, R"(b=(\s*))", nullopt},
      {"untrimmed group", "item/ a /1", ItemKeyMode::URL_REGEX, nullopt, "/([^/]+)/", " a "},
      {"no match", link, ItemKeyMode::URL_REGEX, nullopt, R"(post/(\d+))", nullopt},
      {"expression that does not compile", link, ItemKeyMode::URL_REGEX, nullopt, "(\\d+", nullopt},
      {"no expression", link, ItemKeyMode::URL_REGEX, "id", nullopt, nullopt},
      {"fields mode", link, ItemKeyMode::FIELDS, "id", R"((\d+))", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract(c.url, c.mode, c.param, c.regex), c.expected);
  }
}

TEST(UrlKeyPathSegments, Table) {
  using Segments = std::vector<std::string>;
  struct Case {
    const char* url;
    Segments expected;
  };
  // Doubled and trailing slashes leave no empty segments, and slashes inside the query or fragment
  // do not count. Without any slash, as in "view.php?id=1", there is no path.
  const Case cases[] = {
      {"https://x.kr/a//b/?q=/c#/d", {"a", "b"}},
      {"https://x.kr", {}},
      {"https://x.kr/", {}},
      {"/board/read/12.html", {"board", "read", "12.html"}},
      {"//cdn.x.kr/a%20b/c#f/g", {"a%20b", "c"}},
      {"view.php?id=1", {}},
      {"x.kr/list#/12", {"list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(_path_segments(c.url), c.expected);
  }
}

TEST(UrlKeyNumericPart, Table) {
  struct Case {
    const char* segment;
    const char* expected;
  };
  // One extension of at least one word character is allowed, so "12345." and "12.html.bak" both
  // fail. The row with a line break shows that the whole segment must match.
  const Case cases[] = {
      {"12345", "12345"},
      {"12345.html", "12345"},
      {"12345.", ""},
      {"12.html.bak", ""},
      {"12a", ""},
      {"a12", ""},
      {"", ""},
      {"12\n", ""},
      {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},  // Arabic-Indic digits are digits
      {"7.\xED\x95\x9C", "7"},                   // a letter of any script after the dot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(_numeric_part(c.segment), c.expected);
  }
}

Suggestion param_key(const char* name, const char* sample) {
  return {ItemKeyMode::URL_PARAM, name, nullopt, sample};
}
Suggestion regex_key(const std::string& regex, const char* sample) {
  return {ItemKeyMode::URL_REGEX, nullopt, regex, sample};
}

// The number cycles through i % distinct, so 10 links with 9 distinct values run 0 to 8 and then 0
// again. The prefix must already hold a query, because the loop below appends "&n=0x", "&n=1x" and
// so on; that makes "n" a rival parameter with a different, non-numeric value in each link.
std::vector<Opt> numbered(const std::string& prefix, int count, int distinct,
                          const std::string& suffix = "") {
  std::vector<Opt> links;
  for (int i = 0; i < count; ++i)
    links.push_back(prefix + std::to_string(i % distinct) + suffix);
  // Keep the links themselves distinct so that none is dropped as a repeat.
  for (int i = 0; i < count; ++i)
    *links[i] += "&n=" + std::to_string(i) + "x";
  return links;
}

TEST(UrlKeySuggest, Table) {
  // Sits exactly on the limit: 4 of 5 links is 40 >= 40. The next list has 3 of 5, 30 against 40,
  // and its path "v" is the same everywhere, so no rule is left.
  std::vector<Opt> four_of_five = {"/v?isn=1", "/v?isn=2", "/v?isn=3", "/v?isn=4", "/v?x=5"};
  std::vector<Opt> three_of_five = {"/v?isn=1", "/v?isn=2", "/v?isn=3", "/v?x=4", "/v?x=5"};
  struct Case {
    const char* label;
    std::vector<Opt> urls;
    Suggestion expected;
  };
  // The score rows work out as follows: "k" with digits gets 150 against 100 for "code", while
  // "id" with text gets 100 + 98 = 198 and beats it. With 8 distinct of 10 values "isn" fails (80
  // < 90), so the added "n" wins. In the "/news/2024/101/comments" row the last position is the
  // same in both links, so the search moves left to 101 and takes 2024 as the parent.
  const Case cases[] = {
      {"known numeric parameter",
       {"https://x.kr/v.php?isn=1&page=2", "https://x.kr/v.php?isn=2&page=2",
        "https://x.kr/v.php?isn=3&page=2"},
       param_key("isn", "1")},
      {"name lowered", {"/v?ISN=a1", "/v?Isn=b2"}, param_key("isn", "a1")},
      {"digits beat an unknown name", {"/v?code=ab&k=1", "/v?code=cd&k=2"}, param_key("k", "1")},
      {"known name beats digits", {"/v?k=1&id=ab", "/v?k=2&id=cd"}, param_key("id", "ab")},
      {"equal scores: first seen wins", {"/v?b=x1&a=y1", "/v?a=y2&b=x2"}, param_key("b", "x1")},
      {"4 of 5 links carry the name", four_of_five, param_key("isn", "1")},
      {"9 distinct of 10 values", numbered("/v?isn=", 10, 9), param_key("isn", "0")},
      {"8 distinct of 10 values", numbered("/v?isn=", 10, 8), param_key("n", "0x")},
      {"repeats, nulls and blanks dropped",
       {nullopt, "", " ", "/v?id=1", "/v?id=1", "/v?id=2"},
       param_key("id", "1")},
      {"path after a shared segment",
       {"https://x.kr/article/101", "https://x.kr/article/102"},
       regex_key(R"(/article/(\d+))", "101")},
      {"path without a shared parent",
       {"https://x.kr/a/101.html", "https://x.kr/b/102.html"},
       regex_key(R"(/(\d+)(?:[./?#]|$))", "101")},
      {"last qualifying position first",
       {"/news/2024/101/comments", "/news/2024/102/comments"},
       regex_key(R"(/2024/(\d+))", "101")},
      {"shortest link bounds the positions", {"/a/1/x/y", "/a/2"}, regex_key(R"(/a/(\d+))", "1")},
      {"unusable query falls back to the path",
       {"/item/5?page=1", "/item/6?page=1"},
       regex_key(R"(/item/(\d+))", "5")},
      {"special characters escaped",
       {"/a b.c$d&e(f)g*h+i-j[k]l^m{n|o}p~q\\r%s:t_\xED\x95\x9C/101",
        "/a b.c$d&e(f)g*h+i-j[k]l^m{n|o}p~q\\r%s:t_\xED\x95\x9C/102"},
       regex_key(R"(/a\ b\.c\$d\&e\(f\)g\*h\+i\-j\[k\]l\^m\{n\|o\}p\~q\\r%s:t_)"
                 "\xED\x95\x9C"
                 R"(/(\d+))",
                 "101")},
      {"single link", {"/article/101"}, NO_KEY},
      {"same link twice", {"/article/101", "/article/101"}, NO_KEY},
      {"3 of 5 links carry the name", three_of_five, NO_KEY},
      {"a link without path", {"https://x.kr", "https://x.kr/1"}, NO_KEY},
      {"non-numeric paths", {"/a/x1", "/a/x2"}, NO_KEY},
      {"too few distinct segments", {"/a/1/z", "/a/1/y"}, NO_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Suggestion s = suggest(c.urls);
    EXPECT_EQ(s, c.expected) << "param=" << s.param.value_or("-")
                             << " regex=" << s.regex.value_or("-") << " sample=" << s.sample;
  }
}

TEST(UrlKeySuggest, SuggestedRuleFindsTheKeyOfEveryLink) {
  // The groups cover a shared parent followed by a query or fragment, differing parents with
  // extensions, a parent that needs escaping, and parameters in changing order.
  const std::vector<std::vector<Opt>> groups = {
      {"https://x.kr/bbs/read/101", "https://x.kr/bbs/read/102?p=3", "https://x.kr/bbs/read/103#c"},
      {"https://x.kr/a/101.html", "https://x.kr/b/102.php?x=1", "https://x.kr/c/103"},
      {"/my board (old)/7", "/my board (old)/8"},
      {"/v?wr_id=7&bo_table=free", "/v?bo_table=free&wr_id=8"},
  };
  for (const auto& links : groups) {
    SCOPED_TRACE(*links.front());
    Suggestion s = suggest(links);
    // Without a rule the mode is FIELDS, for which extract gives null, so the checks below would
    // have nothing to test.
    ASSERT_NE(s, NO_KEY);
    for (const auto& link : links) {
      auto key = extract(*link, s.mode, s.param, s.regex);
      // Must stop the test on failure, since the next line dereferences the key.
      ASSERT_TRUE(key.has_value()) << *link;
      // Holds because the keys in these links contain no escapes; a decoded value need not appear
      // literally in its link.
      EXPECT_NE(link->find(*key), std::string::npos);
    }
    EXPECT_EQ(extract(*links.front(), s.mode, s.param, s.regex), s.sample);
  }
}

}  // namespace
}  // namespace brimlet::core::urlkey
