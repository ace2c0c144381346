// What the page scripts hand back, read without trust: wrong shapes count as empty, and
// whatever a page makes them return stays small.

#include "agent/analyze/page_results.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace brimlet::analyze {
namespace {

const std::string EMOJI = "\xF0\x9F\x98\x80";  // two UTF-16 code units

// Wraps from the inside out: nested(2) is [["deep"]], so levels counts the lists and the text sits
// one step below the last of them.
Json nested(int levels) {
  Json value = "deep";
  for (int i = 0; i < levels; ++i)
    value = Json::array({value});
  return value;
}

TEST(PageResults, CandidatesOfTheWrongShapeCountAsNone) {
  for (const char* result :
       {"null", "[]", "\"patterns\"", "{}", R"({"patterns": {}})", R"({"patterns": "x"})"}) {
    SCOPED_TRACE(result);
    // Text, lists and objects without a patterns list all give an empty list rather than an error,
    // so a caller can loop over the result unchecked.
    EXPECT_EQ(_candidates(Json::parse(result)), Json::array());
  }
  const Json result = Json::parse(R"({"patterns": [
      1, "tr", null, {"colCount": 3}, {"rowSelector": 7}, {"rowSelector": null},
      {"rowSelector": "ul.news > li", "colCount": 4, "rowCount": 12, "sampleTexts": ["a"]},
      {"rowSelector": "div.card"}]})");
  const Json kept = _candidates(result);
  // Only an entry that is an object with a text rowSelector counts. Of the eight entries, the ones
  // at index 6 and 7 pass, and they keep their order.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], result["patterns"][6]);  // passed on as it came
  EXPECT_EQ(kept[1]["rowSelector"], "div.card");
}

TEST(PageResults, ColCountIsANumberOrNothing) {
  EXPECT_EQ(_col_count(Json::parse(R"({"colCount": 3})")), 3);
  // The fraction must survive, so the value may not pass through an integer on its way out.
  EXPECT_EQ(_col_count(Json::parse(R"({"colCount": 0.5})")), 0.5);
  EXPECT_EQ(_col_count(Json::parse(R"({"colCount": "3"})")), 0);
  // A boolean is not a number here, although a plain C++ conversion would turn true into 1.
  EXPECT_EQ(_col_count(Json::parse(R"({"colCount": true})")), 0);
  EXPECT_EQ(_col_count(Json::parse(R"({})")), 0);
}

TEST(PageResults, WhatAPageMakesHugeIsCut) {
  Json candidate = Json::object();
  candidate["sampleTexts"] = Json::array();
  // Ten million characters in one member, far more than one entry may keep.
  for (int i = 0; i < 1000; ++i)
    candidate["sampleTexts"].push_back(std::string(10000, 'x'));
  for (int i = 0; i < 5000; ++i)
    candidate["k" + std::to_string(i)] = i;
  candidate["deep"] = nested(100);
  // The selector is added after the bulky members. Objects keep insertion order, so a walk that
  // spends its budget from the front has run out before it gets here.
  candidate["rowSelector"] = "li.item";
  candidate["colCount"] = 2;
  Json patterns = Json::array();
  patterns.push_back(std::move(candidate));
  // With the big entry before these and the overlong selector after them there are 202 patterns,
  // more than are kept.
  for (int i = 0; i < 200; ++i)
    patterns.push_back(Json{{"rowSelector", "li.item"}, {"rowCount", i}});
  patterns.push_back(Json{{"rowSelector", std::string(MAX_SELECTOR_CHARS + 1, 'a')}});
  Json result = Json::object();
  result["patterns"] = std::move(patterns);

  const Json kept = _candidates(result);
  ASSERT_EQ(kept.size(), MAX_CANDIDATES);
  for (const Json& c : kept) {
    EXPECT_EQ(c["rowSelector"], "li.item");  // whole, even past the budget
    // The bound is on the dumped text, which also holds quotes, commas and a selector that is kept
    // regardless of the budget, so it is looser than the budget itself.
    EXPECT_LT(c.dump().size(), ENTRY_BUDGET * 2);
  }
  EXPECT_EQ(kept[0]["sampleTexts"][0].get<std::string>().size(), ENTRY_MAX_TEXT);

  // Depth: lists below the limit become null.
  std::size_t budget = ENTRY_BUDGET;
  // With a limit of 3, three lists survive and the fourth, with all it holds, turns into one null.
  const Json deep = _bounded(nested(100), budget, 3);
  EXPECT_EQ(deep.dump(), "[[[null]]]");
  // A long member name is left out rather than cut.
  budget = ENTRY_BUDGET;
  Json named = Json::object();
  // The name is one character over the limit. Its neighbour must still come through, so leaving
  // out a member does not end the walk.
  named[std::string(ENTRY_MAX_TEXT + 1, 'n')] = 1;
  named["ok"] = 2;
  EXPECT_EQ(_bounded(named, budget).dump(), R"({"ok":2})");
}

