#include "agent/collect/html.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace brimlet::collect::html {
namespace {

using core::recipe::from_dict;

const Json BOARD_RECIPE = Json::parse(R"({
  "row": "tr",
  "fields": [
    {"name": "title", "selector": "a"},
    {"name": "link", "selector": "a", "attr": "href"},
    {"name": "date", "selector": ".date"},
    {"name": "thumb", "selector": "img", "attr": "src"}
  ],
  "map": {"title": "subject", "url": "link", "published": "date", "thumbnail": "thumb"},
  "postprocess": [{"src": "title", "regex": "^\\[(.+?)\\]\\s*(.*)$", "into": ["category", "subject"]}],
  "key_rule": {"mode": 1, "param": "nttId"}
})");

const Timestamp NOW = *base::make_utc(2024, 3, 10, 12, 0, 0) + std::chrono::microseconds{250};

TEST(ToItem, BuildsTheItemFromThePostProcessedRow) {
  const auto recipe = from_dict(BOARD_RECIPE);
  const Json row = Json::parse(R"({
    "title": "[공지]  설 연휴 민원실 운영 안내 ",
    "link": "https://gu.example.kr/view.do?bbsId=B1&nttId=4512",
    "date": "2024.02.07",
    "thumb": "  "
  })");
  const PreparedItem item = _to_item(row, recipe, NOW);
  EXPECT_EQ(item.item_key, "4512");
  ASSERT_TRUE(item.title);
  EXPECT_EQ(*item.title, "설 연휴 민원실 운영 안내");  // the derived value, trimmed by the rule
  EXPECT_EQ(item.source_url, "https://gu.example.kr/view.do?bbsId=B1&nttId=4512");
  EXPECT_EQ(item.published_at, base::make_utc(2024, 2, 7));
  EXPECT_FALSE(item.thumbnail_url) << "a blank value is missing";
  // data: the extracted keys in their order, then the derived ones.
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.data.items())
    keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"title", "link", "date", "thumb", "category", "subject"}));
  EXPECT_EQ(item.data["title"], "[공지]  설 연휴 민원실 운영 안내 ")
      << "the source field keeps its value";
}

TEST(ToItem, RoleValuesAreNotTrimmedButBlankOnesAreMissing) {
  const auto recipe =
      from_dict(Json::parse(R"({"row": "li", "fields": [{"name": "t"}, {"name": "u"}],
                                                "map": {"title": "t", "url": "u"}})"));
  struct Case {
    Json title;
    std::optional<std::string> expected;
  } cases[] = {
      {"  제목  ", "  제목  "},
      {" \t\xE3\x80\x80", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.dump());
    Json row = Json::object();
    row["t"] = c.title;
    row["u"] = nullptr;
    EXPECT_EQ(_to_item(row, recipe, NOW).title, c.expected);
  }
  // No url mapping at all, and a key from the field values (null link means the field rule).
  Json row = Json::parse(R"({"t": " a ", "u": null})");
  const auto item = _to_item(row, recipe, NOW);
  EXPECT_FALSE(item.source_url);
  EXPECT_EQ(item.item_key, std::string("a\x1f"));
}

TEST(ToItem, CutsCountCodePointsAndTheKeyUsesTheUncutLink) {
  const auto recipe =
      from_dict(Json::parse(R"({"row": "li", "fields": [{"name": "t"}, {"name": "u"}],
      "map": {"title": "t", "url": "u"}, "key_rule": {"mode": 2, "regex": "id=(\\d+)$"}})"));
  std::string astral;  // 501 characters outside the BMP
  for (int i = 0; i < 501; ++i)
    astral += "\xF0\x9F\x98\x80";
  const std::string long_link = "https://example.kr/v?pad=" + std::string(2100, 'x') + "&id=77";
  Json row = Json::object();
  row["t"] = astral;
  row["u"] = long_link;
  const auto item = _to_item(row, recipe, NOW);
  EXPECT_EQ(base::code_point_length(*item.title), 500u);
  EXPECT_EQ(*item.title, astral.substr(0, 500 * 4));
  EXPECT_EQ(base::code_point_length(*item.source_url), 2000u);
  EXPECT_EQ(item.item_key, "77") << "the key is read from the whole link";
  EXPECT_EQ(item.data["u"], long_link) << "data keeps the uncut value";
}

