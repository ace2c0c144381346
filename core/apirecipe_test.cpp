/*
 * Pins down what from_dict accepts, which defaults it fills in, and which error it raises for a
 * bad document, along with the exact matching of is_api and map_field. Many cases lay a JSON
 * snippet over one minimal valid document, so that a case spells out only the member it is about.
 * Failures are compared as text that holds both kind and message, because the two error kinds mean
 * different things to a caller. In the tables, SCOPED_TRACE names the input whose expectation
 * broke.
 */
#include "core/apirecipe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimlet::core::apirecipe {
namespace {

// A valid document with the given members added or replaced; "<absent>" removes one.
Json doc_with(const char* extra) {
  // The smallest document that passes: url, list_path and one named field are required, while
  // source matters to is_api alone.
  Json doc = Json::parse(R"({
    "source": "api",
    "url": "https://api.example.com/list",
    "list_path": "data.items",
    "fields": [{"name": "title", "path": "subject"}]
  })");
  const Json members = Json::parse(extra);
  for (const auto& [key, value] : members.items()) {
    // The marker is needed because JSON null cannot stand for absence: several members treat null
    // and absent differently. Erasing a member that is not there does nothing.
    if (value == "<absent>") {
      doc.erase(key);
    } else {
      // Replaces the whole member and does not merge, so a snippet with "fields" discards the
      // title field of the base document.
      doc[key] = value;
    }
  }
  return doc;
}

// The message of the error from_dict raises, with its kind: "{kind}: {message}".
std::string failure_of(const Json& doc) {
  // Only Error and its subclasses are caught; an exception of another family escapes and fails the
  // test. When nothing is thrown, the text "no error" matches none of the expected failures.
  try {
    from_dict(doc);
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

TEST(ApiRecipeTest, IsApiOnlyForObjectsWithSourceApi) {
  // The near misses cover upper case, a trailing space, a null source, an array around a fitting
  // object, and the bare text "api", which is no object.
  const std::pair<const char*, bool> cases[] = {
      {R"({"source": "api"})", true},
      {R"({"source": "API"})", false},
      {R"({"source": "api "})", false},
      {R"({"source": null})", false},
      {R"({"row": "li"})", false},
      {R"([{"source": "api"}])", false},
      {R"("api")", false},
      {"null", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_api(Json::parse(text)), expected);
  }
}

TEST(ApiRecipeTest, ReadsEveryMemberOfAFullDocument) {
  // Mixes lenient input into a valid document: start is a text, size has a fraction, two fields
  // have no usable name, and the key paths contain an empty text and a null.
  const ApiRecipe r = from_dict(Json::parse(R"({
    "source": "api",
    "url": "https://api.example.com/search",
    "method": "get",
    "headers": {"X-B": "2", "Accept": "text/html"},
    "body": {"q": "뉴스", "page": {"n": 1}, "tags": [1, null]},
    "list_path": "result.list",
    "fields": [
      {"name": "title", "path": "subject", "type": "text"},
      {"path": "ignored"},
      {"name": "", "path": "ignored too"},
      {"name": "link", "path": "links.0.href", "type": "url"},
      {"name": "when"}
    ],
    "map": {"url": "link", "title": "title", "published": null, "extra": "anything"},
    "key": {"paths": ["id", "", null, "meta.seq"]},
    "pagination": {"page_path": "page.n", "start": "0", "size": 20.7, "size_path": "rows",
                   "total_path": "result.total", "max_pages": 5},
    "version": 2
  })"));
  EXPECT_EQ(r.url, "https://api.example.com/search");
  EXPECT_EQ(r.method, "get");
  // X-B comes before Accept as in the document; a container that sorts by name would turn them
  // round.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-B", "2"},
                                                                         {"Accept", "text/html"}}));
  // The dump also proves that nested values, the null inside the array and the order of members
  // survive the copy.
  EXPECT_EQ(r.body.dump(), R"({"q":"뉴스","page":{"n":1},"tags":[1,null]})");
  EXPECT_EQ(r.list_path, "result.list");
  // Five entries minus the one without a name and the one with an empty name leave three, so
  // "link" moves to index 1.
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].name, "title");
  EXPECT_EQ(r.fields[1].name, "link");
  EXPECT_EQ(r.fields[1].path, "links.0.href");
  EXPECT_EQ(r.fields[1].type, "url");
  EXPECT_EQ(r.fields[2].path, "");
  EXPECT_EQ(r.fields[2].type, "text");
  ASSERT_EQ(r.map.size(), 4u);
  EXPECT_EQ(r.map[0].first, "url");
  EXPECT_EQ(r.map[2].second, std::nullopt);
  // The role "extra" points to a field that does not exist, and the recipe keeps it, since the map
  // is not checked against the fields.
  EXPECT_EQ(r.map[3].second, "anything");
  EXPECT_EQ(r.key_paths, (std::vector<std::string>{"id", "meta.seq"}));
  EXPECT_EQ(r.pagination.page_path, "page.n");
  // The text "0" is read as the number 0, and below the size 20.7 is cut to 20.
  EXPECT_EQ(r.pagination.start, 0);
  EXPECT_EQ(r.pagination.size, 20);
  EXPECT_EQ(r.pagination.size_path, "rows");
  EXPECT_EQ(r.pagination.total_path, "result.total");
  EXPECT_EQ(r.pagination.max_pages, 5);
  EXPECT_EQ(r.version, 2);
}

