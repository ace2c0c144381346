#include "agent/collect/prepared.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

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

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
    return "no error";
  } catch (const Error& e) {
    return describe(e);
  }
}

TEST(Budget, FailsOncePastTheItemsOrTheBytesOfOneCollection) {
  const std::string items_error =
      "RuntimeError: the collection stopped at page 3: more than 20000 rows, the most one "
      "collection takes; lower the recipe's max_pages";
  Budget rows("rows");
  for (std::size_t i = 0; i < COLLECTION_ITEMS_MAX; ++i)
    rows.add("r", 1);
  EXPECT_EQ(rows.items(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(failure_of([&] { rows.add("r", 3); }), items_error);

  // A list longer than what is left fails before any of it is counted in.
  Budget listed("API items");
  listed.add_list(Json::array({1, 2, 3}), 1);
  EXPECT_EQ(listed.items(), 3u);
  const Json long_list(COLLECTION_ITEMS_MAX - 2, Json(0));
  EXPECT_EQ(failure_of([&] { listed.add_list(long_list, 2); }),
            "RuntimeError: the collection stopped at page 2: more than 20000 API items, the most "
            "one collection takes; lower the recipe's max_pages");
  EXPECT_EQ(listed.bytes(), 24u);

  // Exactly the bytes bound passes; one byte more does not.
  Budget bytes("rows");
  const Json mebibyte = std::string(std::size_t{1} << 20, 'x');
  for (std::size_t i = 0; i < (COLLECTION_BYTES_MAX >> 20); ++i)
    bytes.add(mebibyte, 7);
  EXPECT_EQ(bytes.bytes(), COLLECTION_BYTES_MAX);
  EXPECT_EQ(failure_of([&] { bytes.add("x", 8); }),
            "RuntimeError: the collection stopped at page 8: its rows hold more than 64 MiB of "
            "text, the most one collection takes; lower the recipe's max_pages");
}

}  // namespace
}  // namespace brimlet::collect