TEST(SampleView, KeysInOrderAndIsoDates) {
  PreparedItem item;
  item.item_key = "k";
  item.title = "제목";
  item.published_at = base::make_utc(2024, 1, 5);
  item.data = Json::parse(R"({"b": 1, "a": null})");
  EXPECT_EQ(
      base::dumps(_sample_view(item)),
      R"({"item_key": "k", "title": "제목", "source_url": null, )"
      R"("published_at": "2024-01-05T00:00:00+00:00", "thumbnail_url": null, "data": {"b": 1, "a": null}})");
  item.published_at = *item.published_at + std::chrono::microseconds{42};
  EXPECT_EQ(_sample_view(item)["published_at"], "2024-01-05T00:00:00.000042+00:00");
}

TEST(CollectResultJson, HoldsCountsAndAtMostTenSamples) {
  std::vector<PreparedItem> items(12);
  for (std::size_t i = 0; i < items.size(); ++i)
    items[i].item_key = std::to_string(i);
  CollectResult result{.total = 12, .new_count = 7, .skipped = 5, .sample = sample_of(items)};
  const Json json = result.to_json();
  EXPECT_TRUE(
      base::dumps(json).starts_with(R"({"total": 12, "new": 7, "skipped": 5, "sample": [{)"))
      << base::dumps(json);
  ASSERT_EQ(json["sample"].size(), 10u);
  EXPECT_EQ(json["sample"][9]["item_key"], "9");
}

TEST(PageUrl, ResolvesThePatternAgainstTheSiteUrl) {
  struct Case {
    const char* site;
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"https://gu.example.kr/board/list.do?bbs=7", "?bbs=7&page={page}",
       "https://gu.example.kr/board/list.do?bbs=7&page=2"},
      {"https://gu.example.kr/board/list.do?bbs=7", "list.do?page={page}",
       "https://gu.example.kr/board/list.do?page=2"},
      {"https://gu.example.kr/board/list.do", "/news/{page}/", "https://gu.example.kr/news/2/"},
      {"https://gu.example.kr/board/", "https://other.example.kr/p/{page}?a={page}",
       "https://other.example.kr/p/2?a=2"},
      {"https://gu.example.kr/a/b/", "../c?p={page}", "https://gu.example.kr/a/c?p=2"},
      {"https://gu.example.kr/list", "?q=공지&page={page}",
       "https://gu.example.kr/list?q=%EA%B3%B5%EC%A7%80&page=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(page_url(c.site, c.pattern, 2), c.expected);
  }
}

TEST(Politeness, DelayFloorAndPageLimit) {
  auto recipe = [](const char* extra) {
    Json doc = Json::parse(R"({"row": "li", "fields": [{"name": "t"}]})");
    doc.update(Json::parse(extra));
    return from_dict(doc);
  };
  EXPECT_EQ(_delay(recipe("{}")), (browser::DelayRange{1.5, 3.0}));
  EXPECT_EQ(_delay(recipe(R"({"politeness": {"delay_min": 0.5, "delay_max": 1.0}})")),
            (browser::DelayRange{1.5, 1.5}));
  EXPECT_EQ(_delay(recipe(R"({"politeness": {"delay_min": 2, "delay_max": 10}})")),
            (browser::DelayRange{2, 10}));
  struct Case {
    const char* extra;
    std::int64_t pages;
  } limits[] = {
      {"{}", 1},
      {R"({"pagination": {"max_pages": 0}})", 1},
      {R"({"pagination": {"max_pages": -3}})", 1},
      {R"({"pagination": {"max_pages": 50}})", 20},
      {R"({"pagination": {"max_pages": 10}, "politeness": {"max_pages": 5}})", 5},
      {R"({"pagination": {"max_pages": 10}, "politeness": {"max_pages": 0}})", 10},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(_max_pages(recipe(c.extra)), c.pages);
  }
}

TEST(ExtractionPayload, CarriesRowAndFieldsOnly) {
  const auto recipe = from_dict(BOARD_RECIPE);
  EXPECT_EQ(
      base::dumps(extraction_payload(recipe)).substr(0, 84),
      R"({"row": "tr", "fields": [{"name": "title", "selector": "a", "attr": null}, {"name": )");
  EXPECT_EQ(extraction_payload(recipe)["fields"].size(), 4u);
}

}  // namespace
}  // namespace brimlet::collect::html
