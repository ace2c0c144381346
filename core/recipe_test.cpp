#include "core/recipe.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/itemkey.hpp"

namespace brimlet::core::recipe {
namespace {

using itemkey::ItemKeyMode;
using std::nullopt;
using Names = std::vector<std::string>;

Json json(std::string_view text) {
  return Json::parse(text);
}

// A valid two-field recipe with the top-level members of `extra` added or replaced.
Json document(std::string_view extra = "{}") {
  // The names `title` and `link` matter to callers: post-processing sources and map targets in
  // `extra` are checked against them.
  Json doc = json(R"({"row": "li.item", "fields": [
      {"name": "title", "selector": "a"},
      {"name": "link", "selector": "a", "attr": "href"}]})");
  // A member is replaced as a whole, not merged: passing `fields` would drop both fields above.
  // The other members stay valid, so a failure comes from what the caller added.
  doc.update(json(extra));
  return doc;
}

// The kind and message of the error that from_dict raises, or "" when it succeeds.
std::string failure_of(const Json& doc) {
  try {
    from_dict(doc);
  } catch (const Error& e) {
    // The text has the form "RecipeError: message", so a comparison covers the kind as well as the
    // wording. Exceptions outside the `Error` family are not caught and fail the test.
    return describe(e);
  }
  // Both error tables expect text that begins with a kind, so a document that is accepted by
  // mistake fails there instead of passing unnoticed.
  return "";
}

TEST(RecipeFromDict, DefaultsOfAMinimalDocument) {
  Recipe r = from_dict(json(R"({"row": "  ", "fields": [{"name": "t"}]})"));
  // The row selector is neither trimmed nor parsed: two spaces are not empty, so they pass the
  // required check and are kept.
  EXPECT_EQ(r.row, "  ");
  ASSERT_EQ(r.fields.size(), 1u);
  EXPECT_EQ(r.fields[0].selector, "");
  EXPECT_EQ(r.fields[0].attr, nullopt);
  // An absent type becomes "text", while an absent `attr` stays null, which means that the
  // element's text is read.
  EXPECT_EQ(r.fields[0].type, "text");
  EXPECT_TRUE(r.map.empty());
  EXPECT_TRUE(r.postprocess.empty());
  EXPECT_EQ(r.pagination.type, "none");
  EXPECT_EQ(r.pagination.max_pages, 1);
  EXPECT_EQ(r.key_rule.mode, ItemKeyMode::FIELDS);
  EXPECT_TRUE(r.key_rule.params.empty());
  EXPECT_TRUE(r.key_rule.fields.empty());
  EXPECT_FALSE(r.politeness.has_value());
  EXPECT_EQ(r.version, 1);
}

TEST(RecipeFromDict, FieldsKeepWhatTheDocumentGives) {
  // The first field gives explicit nulls where the minimal document left members out. The second
  // carries an unknown member, `extra`, which is ignored rather than rejected.
  Recipe r = from_dict(json(R"({"row": "tr", "fields": [
      {"name": "a", "selector": null, "attr": "src", "type": null},
      {"name": "a", "selector": "td.x", "type": "date", "extra": 1}]})"));
  ASSERT_EQ(r.fields.size(), 2u);  // duplicate names are allowed
  // `selector` is a plain string, so null and absent both end up as "", the row element itself.
  EXPECT_EQ(r.fields[0].selector, "");
  EXPECT_EQ(r.fields[0].attr, "src");
  EXPECT_EQ(r.fields[0].type, nullopt);  // a present null stays null
  EXPECT_EQ(r.fields[1].selector, "td.x");
  EXPECT_EQ(r.fields[1].type, "date");
}