TEST(ApiRecipeTest, FillsDefaultsForAbsentAndNullMembers) {
  // Both documents must give the same recipe: the first lacks the optional members, the second
  // sets five of them to null.
  for (const char* extra :
       {"{}", R"({"headers": null, "body": null, "map": null, "key": null, "pagination": null})"}) {
    SCOPED_TRACE(extra);
    const ApiRecipe r = from_dict(doc_with(extra));
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, Json::object());
    EXPECT_TRUE(r.map.empty());
    EXPECT_TRUE(r.key_paths.empty());
    EXPECT_EQ(r.pagination.page_path, std::nullopt);
    EXPECT_EQ(r.pagination.start, 1);
    EXPECT_EQ(r.pagination.size, 10);
    EXPECT_EQ(r.pagination.max_pages, 3);
    EXPECT_EQ(r.version, 1);
  }
  // An explicit null method is kept apart from an absent one.
  EXPECT_EQ(from_dict(doc_with(R"({"method": null})")).method, std::nullopt);
}

// An API that answers with its list at the top is read with the empty list path.
TEST(ApiRecipeTest, TheEmptyListPathIsTheResponseItself) {
  // An empty url is an error, but an empty list_path is a valid path, so it must come back
  // unchanged.
  EXPECT_EQ(from_dict(doc_with(R"({"list_path": ""})")).list_path, "");
}

TEST(ApiRecipeTest, FailsWithApiRecipeErrorInCheckOrder) {
  const std::string url = "ApiRecipeError: api recipe.url is required";
  const std::string list = "ApiRecipeError: api recipe.list_path (결과 배열 경로) is required";
  const std::string fields = "ApiRecipeError: api recipe.fields must have at least one";
  // The first case lacks all three required members and must name url; later ones repair the
  // earlier members to reach the list_path and fields checks. The last case pairs null fields with
  // a bad paging number to show that fields are checked before paging.
  const std::pair<Json, std::string> cases[] = {
      {doc_with(R"({"url": "<absent>", "list_path": "<absent>", "fields": "<absent>"})"), url},
      {doc_with(R"({"url": null, "list_path": null})"), url},
      {doc_with(R"({"url": ""})"), url},
      {doc_with(R"({"list_path": "", "fields": []})"), fields},
      {doc_with(R"({"list_path": null})"), list},
      {doc_with(R"({"list_path": "<absent>"})"), list},
      {doc_with(R"({"fields": "<absent>"})"), fields},
      {doc_with(R"({"fields": [{"path": "x"}]})"), fields},
      {doc_with(R"({"fields": [{"name": "", "path": "x"}, {"name": null}]})"), fields},
      {doc_with(R"({"fields": []})"), fields},
      {doc_with(R"({"fields": null, "pagination": {"start": "x"}})"), fields},
  };
  for (const auto& [doc, expected] : cases) {
    SCOPED_TRACE(doc.dump());
    EXPECT_EQ(failure_of(doc), expected);
  }
  // A url of blanks counts as given, because only the empty text is refused and the value is not
  // trimmed.
  EXPECT_EQ(from_dict(doc_with(R"({"url": "  "})")).url, "  ");
}

TEST(ApiRecipeTest, ReadsPagingNumbersLeniently) {
  struct Case {
    const char* pagination;
    std::int64_t start, size, max_pages;
  };
  // Zero as a number means the default of 3 for max_pages, while the text "0" converts to a real 0
  // and -2 is kept. For start and size a zero stays a zero. The -1.5 shows that fractions are cut
  // toward zero, giving -1, where rounding down would give -2.
  const Case cases[] = {
      {R"({"max_pages": 0})", 1, 10, 3},
      {R"({"max_pages": 0.0})", 1, 10, 3},
      {R"({"max_pages": null})", 1, 10, 3},
      {R"({"max_pages": ""})", 1, 10, 3},
      {R"({"max_pages": 2.9})", 1, 10, 2},
      {R"({"max_pages": "5"})", 1, 10, 5},
      {R"({"max_pages": -2})", 1, 10, -2},
      {R"({"max_pages": "0"})", 1, 10, 0},
      {R"({"start": -1.5, "size": "25"})", -1, 25, 3},
      {R"({"start": 0, "size": 0})", 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pagination);
    Json doc = doc_with("{}");
    // Set directly on the document because the table holds only the paging object, not a snippet
    // with its member name.
    doc["pagination"] = Json::parse(c.pagination);
    const ApiPaging p = from_dict(doc).pagination;
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.max_pages, c.max_pages);
  }
}

