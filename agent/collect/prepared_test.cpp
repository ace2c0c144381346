#include "agent/collect/prepared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet::collect {
namespace {

using namespace std::string_literals;

// What a link role keeps: absolute http and https addresses only, read the way a browser
// reads a scheme, so that no disguise of a script or local address gets through.
TEST(WebLink, KeepsOnlyHttpAndHttpsAddresses) {
  const struct {
    std::string link;
    bool kept;
  } cases[] = {
      {"https://gu.example.kr/view.do?nttId=1#top", true},
      {"http://gu.example.kr/a", true},
      {"HTTPS://GU.EXAMPLE.KR/", true},
      {"  https://gu.example.kr/ ", true},   // kept as written, blanks and all
      {"h\ttt\nps://gu.example.kr/", true},  // a browser drops the tab and the line break
      {"javascript:alert(document.cookie)", false},
      {"JavaScript:alert(1)", false},
      {" \x01javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox(1)", false},
      {"file:///etc/passwd", false},
      {"mailto:help@gu.example.kr", false},
      {"ftp://gu.example.kr/a", false},
      {"https-evil:x", false},
      {"/board/view.do?nttId=1", false},  // would point into the service's own pages
      {"view.do?nttId=1", false},
      {"//elsewhere.example/a", false},
      {"ht tp://gu.example.kr/", false},
      {"1http://gu.example.kr/", false},
      {"https", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(_web_link(c.link), c.kept ? std::optional<std::string>(c.link) : std::nullopt);
  }
  EXPECT_EQ(_web_link(std::nullopt), std::nullopt);
}

TEST(WithoutNul, ReplacesNulInEveryTextAndMemberNameAtAnyDepth) {
  const std::string fffd = "\xEF\xBF\xBD";
  Json value = Json::object();
  value["plain"] = "a\0b"s;
  value["na\0me"s] = Json::array({"x\0"s, 1, nullptr, Json{{"in\0ner"s, "\0"s}}});
  value["kept"] = Json{{"n", 2.5}, {"t", true}, {"s", "정상"}};
  const Json clean = _without_nul(value);
  Json expected = Json::object();
  expected["plain"] = "a" + fffd + "b";
  expected["na" + fffd + "me"] =
      Json::array({"x" + fffd, 1, nullptr, Json{{"in" + fffd + "ner", fffd}}});
  expected["kept"] = value["kept"];
  EXPECT_EQ(clean, expected);
  // Member order stays, also where a name was replaced.
  std::vector<std::string> keys;
  for (auto it = clean.begin(); it != clean.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plain", "na" + fffd + "me", "kept"}));
  EXPECT_EQ(_without_nul(expected), expected);
  EXPECT_EQ(_without_nul("\0"s), Json(fffd));
}

TEST(Budget, TextBytesCountTextsNamesAndScalars) {
  EXPECT_EQ(_text_bytes("abc"), 3u);
  EXPECT_EQ(_text_bytes(Json{{"ab", "cd"}}), 4u);
  EXPECT_EQ(_text_bytes(Json::array({1, true, nullptr, 2.5})), 32u);
  EXPECT_EQ(_text_bytes(Json{{"k", Json::array({"가"})}}), 4u);
  EXPECT_EQ(_text_bytes(Json::object()), 0u);
}

// Past a bound nothing more is counted in, and the cut keeps where it was first reached.
TEST(Budget, CutsOncePastTheItemsOrTheBytesOfOneCollection) {
  auto bound_of = [](const Budget& b) { return b.cut() ? b.cut()->to_json() : Json(nullptr); };
  Budget rows;
  for (std::size_t i = 0; i < COLLECTION_ITEMS_MAX; ++i)
    ASSERT_TRUE(rows.add("r", 1));
  EXPECT_EQ(rows.cut(), std::nullopt);
  EXPECT_FALSE(rows.add("r", 3));
  EXPECT_FALSE(rows.add("", 4));
  EXPECT_EQ(rows.items(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(bound_of(rows), Json::parse(R"({"bound": "items", "limit": 20000, "page": 3})"));

  // A list longer than what is left is taken up to the bound; its rest is not read.
  Budget listed;
  EXPECT_EQ(listed.add_list(Json::array({1, 2, 3}), 1), 3u);
  const Json long_list(COLLECTION_ITEMS_MAX - 2, Json(0));
  EXPECT_EQ(listed.add_list(long_list, 2), COLLECTION_ITEMS_MAX - 3);
  EXPECT_EQ(listed.items(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(listed.bytes(), 8 * COLLECTION_ITEMS_MAX);
  EXPECT_EQ(bound_of(listed), Json::parse(R"({"bound": "items", "limit": 20000, "page": 2})"));
  EXPECT_EQ(listed.add_list(Json::array({1}), 3), 0u);
  EXPECT_EQ(listed.cut()->page, 2);

  // A list that fills the bound exactly is no cut; the next item is.
  Budget full;
  EXPECT_EQ(full.add_list(Json(COLLECTION_ITEMS_MAX, Json(0)), 1), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(full.add_list(Json::array(), 2), 0u);
  EXPECT_EQ(full.cut(), std::nullopt);
  EXPECT_EQ(full.add_list(Json::array({1}), 2), 0u);
  EXPECT_EQ(bound_of(full), Json::parse(R"({"bound": "items", "limit": 20000, "page": 2})"));

  // Exactly the bytes bound passes; one byte more does not, nor anything after it.
  Budget bytes;
  const Json mebibyte = std::string(std::size_t{1} << 20, 'x');
  for (std::size_t i = 0; i < (COLLECTION_BYTES_MAX >> 20); ++i)
    ASSERT_TRUE(bytes.add(mebibyte, 7));
  EXPECT_EQ(bytes.bytes(), COLLECTION_BYTES_MAX);
  EXPECT_FALSE(bytes.add("x", 8));
  EXPECT_FALSE(bytes.add(Json::object(), 8));
  EXPECT_EQ(bytes.items(), COLLECTION_BYTES_MAX >> 20);
  EXPECT_EQ(bound_of(bytes),
            (Json{{"bound", "bytes"}, {"limit", COLLECTION_BYTES_MAX}, {"page", 8}}));
}

}  // namespace
}  // namespace brimlet::collect
