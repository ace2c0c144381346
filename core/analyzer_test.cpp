#include "core/analyzer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "base/error.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::core::analyzer {
namespace {

namespace fs = std::filesystem;

// Replaces any earlier content. The stream closes on return, so the whole text is on disk before a
// producer reads it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Points BRIMLET_JS_DIR at a private folder of stand-in scripts for the test's length.
class StandInScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder name, so tests of this fixture do not share scripts
    // when they run side by side.
    dir_ = fs::temp_directory_path() /
           ("brimlet-js-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    js_dir_.emplace("BRIMLET_JS_DIR", dir_.string());
  }
  void TearDown() override {
    // The override ends before the folder goes, so the variable does not name a deleted folder.
    js_dir_.reset();
    fs::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& text) { write_file(dir_ / name, text); }

  fs::path dir_;
  std::optional<testkit::ScopedEnv> js_dir_;
};

TEST_F(StandInScripts, SelectorsBecomeAsciiJsonStringsInEveryPlace) {
  script("patterns.js", "f(__AREA__, [__AREA__])");
  script("columns.js", "g(__ROW__);__ROW__");
  script("rowurls.js", "h(__ROW__)");
  // A quote, a backslash, Hangul, a character beyond the BMP, a control character, and the
  // token itself, which must not be replaced again inside the inserted text.
  const std::string selector = "a[title=\"x\\y\"] 제목 \xF0\x9F\x98\x80\t__ROW__";
  const std::string literal = R"("a[title=\"x\\y\"] \uc81c\ubaa9 \ud83d\ude00\t__ROW__")";
  EXPECT_EQ(patterns_js(selector), "f(" + literal + ", [" + literal + "])");
  // Only the `__ROW__` scripts try the case of a selector holding the token being filled;
  // patterns.js looks for `__AREA__`.
  EXPECT_EQ(columns_js(selector), "g(" + literal + ");" + literal);
  EXPECT_EQ(rowurls_js(selector), "h(" + literal + ")");
  EXPECT_EQ(patterns_js("body"), R"(f("body", ["body"]))");
}

TEST_F(StandInScripts, PayloadKeepsHangulAndSpacedSeparators) {
  script("extract.js", "run(__RECIPE__) || __RECIPE__");
  Json payload = Json::object();
  payload["row"] = "table.board_list tbody > tr";
  // The null attr and the empty selector must both reach the script, not be dropped as unset.
  payload["fields"] = Json::array({
      Json{{"name", "제목"}, {"selector", "td.subject a"}, {"attr", nullptr}},
      Json{{"name", "link"}, {"selector", ""}, {"attr", "href"}},
  });
  // "row" stands before "fields" as it was inserted; a Json type that sorted its keys would fail
  // here.
  const std::string json =
      R"({"row": "table.board_list tbody > tr", "fields": [{"name": "제목", )"
      R"("selector": "td.subject a", "attr": null}, {"name": "link", "selector": "", "attr": "href"}]})";
  EXPECT_EQ(extract_js(payload), "run(" + json + ") || " + json);
}

TEST_F(StandInScripts, ExtractFillsOnlyItsRecipe) {
  script("extract.js", "limit(__MAX_ROWS__, __RECIPE__)");
  // Tokens other than the placeholder, in the script or in the payload, stay as written.
  const Json payload = {{"row", "tr.__MAX_ROWS__"}, {"fields", Json::array()}};
  EXPECT_EQ(extract_js(payload),
            R"(limit(__MAX_ROWS__, {"row": "tr.__MAX_ROWS__", "fields": []}))");
}

TEST_F(StandInScripts, ReadsTheFileAfreshAtEveryCall) {
  script("rowurls.js", "first(__ROW__)");
  EXPECT_EQ(rowurls_js("tr"), R"(first("tr"))");
  // Same file name, new content: a cached script would still answer with "first".
  script("rowurls.js", "second(__ROW__)");
  EXPECT_EQ(rowurls_js("tr"), R"(second("tr"))");
  EXPECT_EQ(_load("rowurls.js"), "second(__ROW__)");
}

TEST_F(StandInScripts, UnreadableScriptFailsNamingThePath) {
  // Nothing has been written to the folder yet, so columns.js is missing.
  const std::string missing = (dir_ / "columns.js").string();
  try {
    columns_js("tr");
    FAIL() << "expected a RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }
  fs::create_directory(dir_ / "extract.js");  // a folder where the file should be
  EXPECT_THROW(extract_js(Json::object()), RuntimeError);
}

// The shipped scripts are found without any setting and each holds one placeholder, its
// own: once it is filled, no token of the __NAME__ form is left for anyone else to fill.
TEST(ShippedScripts, HoldOnlyTheirOwnPlaceholder) {
  if (const char* env = std::getenv("BRIMLET_JS_DIR"); env != nullptr && *env != '\0') {
    GTEST_SKIP() << "BRIMLET_JS_DIR is set";
  }
  struct Case {
    const char* name;
    const char* token;
    std::string filled;
  };
  const Case cases[] = {
      {"patterns.js", "__AREA__", patterns_js("body")},
      {"columns.js", "__ROW__", columns_js("tr")},
      {"rowurls.js", "__ROW__", rowurls_js("tr")},
      {"extract.js", "__RECIPE__", extract_js(Json{{"row", "tr"}, {"fields", Json::array()}})},
  };
  const std::regex token(R"(__[A-Z][A-Z0-9_]*__)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(_load(c.name).find(c.token), std::string::npos);
    std::smatch left;
    EXPECT_FALSE(std::regex_search(c.filled, left, token)) << left.str();
  }
}

// extract.js cuts at the same bounds that the C++ side states.
TEST(ShippedScripts, ExtractBoundsEqualTheHeader) {
  if (const char* env = std::getenv("BRIMLET_JS_DIR"); env != nullptr && *env != '\0') {
    GTEST_SKIP() << "BRIMLET_JS_DIR is set";
  }
  const std::string text = _load("extract.js");
  struct Case {
    const char* name;
    std::size_t value;
  };
  for (const Case& c : {Case{"MAX_ROWS", EXTRACT_MAX_ROWS}, Case{"MAX_CHARS", EXTRACT_MAX_CHARS},
                        Case{"MAX_PAGE_CHARS", EXTRACT_MAX_PAGE_CHARS}}) {
    SCOPED_TRACE(c.name);
    const std::regex decl(std::string(R"(\bconst\s+)") + c.name + R"(\s*=\s*([0-9]+)\s*;)");
    auto found = std::sregex_iterator(text.begin(), text.end(), decl);
    ASSERT_NE(found, std::sregex_iterator()) << "no constant " << c.name;
    EXPECT_EQ((*found)[1].str(), std::to_string(c.value));
    EXPECT_EQ(std::next(found), std::sregex_iterator()) << "declared twice";
  }
}

}  // namespace
}  // namespace brimlet::core::analyzer