TEST(RecipeFromDict, RecipeErrors) {
  struct Case {
    Json doc;
    std::string message;
  };
  // Several cases break two rules at once to fix the order of the checks: the row comes before the
  // fields, and a rule's source before its `regex` and `into`. A row of 5 counts as missing, not
  // as a wrong type. Indexes in messages start at 0, so the second of three fields is `fields[1]`.
  // A number used as a source or map target is turned into text and then looked up, which is why 3
  // is reported as '3'.
  const Case cases[] = {
      {json("[]"), "recipe must be an object"},
      {json("null"), "recipe must be an object"},
      {json("{}"), "recipe.row (행 셀렉터) is required"},
      {json(R"({"row": 5, "fields": [{"name": "t"}]})"), "recipe.row (행 셀렉터) is required"},
      {json(R"({"row": "", "fields": []})"), "recipe.row (행 셀렉터) is required"},
      {json(R"({"row": "li"})"), "recipe.fields must have at least one field"},
      {json(R"({"row": "li", "fields": null})"), "recipe.fields must have at least one field"},
      {json(R"({"row": "li", "fields": [{"name": "a"}, {"selector": "b"}, {"name": "c"}]})"),
       "fields[1].name is required"},
      {json(R"({"row": "li", "fields": [{"name": ""}]})"), "fields[0].name is required"},
      {json(R"({"row": "li", "fields": [{"name": null}]})"), "fields[0].name is required"},
      {document(R"j({"postprocess": [{"src": "body", "regex": "(x)", "into": ["y"]}]})j"),
       "postprocess[0].src 'body' is not a known field"},
      // Outputs of other rules are not sources.
      {document(R"j({"postprocess": [{"src": "title", "regex": "(x)", "into": ["y"]},
                                    {"src": "y", "regex": "(x)", "into": ["z"]}]})j"),
       "postprocess[1].src 'y' is not a known field"},
      {document(R"({"postprocess": [{"src": "Title", "regex": "", "into": []}]})"),
       "postprocess[0].src 'Title' is not a known field"},
      {document(R"j({"postprocess": [{"regex": "(x)", "into": ["y"]}]})j"),
       "postprocess[0].src '' is not a known field"},
      {document(R"j({"postprocess": [{"src": 3, "regex": "(x)", "into": ["y"]}]})j"),
       "postprocess[0].src '3' is not a known field"},
      {document(R"j({"postprocess": [{"src": "title", "regex": "(x)", "into": [""]}]})j"),
       "postprocess[0] needs regex and non-empty into"},
      {document(R"j({"postprocess": [{"src": "title", "regex": "(x)"}]})j"),
       "postprocess[0] needs regex and non-empty into"},
      {document(R"({"postprocess": [{"src": "title", "regex": "", "into": ["y"]}]})"),
       "postprocess[0] needs regex and non-empty into"},
      {document(R"({"map": {"title": "title", "thumbnail": ""}})"),
       "map.thumbnail points to unknown field ''"},
      {document(R"({"map": {"url": "href"}})"), "map.url points to unknown field 'href'"},
      {document(R"({"map": {"url": 1}})"), "map.url points to unknown field '1'"},
      {document(R"({"pagination": {"type": "infinite"}})"), "unknown pagination.type 'infinite'"},
      {document(R"({"pagination": {"type": "Next"}})"), "unknown pagination.type 'Next'"},
      // The first failing check decides.
      {document(R"({"map": {"x": "nope"}, "pagination": {"type": "bad"}})"),
       "map.x points to unknown field 'nope'"},
      {document(R"({"pagination": {"type": "bad"}, "key_rule": {"mode": 7}, "version": "x"})"),
       "unknown pagination.type 'bad'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    // Full equality, so a plain `ValueError` with the same wording would fail here.
    EXPECT_EQ(failure_of(c.doc), "RecipeError: " + c.message);
  }
}

