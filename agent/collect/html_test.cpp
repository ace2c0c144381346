/*
 * Exercises the parts of an HTML collection that need no browser, using handwritten rows and
 * extraction results. Rows go through _to_item one at a time or through _to_items on an
 * io_context, and the results are compared as items, keys and sample views. Other tests cover the
 * steps around that path: bounding what a page hands back, building page addresses, clamping
 * pauses and page limits, and writing the result's JSON. The tests share only the constants
 * BOARD_RECIPE and NOW, so they can run in any order.
 */
#include "agent/collect/html.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/text.hpp"
#include "core/analyzer.hpp"
#include "core/itemkey.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect::html {
namespace {

using core::recipe::from_dict;

// The title role points at "subject", which no field extracts: it exists only after the
// postprocess rule has split "title". A title in the item therefore shows that roles are read
// after post-processing.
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

// The odd 250 microseconds would show up in a published date that took its time of day from the
// reference time. The dates expected below are exact midnights.
const Timestamp NOW = *base::make_utc(2024, 3, 10, 12, 0, 0) + std::chrono::microseconds{250};

TEST(ToItem, BuildsTheItemFromThePostProcessedRow) {
  const auto recipe = from_dict(BOARD_RECIPE);
  // The rule's \s* drops the two spaces after the bracket, but (.*) still takes the trailing
  // space, so the expected title also needs the derived value to be trimmed. The thumb holds only
  // spaces, to be treated as missing.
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
  // The order matters as well as the set: derived names are appended in the order of the rule's
  // "into" list, and a blank field such as thumb keeps its place in the data.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"title", "link", "date", "thumb", "category", "subject"}));
  EXPECT_EQ(item.data["title"], "[공지]  설 연휴 민원실 운영 안내 ")
      << "the source field keeps its value";
}

TEST(ToItem, RoleValuesAreNotTrimmedButBlankOnesAreMissing) {
  const auto recipe =
      from_dict(Json::parse(R"({"row": "li", "fields": [{"name": "t"}, {"name": "u"}],
                                                "map": {"title": "t", "url": "u"}})"));
  // The second case ends in the UTF-8 bytes of U+3000, the ideographic space, so blankness has to
  // be judged beyond ASCII whitespace.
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
  // The key trims what the title role leaves alone: " a " enters as "a", then comes the U+001F
  // separator, and the null link adds an empty text after it. A change to any of these would alter
  // the keys of rows without a link.
  EXPECT_EQ(item.item_key, std::string("a\x1f"));
}

TEST(ToItem, CutsCountCodePointsAndTheKeyUsesTheUncutLink) {
  // The key expression is anchored with $, so it matches only if it sees the very end of the link.
  const auto recipe =
      from_dict(Json::parse(R"({"row": "li", "fields": [{"name": "t"}, {"name": "u"}],
      "map": {"title": "t", "url": "u"}, "key_rule": {"mode": 2, "regex": "id=(\\d+)$"}})"));
  // Each character is one code point but four bytes in UTF-8, so the 500 kept are 2,000 bytes. A
  // cut counted in bytes would keep only 125 of them.
  std::string astral;  // 501 characters outside the BMP
  for (int i = 0; i < 501; ++i)
    astral += "\xF0\x9F\x98\x80";
  // The link is 25 + 2100 + 6 = 2131 characters long. Cutting it to 2000 loses "&id=77", so a key
  // computed after the cut could not be "77".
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

// Link roles keep http and https addresses only: anything else would become a link, or a
// script, in the pages that show the item. The key and the data still see the value.
TEST(ToItem, LinkRolesKeepOnlyWebAddresses) {
  // The expression is not anchored and every link below contains id=7, so the key is the same
  // whether or not the link itself is kept.
  const auto recipe = from_dict(Json::parse(R"j({"row": "li",
      "fields": [{"name": "t"}, {"name": "u", "attr": "href"}, {"name": "i", "attr": "src"}],
      "map": {"title": "t", "url": "u", "thumbnail": "i"},
      "key_rule": {"mode": 2, "regex": "id=(\\d+)"}})j"));
  // The refused forms include a leading space, mixed case and a tab inside the scheme name, since
  // browsers ignore all three when they read a scheme. A relative address is refused too: nothing
  // here resolves it against a page.
  const struct {
    const char* link;
    bool kept;
  } cases[] = {
      {"https://gu.example.kr/view?id=7", true},
      {"HTTP://gu.example.kr/view?id=7", true},
      {"javascript:alert(document.cookie)//?id=7", false},
      {" JavaScript:void(0)//?id=7", false},
      {"java\tscript:alert(1)//?id=7", false},
      {"data:text/html;base64,PHNjcmlwdD4=?id=7", false},
      {"vbscript:msgbox(1)?id=7", false},
      {"file:///etc/passwd?id=7", false},
      {"view?id=7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Json row = {{"t", "제목"}, {"u", c.link}, {"i", c.link}};
    const PreparedItem item = _to_item(row, recipe, NOW);
    // Both link roles get the same value and the same expectation, so the thumbnail cannot follow
    // a looser rule than the source link.
    const std::optional<std::string> expected =
        c.kept ? std::optional<std::string>(c.link) : std::nullopt;
    EXPECT_EQ(item.source_url, expected);
    EXPECT_EQ(item.thumbnail_url, expected);
    EXPECT_EQ(item.item_key, "7");
    EXPECT_EQ(item.data["u"], c.link);
  }
}

// PostgreSQL stores U+0000 neither in text nor in jsonb: every collected text carries U+FFFD
// in its place, field names too, and the key is the one of the replaced text.
TEST(ToItem, NulBecomesTheReplacementCharacterBeforeTheKey) {
  const auto recipe = from_dict(Json::parse(R"({"row": "li",
      "fields": [{"name": "t"}, {"name": "x"}], "map": {"title": "t"},
      "postprocess": [{"src": "x", "regex": "^(\\S+) (.*)$", "into": ["x1", "x2"]}]})"));
  // Built by count because a string literal converted to std::string would end at its first NUL
  // and come out empty.
  const std::string nul(1, '\0');
  const std::string fffd = "\xEF\xBF\xBD";
  Json row = Json::object();
  row["t"] = "공지" + nul + "사항";
  row["x"] = "a" + nul + " b";
  // This name is not among the recipe's fields, so the replacement has to cover whatever names the
  // row carries, not just the declared ones.
  row["extra" + nul] = nul;
  const PreparedItem item = _to_item(row, recipe, NOW);
  EXPECT_EQ(item.title, "공지" + fffd + "사항");
  EXPECT_EQ(item.data["x"], "a" + fffd + " b");
  EXPECT_EQ(item.data["x1"], "a" + fffd) << "post-processing reads the replaced text";
  EXPECT_EQ(item.data["extra" + fffd], fffd);
  EXPECT_EQ(base::dumps(item.data).find(nul), std::string::npos) << base::dumps(item.data);

  // The same row with U+FFFD written in directly must give the same key. Taking the character out
  // of the title must then give another key, which shows that NUL is replaced and not dropped
  // before the key is computed.
  Json replaced = Json::object();
  replaced["t"] = "공지" + fffd + "사항";
  replaced["x"] = "a" + fffd + " b";
  replaced["extra" + fffd] = fffd;
  EXPECT_EQ(item.item_key, _to_item(replaced, recipe, NOW).item_key);
  replaced["t"] = "공지사항";
  EXPECT_NE(item.item_key, _to_item(replaced, recipe, NOW).item_key);
}

// Rows become the same items off the loop as one by one, and expressions that backtrack on
// every row end at the collection's budget: the later rows' matches count as no match (the
// derived field null, the key from the fields), and one warning names the collection.
TEST(ToItems, ExpressionsOfACollectionShareOneBudget) {
  boost::asio::io_context io;
  const auto board = from_dict(BOARD_RECIPE);
  std::vector<core::recipe::RawRow> board_rows;
  for (int i = 0; i < 30; ++i) {
    board_rows.push_back({{"title", fmt::format("[공지] 안내 {}", i)},
                          {"link", fmt::format("https://gu.example.kr/view.do?nttId={}", i)},
                          {"date", "2024.02.07"}});
  }
  ::testing::internal::CaptureStderr();
  // With the default budget an ordinary recipe finishes with no match cut short, so nothing may be
  // logged.
  const auto items = testkit::run_sync(io, _to_items(board_rows, board, NOW, "board"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(items.size(), board_rows.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Comparing by index also checks that the order of the rows survives the shared pool.
    EXPECT_EQ(_sample_view(items[i]), _sample_view(_to_item(board_rows[i], board, NOW)));
  }

  Json hostile = Json::parse(R"j({"row": "tr", "fields": [{"name": "t"}, {"name": "link"}],
      "map": {"url": "link"}, "key_rule": {"mode": 2, "regex": "id=(\\d+)"}})j");
  Json& rules = hostile["postprocess"] = Json::array();
  // 50 rules over 200 rows make 10,000 matches. Nested repetition followed by $ makes the matcher
  // try a huge number of ways to split the run of a's before it can give up.
  for (int i = 0; i < 50; ++i)
    rules.push_back({{"src", "t"}, {"regex", "(a+)+$"}, {"into", {fmt::format("x{}", i)}}});
  // This cheap rule would match every link. It comes after the costly ones, so a null "id" in the
  // last row can only mean that the budget was already spent.
  rules.push_back({{"src", "link"}, {"regex", "id=(\\d+)"}, {"into", {"id"}}});
  const auto recipe = from_dict(hostile);
  std::vector<core::recipe::RawRow> rows;
  for (int i = 0; i < 200; ++i) {
    // The final "b" keeps $ from matching right after the a's, so each attempt fails only after
    // backtracking.
    rows.push_back({{"t", std::string(40, 'a').append("b")},
                    {"link", fmt::format("https://gu.example.kr/view.do?id={}", i)}});
  }
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const auto spent = testkit::run_sync(
      io, _to_items(rows, recipe, NOW, "channel 9", std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Spending the budget costs matches, not rows: every row still becomes an item.
  ASSERT_EQ(spent.size(), rows.size());
  // 10,000 runaway matches take many seconds unbudgeted.
  EXPECT_LT(took, std::chrono::seconds(5));
  const PreparedItem& last = spent.back();
  EXPECT_EQ(last.data.at("id"), nullptr);
  EXPECT_EQ(last.data.at("x0"), nullptr);
  // The key expression draws on the same budget. Once that is spent, it finds no id in the link
  // and the key falls back to the field values, t and then link.
  EXPECT_EQ(last.item_key,
            core::itemkey::compute(std::vector<std::optional<std::string>>{
                rows.back()["t"].get<std::string>(), rows.back()["link"].get<std::string>()}));
  // Without a budget the same row gets its key from the link, id 199, so an exhausted budget
  // changes item keys as well as derived fields.
  EXPECT_NE(last.item_key, _to_item(rows.back(), recipe, NOW).item_key);
  const std::string line =
      "channel 9: the recipe's expressions used up their 200 ms over 200 rows; the rest counted "
      "as no match";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// What one page hands back is bounded again here, as a page that tampers with the
// script's surroundings could send anything.
TEST(PageRows, BoundsRowsValuesAndThePage) {
  const std::size_t max_rows = core::analyzer::EXTRACT_MAX_ROWS;
  const std::size_t max_chars = core::analyzer::EXTRACT_MAX_CHARS;
  Json many = Json::array();
  for (std::size_t i = 0; i < max_rows + 5; ++i)
    many.push_back(Json{{"n", std::to_string(i)}});
  // An entry that is not an object is skipped without using up a place: the last row kept is still
  // number max_rows - 1.
  many.insert(many.begin(), "not a row");
  const auto rows = _page_rows(Json{{"rows", many}});
  ASSERT_EQ(rows.size(), max_rows);
  EXPECT_EQ(rows.back()["n"], std::to_string(max_rows - 1));

  // A value keeps its first code points; one that is not a text comes as its JSON text.
  std::string astral;
  for (std::size_t i = 0; i < max_chars + 3; ++i)
    astral += "\xF0\x9F\x98\x80";
  // A null stays null, while a number or list becomes text, so later steps meet only texts and
  // nulls.
  const auto cut = _page_rows(Json{
      {"rows",
       Json::array({Json{
           {"long", astral}, {"list", Json::array({1, "a"})}, {"none", nullptr}, {"n", 5}}})}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["long"], astral.substr(0, max_chars * 4));
  EXPECT_EQ(cut[0]["list"], R"([1, "a"])");
  EXPECT_TRUE(cut[0]["none"].is_null());
  EXPECT_EQ(cut[0]["n"], "5");

  // Rows are taken while their values stay within the page's text.
  const std::size_t fit = core::analyzer::EXTRACT_MAX_PAGE_CHARS / max_chars;
  Json heavy = Json::array();
  for (std::size_t i = 0; i < fit + 10; ++i)
    heavy.push_back(Json{{"v", std::string(max_chars, 'x')}});
  EXPECT_EQ(_page_rows(Json{{"rows", heavy}}).size(), fit);

  // A bare array, "rows" that is not an array, a missing "rows" and null all give an empty list
  // and no exception.
  for (const char* shape : {R"([])", R"({"rows": {}})", R"({"items": [{"a": "b"}]})", "null"}) {
    SCOPED_TRACE(shape);
    EXPECT_TRUE(_page_rows(Json::parse(shape)).empty());
  }
}

TEST(SampleView, KeysInOrderAndIsoDates) {
  PreparedItem item;
  item.item_key = "k";
  item.title = "제목";
  item.published_at = base::make_utc(2024, 1, 5);
  // "b" before "a" checks that the data keeps insertion order and is not sorted. Roles that are
  // not set appear as null members and are not left out.
  item.data = Json::parse(R"({"b": 1, "a": null})");
  EXPECT_EQ(
      base::dumps(_sample_view(item)),
      R"({"item_key": "k", "title": "제목", "source_url": null, )"
      R"("published_at": "2024-01-05T00:00:00+00:00", "thumbnail_url": null, "data": {"b": 1, "a": null}})");
  // The fraction is written only when it is not zero, and then with six digits: 42 microseconds
  // become .000042.
  item.published_at = *item.published_at + std::chrono::microseconds{42};
  EXPECT_EQ(_sample_view(item)["published_at"], "2024-01-05T00:00:00.000042+00:00");
}

TEST(CollectResultJson, HoldsCountsAndAtMostTenSamples) {
  std::vector<PreparedItem> items(12);
  for (std::size_t i = 0; i < items.size(); ++i)
    items[i].item_key = std::to_string(i);
  // The counts are set by hand and stay as given: total remains 12 although the sample holds ten
  // views.
  CollectResult result{.total = 12, .new_count = 7, .skipped = 5, .sample = sample_of(items)};
  const Json json = result.to_json();
  EXPECT_TRUE(
      base::dumps(json).starts_with(R"({"total": 12, "new": 7, "skipped": 5, "sample": [{)"))
      << base::dumps(json);
  ASSERT_EQ(json["sample"].size(), 10u);
  EXPECT_EQ(json["sample"][9]["item_key"], "9");
  EXPECT_FALSE(json.contains("cut"));
  // A cut collection says where it stopped, after the members above.
  result.cut = Cut{"items", 20000, 5};
  const Json cut = result.to_json();
  std::vector<std::string> keys;
  for (auto it = cut.begin(); it != cut.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "new", "skipped", "sample", "cut"}));
  EXPECT_EQ(base::dumps(cut["cut"]), R"({"bound": "items", "limit": 20000, "page": 5})");
}

// All cases ask for page 2. A pattern starting with "?" replaces just the query, a bare name
// replaces the last path segment and drops the old query, and "../c" from /a/b/ gives /a/c. Every
// "{page}" is replaced, and non-ASCII text is percent-encoded as UTF-8.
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
    // Merges the extra members into a minimal valid recipe, so each case states only the settings
    // it is about.
    doc.update(Json::parse(extra));
    return from_dict(doc);
  };
  EXPECT_EQ(_delay(recipe("{}")), (browser::DelayRange{1.5, 3.0}));
  // Both ends are raised to the floor: 0.5 to 1.0 becomes 1.5 to 1.5. Raising the lower end alone
  // would leave a range whose maximum lies below its minimum.
  EXPECT_EQ(_delay(recipe(R"({"politeness": {"delay_min": 0.5, "delay_max": 1.0}})")),
            (browser::DelayRange{1.5, 1.5}));
  EXPECT_EQ(_delay(recipe(R"({"politeness": {"delay_min": 2, "delay_max": 10}})")),
            (browser::DelayRange{2, 10}));
  // Zero and negative limits become 1, and 50 is held to 20. A politeness limit of 5 replaces 10,
  // but a politeness limit of 0 counts as not set and leaves 10 in force.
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
  // The prefix covers the row selector and the whole first field, including the null written for
  // an attr the recipe leaves out. The size check then accounts for the remaining fields.
  EXPECT_EQ(
      base::dumps(extraction_payload(recipe)).substr(0, 84),
      R"({"row": "tr", "fields": [{"name": "title", "selector": "a", "attr": null}, {"name": )");
  EXPECT_EQ(extraction_payload(recipe)["fields"].size(), 4u);
}

}  // namespace
}  // namespace brimlet::collect::html