// Wrong JSON types fail with a plain ValueError that names the member, never an
// ApiRecipeError and never a foreign exception.
TEST(ApiRecipeTest, WrongTypesFailWithValueErrorsNamingTheMember) {
  // Some rows mark the edge of the lenient number reading: 1e30 lies beyond the 64-bit range of
  // about 9.2e18, "1.5" fails as a text although the number 2.9 is accepted for max_pages, and
  // false is not taken as zero. Indexed names such as fields[1] check that the error points at the
  // entry itself.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url": 5})", "api recipe.url"},
      {R"({"list_path": ["a"]})", "api recipe.list_path"},
      {R"({"method": 1})", "api recipe.method"},
      {R"({"headers": ["X: 1"]})", "api recipe.headers"},
      {R"({"headers": {"X-Page": 2}})", "api recipe.headers.X-Page"},
      {R"({"headers": {"X-None": null}})", "api recipe.headers.X-None"},
      {R"({"body": "a=1&b=2"})", "api recipe.body"},
      {R"({"body": [1]})", "api recipe.body"},
      {R"({"fields": {"name": "t"}})", "api recipe.fields"},
      {R"({"fields": [{"name": "t"}, "x"]})", "api recipe.fields[1]"},
      {R"({"fields": [{"name": 3}]})", "api recipe.fields[0].name"},
      {R"({"fields": [{"name": "t", "path": 0}]})", "api recipe.fields[0].path"},
      {R"({"map": {"title": 1}})", "api recipe.map.title"},
      {R"({"map": "title"})", "api recipe.map"},
      {R"({"key": {"paths": "id"}})", "api recipe.key.paths"},
      {R"({"key": {"paths": ["id", 7]}})", "api recipe.key.paths[1]"},
      {R"({"key": []})", "api recipe.key"},
      {R"({"pagination": [1]})", "api recipe.pagination"},
      {R"({"pagination": {"page_path": 1}})", "api recipe.pagination.page_path"},
      {R"({"pagination": {"start": null}})", "api recipe.pagination.start"},
      {R"({"pagination": {"size": "ten"}})", "api recipe.pagination.size"},
      {R"({"pagination": {"max_pages": false}})", "api recipe.pagination.max_pages"},
      {R"({"pagination": {"max_pages": 1e30}})", "api recipe.pagination.max_pages"},
      {R"({"version": null})", "api recipe.version"},
      {R"({"version": "1.5"})", "api recipe.version"},
  };
  for (const auto& [extra, field] : cases) {
    SCOPED_TRACE(extra);
    const std::string failure = failure_of(doc_with(extra));
    // The prefix tells the two kinds apart: an ApiRecipeError is described with its own name in
    // front and would fail here, even though its class derives from ValueError.
    EXPECT_TRUE(failure.starts_with("ValueError: ")) << failure;
    EXPECT_NE(failure.find(field), std::string::npos) << failure;
  }
  // The document itself is an array, which doc_with cannot build, so this case stands outside the
  // table. Searching backwards from position 0 can match only at the start, which makes it a
  // prefix test.
  EXPECT_EQ(failure_of(Json::array()).rfind("ValueError: api recipe", 0), 0u);
}

TEST(ApiRecipeTest, MapFieldGivesNullForAbsentNullAndEmptyEntries) {
  // Holds one role with a field, one with null and one with the empty text; "published" is left
  // out to cover the absent role.
  const ApiRecipe r =
      from_dict(doc_with(R"({"map": {"title": "t", "url": null, "thumbnail": ""}})"));
  EXPECT_EQ(r.map_field("title"), "t");
  EXPECT_EQ(r.map_field("url"), std::nullopt);
  EXPECT_EQ(r.map_field("thumbnail"), std::nullopt);
  EXPECT_EQ(r.map_field("published"), std::nullopt);
  // Roles are compared exactly, so a different case counts as an absent entry.
  EXPECT_EQ(r.map_field("Title"), std::nullopt);
}

}  // namespace
}  // namespace brimlet::core::apirecipe