// Values of the wrong JSON type fail with a plain ValueError that names the member.
TEST(RecipeFromDict, WrongTypesAreValueErrors) {
  struct Case {
    Json doc;
    std::string field;
  };
  // Some values here have an acceptable type but cannot be used: modes 3 and -1 lie outside the
  // known modes, and "v1" or "2.5x" are texts that do not convert to a number. The path names the
  // innermost offending member, as in `postprocess[0].into[1]` for the 2 in `["y", 2]`.
  const Case cases[] = {
      {json(R"({"row": "li", "fields": {"name": "t"}})"), "recipe.fields"},
      {json(R"({"row": "li", "fields": ["title"]})"), "fields[0]"},
      {json(R"({"row": "li", "fields": [{"name": 5}]})"), "fields[0].name"},
      {json(R"({"row": "li", "fields": [{"name": "t", "attr": ["href"]}]})"), "fields[0].attr"},
      {document(R"({"postprocess": {"src": "title"}})"), "recipe.postprocess"},
      {document(R"j({"postprocess": [{"src": "title", "regex": "(x)", "into": "y"}]})j"),
       "postprocess[0].into"},
      {document(R"j({"postprocess": [{"src": "title", "regex": "(x)", "into": ["y", 2]}]})j"),
       "postprocess[0].into[1]"},
      {document(R"({"postprocess": [{"src": "title", "regex": 1, "into": ["y"]}]})"),
       "postprocess[0].regex"},
      {document(R"({"map": ["title"]})"), "recipe.map"},
      {document(R"({"pagination": "next"})"), "recipe.pagination"},
      {document(R"({"pagination": {"max_pages": "many"}})"), "pagination.max_pages"},
      // max_pages is read before the type is checked
      {document(R"({"pagination": {"max_pages": [], "type": "bad"}})"), "pagination.max_pages"},
      {document(R"({"pagination": {"selector": 3}})"), "pagination.selector"},
      {document(R"({"key_rule": {"mode": 3}})"), "key_rule.mode"},
      {document(R"({"key_rule": {"mode": -1}})"), "key_rule.mode"},
      {document(R"({"key_rule": {"mode": "url"}})"), "key_rule.mode"},
      {document(R"({"key_rule": {"params": "isn"}})"), "key_rule.params"},
      {document(R"({"key_rule": {"fields": [1]}})"), "key_rule.fields[0]"},
      {document(R"({"key_rule": {"regex": {}}})"), "key_rule.regex"},
      {document(R"({"politeness": {"delay_min": "slow"}})"), "politeness.delay_min"},
      {document(R"({"politeness": {"delay_max": true}})"), "politeness.delay_max"},
      {document(R"({"politeness": {"max_pages": "2.5x"}})"), "politeness.max_pages"},
      {document(R"({"politeness": [1]})"), "recipe.politeness"},
      {document(R"({"version": "v1"})"), "recipe.version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    std::string failure = failure_of(c.doc);
    // The space after the path ends it: an error about `fields[0].name` does not satisfy a case
    // that expects `fields[0]`. The wording after the path is left open.
    EXPECT_TRUE(failure.starts_with("ValueError: " + c.field + " ")) << failure;
  }
}

// A recipe of `fields` fields, `rules` rules of `into` names each (rule i splitting
// field i modulo `fields` into "o{i}_{k}"), and a map naming the last rule's last output.
Json sized_document(std::size_t fields, std::size_t rules, std::size_t into,
                    std::size_t roles = 1) {
  Json doc = Json::object();
  doc["row"] = "tr";
  Json& field_list = doc["fields"] = Json::array();
  for (std::size_t i = 0; i < fields; ++i)
    field_list.push_back({{"name", "f" + std::to_string(i)}, {"selector", "td"}});
  Json& rule_list = doc["postprocess"] = Json::array();
  for (std::size_t i = 0; i < rules; ++i) {
    Json names = Json::array();
    for (std::size_t k = 0; k < into; ++k)
      names.push_back("o" + std::to_string(i) + "_" + std::to_string(k));
    rule_list.push_back(
        {{"src", "f" + std::to_string(i % fields)}, {"regex", "(\\d+)"}, {"into", names}});
  }
  Json& map = doc["map"] = Json::object();
  for (std::size_t r = 0; r < roles; ++r) {
    map["role" + std::to_string(r)] =
        rules ? "o" + std::to_string(rules - 1) + "_" + std::to_string(into - 1) : "f0";
  }
  return doc;
}

// Documents past the bounds are refused before their lists are read, with a ValueError
// that says which list and how long it may be; those at the bounds, with every rule and
// map entry looked up, validate.
TEST(RecipeFromDict, DocumentsHaveBounds) {
  struct Case {
    Json doc;
    std::string failure;  // "" when the document validates
  };
  const Case cases[] = {
      {sized_document(100'000, 100'000, 1),
       "ValueError: recipe.fields은(는) 최대 200개까지 허용됩니다 (받은 개수: 100000)"},
      {sized_document(FIELDS_MAX + 1, 0, 1),
       "ValueError: recipe.fields은(는) 최대 200개까지 허용됩니다 (받은 개수: 201)"},
      {sized_document(10, 100'000, 1),
       "ValueError: recipe.postprocess은(는) 최대 500개까지 허용됩니다 (받은 개수: 100000)"},
      {sized_document(10, 3, INTO_MAX + 1),
       "ValueError: postprocess[0].into은(는) 최대 50개까지 허용됩니다 (받은 개수: 51)"},
      {sized_document(10, 3, 2, MAP_MAX + 1),
       "ValueError: recipe.map은(는) 최대 200개까지 허용됩니다 (받은 개수: 201)"},
      {sized_document(FIELDS_MAX, POSTPROCESS_MAX, INTO_MAX, MAP_MAX), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(failure_of(c.doc), c.failure);
  }
  // The checks the bounds leave in place still see every name: the last rule naming a
  // field that is not there, and a map entry naming a rule's output.
  Json doc = sized_document(FIELDS_MAX, POSTPROCESS_MAX, INTO_MAX);
  doc["postprocess"].back()["src"] = "f" + std::to_string(FIELDS_MAX);
  EXPECT_EQ(failure_of(doc), "RecipeError: postprocess[499].src 'f200' is not a known field");
  doc = sized_document(FIELDS_MAX, POSTPROCESS_MAX, INTO_MAX);
  doc["map"]["title"] = "o0_0";
  doc["map"]["url"] = "o499_50";
  EXPECT_EQ(failure_of(doc), "RecipeError: map.url points to unknown field 'o499_50'");
}

TEST(RecipeFromDict, PaginationMaxPagesIsReadLeniently) {
  struct Case {
    const char* pagination;
    std::int64_t expected;
  };
  // Null, 0 and "" count as not given and yield 1. Fractions are cut towards zero, so 2.9 gives 2
  // and -2.5 gives -2, not -3. Negative numbers pass through unchanged, because raising them to 1
  // is left to the collector.
  const Case cases[] = {
      {"null", 1},
      {R"({"type": "next"})", 1},
      {R"({"max_pages": null})", 1},
      {R"({"max_pages": 0})", 1},
      {R"({"max_pages": ""})", 1},
      {R"({"max_pages": 2.9})", 2},
      {R"({"max_pages": "5"})", 5},
      {R"({"max_pages": -3})", -3},
      {R"({"max_pages": -2.5})", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pagination);
    Json doc = document();
    // The case text is the whole section, so the first case sets `pagination` itself to null,
    // which reads like a missing section.
    doc["pagination"] = json(c.pagination);
    EXPECT_EQ(from_dict(doc).pagination.max_pages, c.expected);
  }
}

TEST(RecipeFromDict, PaginationMembers) {
  for (const char* type : {"none", "next", "url", "scroll", "js"}) {
    SCOPED_TRACE(type);
    Json doc = document();
    // Each inner list is a pair that starts with a string, so the outer list becomes a JSON
    // object. The same members are used with all five types: `from_dict` accepts "next" without a
    // selector and "url" without a pattern.
    doc["pagination"] = {{"type", type}, {"js_call", "go({page})"}, {"max_pages", 3}};
    Pagination p = from_dict(doc).pagination;
    EXPECT_EQ(p.type, type);
    EXPECT_EQ(p.js_call, "go({page})");
    EXPECT_EQ(p.selector, nullopt);
    EXPECT_EQ(p.url_pattern, nullopt);
    EXPECT_EQ(p.max_pages, 3);
  }
}

TEST(RecipeFromDict, KeyRule) {
  struct Case {
    const char* key_rule;
    ItemKeyMode mode;
    Names params;
    Names fields;
  };
  // `param` and `key_fields` are single or alternative spellings that step in when `params` or
  // `fields` is null, empty or absent. In the third case `params` holds usable names, so "isn" is
  // ignored, and its empty and null entries are dropped, leaving "bo" and "wr". The mode may be a
  // number or numeric text and is cut to an integer: 2.7 gives 2, `URL_REGEX`. A null mode means
  // `FIELDS`.
  const Case cases[] = {
      {R"({"mode": 1, "param": "isn"})", ItemKeyMode::URL_PARAM, {"isn"}, {}},
      {R"({"mode": "1", "params": [], "param": "isn"})", ItemKeyMode::URL_PARAM, {"isn"}, {}},
      {R"({"mode": 1.0, "params": ["", "bo", null, "wr"], "param": "isn"})",
       ItemKeyMode::URL_PARAM,
       {"bo", "wr"},
       {}},
      {R"({"params": null, "param": ""})", ItemKeyMode::FIELDS, {}, {}},
      {R"({"mode": 2.7, "fields": ["a", "", "b"], "key_fields": ["c"]})",
       ItemKeyMode::URL_REGEX,
       {},
       {"a", "b"}},
      {R"({"fields": [], "key_fields": ["c", null]})", ItemKeyMode::FIELDS, {}, {"c"}},
      {R"({"mode": null, "key_fields": ["c"]})", ItemKeyMode::FIELDS, {}, {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_rule);
    Json doc = document();
    doc["key_rule"] = json(c.key_rule);
    KeyRule k = from_dict(doc).key_rule;
    EXPECT_EQ(k.mode, c.mode);
    EXPECT_EQ(k.params, c.params);
    EXPECT_EQ(k.fields, c.fields);
  }
  // Entries are not checked against the fields; the expression is kept as given.
  Json doc = document(R"({"key_rule": {"mode": 2, "regex": "(", "fields": ["nope"]}})");
  // The unclosed group passes here because `from_dict` does not compile the expression. It shows
  // its effect in `build_item_key`, which then falls back to the key made from fields.
  KeyRule k = from_dict(doc).key_rule;
  EXPECT_EQ(k.regex, "(");
  EXPECT_EQ(k.fields, Names{"nope"});
}

TEST(RecipeFromDict, Politeness) {
  struct Case {
    const char* politeness;
    std::optional<Politeness> expected;
  };
  // An empty object counts as no politeness at all, but one member is enough to create the struct,
  // even `{"max_pages": 0}`. Members not given keep their defaults of 1.5 and 3.0. A `max_pages`
  // of 0 or null means no limit is set here, and 7.9 is cut to 7. Delays may be numeric text, so
  // "0.5" gives 0.5.
  const Case cases[] = {
      {"null", nullopt},
      {"{}", nullopt},
      {R"({"max_pages": 0})", Politeness{1.5, 3.0, nullopt}},
      {R"({"max_pages": null, "delay_min": 2})", Politeness{2.0, 3.0, nullopt}},
      {R"({"delay_min": "0.5", "delay_max": 1, "max_pages": "4"})", Politeness{0.5, 1.0, 4}},
      {R"({"max_pages": 7.9})", Politeness{1.5, 3.0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.politeness);
    Json doc = document();
    doc["politeness"] = json(c.politeness);
    auto p = from_dict(doc).politeness;
    // `ASSERT_EQ` leaves the test on a mismatch, so past the `continue` below both optionals hold
    // a value and may be dereferenced.
    ASSERT_EQ(p.has_value(), c.expected.has_value());
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->delay_min, c.expected->delay_min);
    EXPECT_DOUBLE_EQ(p->delay_max, c.expected->delay_max);
    EXPECT_EQ(p->max_pages, c.expected->max_pages);
  }
}

TEST(RecipeFromDict, VersionIsConverted) {
  EXPECT_EQ(from_dict(document(R"({"version": "2"})")).version, 2);
  // The fraction is cut, not rounded: 1.9 gives 1.
  EXPECT_EQ(from_dict(document(R"({"version": 1.9})")).version, 1);
}

TEST(RecipeMap, KeptInDocumentOrderAndLookedUp) {
  Recipe r = from_dict(document(R"({
      "postprocess": [{"src": "title", "regex": "\\[(.+?)\\]", "into": ["", "tag", null]}],
      "map": {"url": "link", "extra": "title", "thumbnail": null, "title": "tag"}})"));
  using Entry = std::pair<std::string, std::optional<std::string>>;
  // Role names are not restricted, so `extra` is kept, and a null target stays as an entry instead
  // of being dropped. The target `tag` is no declared field: it is accepted because the
  // post-processing rule produces it.
  const std::vector<Entry> expected = {
      {"url", "link"}, {"extra", "title"}, {"thumbnail", nullopt}, {"title", "tag"}};
  EXPECT_EQ(r.map, expected);
  ASSERT_EQ(r.postprocess.size(), 1u);
  // Empty and null names are removed before groups are assigned, so they do not reserve a
  // position: "tag" receives the first group although it stood second in the document.
  EXPECT_EQ(r.postprocess[0].into, Names{"tag"});
  EXPECT_EQ(r.map_field("url"), "link");
  EXPECT_EQ(r.map_field("title"), "tag");
  EXPECT_EQ(r.map_field("thumbnail"), nullopt);
  EXPECT_EQ(r.map_field("published"), nullopt);
  EXPECT_EQ(r.map_field("URL"), nullopt);  // roles are case-sensitive
}

class RecipePostprocess : public ::testing::Test {
 protected:
  // Replaces the whole `postprocess` member. Sources must be `title` or `link`, since the rules
  // are validated against the base document.
  static Recipe with_rules(std::string_view rules) {
    Json doc = document();
    doc["postprocess"] = json(rules);
    return from_dict(doc);
  }
};

TEST_F(RecipePostprocess, GroupsFillIntoNamesInOrder) {
  Recipe r = with_rules(R"([{"src": "title", "regex": "(\\d{4})-(\\d\\d)\\s*(\\S+)?",
                              "into": ["year", "month", "day", "rest"]}])");
  struct Case {
    Json row;
    Json expected;
  };
  // The expression has three groups for four names, so `rest` is null throughout. It is searched
  // for anywhere in the value: in "on 2024-05  " it skips "on ", takes 2024 and 05, and the
  // optional third group finds nothing after the blanks. In the second case the row's own `year`
  // is overwritten. In the last the searched text is `["2024-05"]`, so the third group picks up
  // the closing quote and bracket.
  const Case cases[] = {
      // Groups are trimmed; a group that did not take part and a missing group give null.
      {json(R"({"title": "on 2024-05  ", "link": "/a"})"),
       json(R"({"title": "on 2024-05  ", "link": "/a", "year": "2024", "month": "05",
                "day": null, "rest": null})")},
      {json(R"({"title": "2024-05 x", "year": "kept?"})"),
       json(R"({"title": "2024-05 x", "year": "2024", "month": "05", "day": "x",
                "rest": null})")},
      {json(R"({"title": "no date"})"),
       json(R"({"title": "no date", "year": null, "month": null, "day": null, "rest": null})")},
      {json(R"({"title": null})"),
       json(R"({"title": null, "year": null, "month": null, "day": null, "rest": null})")},
      // A value that is not a text is searched as its JSON text.
      {json(R"({"title": ["2024-05"]})"),
       json(R"({"title": ["2024-05"], "year": "2024", "month": "05", "day": "\"]",
                "rest": null})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    RawRow out = r.apply_postprocess(c.row);
    EXPECT_EQ(out, c.expected) << out.dump();
    EXPECT_EQ(out.dump(), c.expected.dump());  // member order too
  }
}

TEST_F(RecipePostprocess, ExpressionWithoutGroupsOrThatDoesNotCompileGivesNulls) {
  // The first expression matches "12" but has no group to take a value from; the other two end
  // inside an open group. All three pass `from_dict`, and the failure shows up as null fields
  // rather than as an exception.
  for (const char* regex : {"\\d+", "(\\d+", "(?<bad"}) {
    SCOPED_TRACE(regex);
    // Building the rule as JSON and dumping it lets the library escape the backslashes.
    // `Json::array` keeps the outer list an array of one rule, while the list of pairs inside
    // becomes the rule object.
    Json rules = Json::array({{{"src", "title"}, {"regex", regex}, {"into", {"a", "b"}}}});
    Recipe r = with_rules(rules.dump());
    EXPECT_EQ(r.apply_postprocess(json(R"({"title": "12"})")),
              json(R"({"title": "12", "a": null, "b": null})"));
  }
}

TEST_F(RecipePostprocess, RulesWorkOnTheCopyInOrder) {
  // The first rule overwrites its own source; the second reads the overwritten value.
  Recipe r = with_rules(R"j([
      {"src": "title", "regex": "^\\s*(.*?)\\s*\\|", "into": ["title"]},
      {"src": "title", "regex": "^(\\S+)\\s+(\\S+)", "into": ["first", "second"]},
      {"src": "link", "regex": "(\\d+)$", "into": ["title"]}])j");
  // The first rule cuts the title to "alpha beta", the second splits that into "alpha" and "beta",
  // and the third replaces the title with "77" from the link. Had the second rule read the
  // original title, its leading blanks would have kept `^(\S+)` from matching and both fields
  // would be null.
  const RawRow row = json(R"({"title": "  alpha beta | site ", "link": "/p/77"})");
  RawRow out = r.apply_postprocess(row);
  EXPECT_EQ(out, json(R"({"title": "77", "link": "/p/77", "first": "alpha",
                          "second": "beta"})"));
  EXPECT_EQ(row["title"], "  alpha beta | site ");  // the given row is untouched
  // The in-place form changes its argument, so it gets a copy. Both forms must give the same row.
  RawRow in_place = row;
  r.apply_postprocess_in_place(in_place);
  EXPECT_EQ(in_place, out);
}

TEST_F(RecipePostprocess, NoRulesReturnTheRowAsItIs) {
  Recipe r = from_dict(document());
  // The members are in another order than the declared fields, one is undeclared and two are not
  // texts. Comparing the dumps shows that nothing is reordered, dropped or converted.
  const RawRow row = json(R"({"link": 5, "title": "x", "other": [1]})");
  EXPECT_EQ(r.apply_postprocess(row).dump(), row.dump());
}

class RecipeItemKey : public ::testing::Test {
 protected:
  // Fields title, link, and a derived "num" taken from the link.
  static Recipe with_key_rule(std::string_view key_rule) {
    // `build_item_key` does not run this rule itself; it expects a row that has already been
    // post-processed. The table test therefore writes `num` into its row by hand: "/v?isn=7&bo=3"
    // ends in 3.
    Json doc =
        document(R"({"postprocess": [{"src": "link", "regex": "(\\d+)$", "into": ["num"]}]})");
    doc["key_rule"] = json(key_rule);
    return from_dict(doc);
  }
  // Used for keys of two or more values, with null holding the place of a missing one. A key of a
  // single value is that value itself, so those cases spell it out.
  static std::string key(std::initializer_list<std::optional<std::string>> values) {
    return itemkey::compute(values);
  }
};

TEST_F(RecipeItemKey, RulesAndTheirFallbacks) {
  const RawRow row = json(R"({"title": " Hello ", "link": "/v?isn=7&bo=3", "num": "3"})");
  // Without named fields the key takes the declared fields in their order, trimmed. The derived
  // `num` is left out unless the rule names it.
  const std::string by_fields = key({"Hello", "/v?isn=7&bo=3"});
  struct Case {
    // Several cases share one rule and differ just in the link, so the rule text would not
    // identify a failure.
    const char* label;
    const char* key_rule;
    std::optional<std::string> link;
    std::string expected;
  };
  // Parameter names match without regard to case, and values are percent-decoded and trimmed:
  // "%207" becomes " 7" and then "7". A plus sign stays a plus, so it counts as a value. Values
  // are joined in rule order, not link order, and all of them must be there: with `isn` present
  // and `page` missing, the key falls back to fields. That fallback honours the rule's own field
  // names, which is why `["num"]` gives "3".
  const Case cases[] = {
      {"fields by default", "{}", "/v?isn=7", by_fields},
      {"named fields, derived included", R"({"fields": ["num", "missing", "title"]})", nullopt,
       key({"3", nullopt, "Hello"})},
      {"one param", R"({"mode": 1, "param": "ISN"})", "/view?isn=%207", "7"},
      {"params in rule order", R"({"mode": 1, "params": ["bo", "isn"]})", "/v?isn=7&bo=3",
       key({"3", "7"})},
      {"one param missing", R"({"mode": 1, "params": ["isn", "page"]})", "/v?isn=7", by_fields},
      {"blank param value", R"({"mode": 1, "params": ["isn"]})", "/v?isn=+", "+"},
      {"empty param value", R"({"mode": 1, "params": ["isn"]})", "/v?isn=", by_fields},
      {"param without link", R"({"mode": 1, "params": ["isn"]})", nullopt, by_fields},
      {"param with empty link", R"({"mode": 1, "params": ["isn"]})", "", by_fields},
      {"param mode without params", R"({"mode": 1, "fields": ["num"]})", "/v?isn=7", "3"},
      {"regex group", R"j({"mode": 2, "regex": "/p/(\\d+)"})j", "https://x.kr/p/42/", "42"},
      {"regex whole match", R"({"mode": 2, "regex": "p/\\d+"})", "https://x.kr/p/42", "p/42"},
      {"regex no match", R"j({"mode": 2, "regex": "/q/(\\d+)"})j", "https://x.kr/p/42", by_fields},
      {"regex without link", R"j({"mode": 2, "regex": "(\\d+)"})j", nullopt, by_fields},
      {"regex blank link", R"j({"mode": 2, "regex": "(.*)"})j", "  ", by_fields},
      {"regex does not compile", R"({"mode": 2, "regex": "(\\d+"})", "/p/42", by_fields},
      {"regex mode without regex", R"({"mode": 2, "params": ["isn"]})", "/v?isn=7", by_fields},
      {"fields mode ignores params", R"j({"params": ["isn"], "regex": "(\\d)"})j", "/v?isn=7",
       by_fields},
  };
  // The URL modes read the link passed as an argument, never the row's `link` field, so a null,
  // empty or blank link leads to the field key even though the row holds one. In regex mode the
  // first group is the key if there is one, otherwise the whole match: "42" against "p/42".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(with_key_rule(c.key_rule).build_item_key(row, c.link), c.expected);
  }
}

TEST_F(RecipeItemKey, MalformedRowsStillGiveAKey) {
  Recipe r = with_key_rule("{}");
  struct Case {
    RawRow row;
    std::string expected;
  };
  // Values that are not texts enter the key as their JSON text, so 12 gives "12" and true gives
  // "true". Missing and null values both count as null, and a row that is not an object acts as if
  // each field were missing.
  const Case cases[] = {
      {json(R"({"title": 12, "link": true})"), key({"12", "true"})},
      {json(R"({"title": {"a": [1, 2.5]}})"), key({R"({"a": [1, 2.5]})", nullopt})},
      {json(R"({"link": null})"), key({nullopt, nullopt})},
      {json("[1, 2]"), key({nullopt, nullopt})},
      {json("null"), key({nullopt, nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(r.build_item_key(c.row, nullopt), c.expected);
    // Post-processing must cope with the same rows without throwing. The `num` it may add does not
    // alter the key, since the default rule reads just `title` and `link`.
    EXPECT_EQ(r.build_item_key(r.apply_postprocess(c.row), nullopt), c.expected);
  }
}

}  // namespace
}  // namespace brimlet::core::recipe