TEST(PageResults, Columns) {
  EXPECT_EQ(_columns(Json::parse(R"({"fields": "x"})")), Json::array());
  // A list around the right object is still the wrong shape: fields is looked up only in an object
  // at the top.
  EXPECT_EQ(_columns(Json::parse(R"([{"fields": []}])")), Json::array());
  const Json fields = _columns(Json::parse(
      R"({"fields": [{"name": "제목", "selector": "a", "attr": "href", "kind": "Url"}, 3, null],
          "error": "ignored"})"));
  // The number and the null are dropped one by one without spoiling the column beside them.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]["name"], "제목");
  Json many = Json::object();
  many["fields"] = Json::array();
  for (int i = 0; i < 500; ++i)
    many["fields"].push_back(Json{{"name", "col" + std::to_string(i)}});
  EXPECT_EQ(_columns(many).size(), MAX_COLUMNS);
}

TEST(PageResults, RowUrlsOnlyWhenOkIsTrue) {
  for (const char* result :
       {"null", R"({"ok": false, "selector": "a", "urls": ["u1", "u2"]})",
        R"({"ok": "true", "selector": "a", "urls": ["u1", "u2"]})",
        R"({"ok": 1, "urls": ["u1", "u2"]})", R"({"ok": true, "selector": "a"})",
        R"({"ok": true, "selector": "a", "urls": "u1 u2"})"}) {
    SCOPED_TRACE(result);
    // Each input breaks one of the conditions: ok has to be the JSON boolean true, not "true" or
    // 1, and urls has to be a list.
    EXPECT_FALSE(_row_urls(Json::parse(result)));
  }
  Json result = Json::parse(R"({"ok": true, "selector": 5, "urls": ["u1", 2, null, "u2"]})");
  // An overlong URL is dropped whole, since a shortened one would name another address. The "u3"
  // after it shows that reading goes on.
  result["urls"].push_back(std::string(MAX_URL_CHARS + 1, 'u'));
  result["urls"].push_back("u3");
  const auto links = _row_urls(result);
  ASSERT_TRUE(links);
  // A selector of the wrong type becomes null and the URLs still count, whereas a wrong ok or urls
  // discards the whole result.
  EXPECT_EQ(links->selector, nullptr);
  EXPECT_EQ(links->urls, (std::vector<std::string>{"u1", "u2", "u3"}));

  Json many = Json::parse(R"({"ok": true, "selector": "a.tit", "urls": []})");
  for (int i = 0; i < 5000; ++i)
    many["urls"].push_back("https://example.com/view?id=" + std::to_string(i));
  const auto bounded = _row_urls(many);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->selector, "a.tit");
  EXPECT_EQ(bounded->urls.size(), MAX_ROW_URLS);
}

TEST(PageResults, PagingRecordsKeepTheirCuts) {
  EXPECT_EQ(_paging(Json::parse("null")).dump(), R"({"links":[],"guess":"none"})");
  // Without a list of links the guess is not believed either, even though "url" is a valid one.
  EXPECT_EQ(_paging(Json::parse(R"({"links": 3, "guess": "url"})")).dump(),
            R"({"links":[],"guess":"none"})");
  EXPECT_EQ(_paging(Json::parse(R"({"links": [], "guess": "javascript"})"))["guess"], "none");
  EXPECT_EQ(_paging(Json::parse(R"({"links": [], "guess": "js"})"))["guess"], "js");

  Json result = Json::parse(R"({"guess": "url", "links": []})");
  // Link text is cut at 6 UTF-16 units. The digits take 5 and the emoji 2, so a cut at 6 would
  // halve the emoji; it is left out and 5 remain.
  result["links"].push_back(Json{{"text", "12345" + EMOJI}, {"href", 7}});
  result["links"].push_back(Json{{"text", "다음 페이지로"},
                                 {"href", std::string(5000, 'h')},
                                 {"onclick", std::string(500, 'o')}});
  for (int i = 0; i < 30; ++i)
    result["links"].push_back(Json{{"text", std::to_string(i)}, {"href", "?page=2"}});
  const Json paging = _paging(result);
  ASSERT_EQ(paging["links"].size(), PAGING_MAX_LINKS);
  // A missing or mistyped href becomes null, while a missing onclick becomes empty text.
  EXPECT_EQ(paging["links"][0].dump(), R"({"text":"12345","href":null,"onclick":""})");
  EXPECT_EQ(paging["links"][1]["text"], "다음 페이지");
  EXPECT_EQ(paging["links"][1]["href"].get<std::string>().size(), PAGING_HREF_UNITS);
  EXPECT_EQ(paging["links"][1]["onclick"].get<std::string>().size(), PAGING_ONCLICK_UNITS);
  EXPECT_EQ(paging["guess"], "url");
}

TEST(PageResults, RowHtml) {
  EXPECT_EQ(_row_html(Json(nullptr)), nullptr);
  EXPECT_EQ(_row_html(Json(12)), nullptr);
  EXPECT_EQ(_row_html(Json("<tr><td>1</td></tr>")), "<tr><td>1</td></tr>");
  // The emoji straddles the limit and is dropped whole. The one unit left free is not filled from
  // "tail", because the result must stay a prefix of the input.
  const std::string html = std::string(ROW_HTML_UNITS - 1, 'x') + EMOJI + "tail";
  EXPECT_EQ(_row_html(Json(html)), std::string(ROW_HTML_UNITS - 1, 'x'));
}

}  // namespace
}  // namespace brimlet::analyze
