/*
 * Checks reading and writing JSON by dotted path, mostly with tables of cases run in a loop. Each
 * row of the read table goes through both get_path and find_path, so the copying and the pointing
 * form must agree. The write table parses an object, writes into it and compares the result as
 * text, then checks that the source object kept its value. Separate tests cover lists and scalars
 * at the top, pointer identity and the types that refuse a write.
 */
#include "core/jsonpath.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace brimlet::core::jsonpath {
namespace {

// A null `expected` means that get_path must give a JSON null and find_path a nullptr.
struct ReadCase {
  const char* path;
  Json expected;
};

TEST(JsonPathTest, ReadsMembersAndIndicesAndGivesNullWhereThePathLeadsNowhere) {
  const Json doc = Json::parse(R"({
    "a": {"b": [10, 20, 30]},
    "n": null,
    "t": "text",
    "e": {"": 7},
    "x.y": 1
  })");
  // The list has three entries, so -3 is the first and -4 falls before the start (3 - 4 = -1). The
  // very long indices lie at or beyond the edge of a 64-bit integer and must lead nowhere instead
  // of wrapping around. An empty last part is no index on a list, but on an object it finds the
  // member named "". The member "x.y" stays out of reach because the path is split at its dot.
  const ReadCase cases[] = {
      {"a.b.1", 20},
      {"a.b.-1", 30},
      {"a.b.-3", 10},
      {"a.b.0", 10},
      {"a.b.01", 20},
      {"a.b.-0", 10},
      {"a.b", Json::array({10, 20, 30})},
      {"a.b.3", nullptr},
      {"a.b.-4", nullptr},
      {"a.b.x", nullptr},
      {"a.b.+1", nullptr},
      {"a.b.1.5", nullptr},
      {"a.b.", nullptr},
      {"a.b.-", nullptr},
      {"a.b.99999999999999999999", nullptr},
      {"a.b.-9223372036854775808", nullptr},
      {"a.b.1.c", nullptr},
      {"a.c", nullptr},
      {"n.x", nullptr},
      {"t.0", nullptr},
      {"e.", 7},
      {"", nullptr},
      {"a..b", nullptr},
      {"x.y", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get_path(doc, c.path), c.expected);
    const Json* found = find_path(doc, c.path);
    if (c.expected.is_null()) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.expected);
    }
  }
}

TEST(JsonPathTest, ReadsFromListsAndScalarsAtTheTop) {
  const Json items = Json::parse(R"([{"name": "A"}, {"name": "B"}])");
  EXPECT_EQ(get_path(items, "0.name"), "A");
  EXPECT_EQ(get_path(items, "-1.name"), "B");
  EXPECT_EQ(get_path(items, "name"), nullptr);
  EXPECT_EQ(get_path(Json(nullptr), "a"), nullptr);
  EXPECT_EQ(get_path(Json(5), "0"), nullptr);
  EXPECT_EQ(get_path(Json::object({{"", 1}}), ""), 1);
  // The empty path on a list is the list itself, not an empty index; empty parts further
  // down stay no index.
  EXPECT_EQ(find_path(items, ""), &items);
  EXPECT_EQ(get_path(Json::parse("[]"), ""), Json::parse("[]"));
  EXPECT_EQ(get_path(Json::parse(R"({"a": [1]})"), "a."), nullptr);
  EXPECT_EQ(get_path(Json::parse("[[1]]"), "0."), nullptr);
  EXPECT_EQ(get_path(Json("text"), ""), nullptr);
}

TEST(JsonPathTest, FindPathPointsIntoTheValueAndSkipsNulls) {
  const Json doc = Json::parse(R"({"a": {"b": [1, null]}})");
  // Compares addresses, so an equal copy would not pass.
  EXPECT_EQ(find_path(doc, "a.b"), &doc["a"]["b"]);
  EXPECT_EQ(find_path(doc, "a.b.1"), nullptr);
  EXPECT_EQ(find_path(doc, "a.b.0"), &doc["a"]["b"][0]);
}

struct WriteCase {
  const char* name;
  const char* object;
  const char* path;
  Json value;
  const char* expected;
};

TEST(JsonPathTest, WritesIntoACopyReplacingWhatIsNotAnObject) {
  const WriteCase cases[] = {
      {"replaces a value", R"({"p": {"n": 1, "m": 0}})", "p.n", 2, R"({"p": {"n": 2, "m": 0}})"},
      {"replaces a number on the way", R"({"p": 5})", "p.n", 2, R"({"p": {"n": 2}})"},
      {"replaces null, text and list on the way", R"({"a": null, "b": "x", "c": [1]})", "c.0", true,
       R"({"a": null, "b": "x", "c": {"0": true}})"},
      {"creates intermediate objects", "{}", "a.b.c", "v", R"({"a": {"b": {"c": "v"}}})"},
      {"keeps member order", R"({"a": 1, "b": 2})", "a", 3, R"({"a": 3, "b": 2})"},
      {"appends new members", R"({"a": 1})", "b", Json::array({1}), R"({"a": 1, "b": [1]})"},
      {"empty parts are names", "{}", ".x.", 1, R"({"": {"x": {"": 1}}})"},
      {"writes objects as values", R"({"q": {"old": 1}})", "q", Json::object({{"new", 2}}),
       R"({"q": {"new": 2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json original = Json::parse(c.object);
    // Kept to show that set_path did not write through to its argument.
    const Json before = original;
    const Json written = set_path(original, c.path, c.value);
    // Compared as text, so the order of members counts too.
    EXPECT_EQ(written.dump(), Json::parse(c.expected).dump());
    EXPECT_EQ(original, before);
  }
}

TEST(JsonPathTest, WritingIntoNullStartsFromAnEmptyObjectAndIntoOtherTypesFails) {
  EXPECT_EQ(set_path(Json(nullptr), "page", 2), Json::parse(R"({"page": 2})"));
  for (const Json& bad : {Json::array({1, 2}), Json("text"), Json(3), Json(false)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(set_path(bad, "page", 2), ValueError);
  }
}

}  // namespace
}  // namespace brimlet::core::jsonpath
