// Reading and writing the session document, without a browser.

#include "automation/storage.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace brimlet::automation::detail {
namespace {

// The three cookies cover a fully filled one, a session cookie with an empty value and an unknown
// member, and one placed by url alone. The three origins cover one to keep, one without entries
// and one that is not http(s).
TEST(StorageState, ReadsCookiesIntoDevToolsParameters) {
  Json state = base::parse_json(R"({
    "cookies": [
      {"name": "sid", "value": "abc", "domain": ".example.com", "path": "/", "expires": 1893456000.5,
       "httpOnly": true, "secure": true, "sameSite": "None"},
      {"name": "pref", "value": "", "domain": "example.com", "path": "/app", "expires": -1,
       "httpOnly": false, "secure": false, "sameSite": "Lax", "partitionKey": "ignored"},
      {"name": "u", "value": "1", "url": "https://other.example/"}
    ],
    "origins": [
      {"origin": "https://example.com", "localStorage": [{"name": "token", "value": "t"}]},
      {"origin": "https://empty.example", "localStorage": []},
      {"origin": "chrome-extension://abc", "localStorage": [{"name": "x", "value": "y"}]}
    ]})");
  StorageImport read = read_storage_state(state);
  // The expiry of "sid" is above 0 and keeps its fraction, while the -1 of "pref" leaves no
  // expires member at all. "partitionKey" is gone, and "u" gains the default path "/" but no
  // flags, since it gave none.
  EXPECT_EQ(read.cookies, base::parse_json(R"([
    {"name": "sid", "value": "abc", "domain": ".example.com", "path": "/", "expires": 1893456000.5,
     "httpOnly": true, "secure": true, "sameSite": "None"},
    {"name": "pref", "value": "", "domain": "example.com", "path": "/app", "httpOnly": false,
     "secure": false, "sameSite": "Lax"},
    {"name": "u", "value": "1", "url": "https://other.example/", "path": "/"}
  ])"));
  // Only web origins with entries need restoring.
  ASSERT_EQ(read.origins.size(), 1u);
  EXPECT_EQ(read.origins[0].origin, "https://example.com");
  EXPECT_EQ(read.origins[0].local_storage,
            base::parse_json(R"([{"name": "token", "value": "t"}])"));

  // A null document and an empty object are both valid and import nothing.
  EXPECT_TRUE(read_storage_state(Json()).cookies.empty());
  EXPECT_TRUE(read_storage_state(Json::object()).origins.empty());
}

// Reading stops at the first failure, so each input has a single fault and is otherwise acceptable
// up to that point; a second fault placed earlier would hide the message under test.
TEST(StorageState, WrongTypesFailNamingTheField) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A null localStorage value is reported as "is required", not as a wrong type, because null is
  // treated like an absent member. The type names in the messages (list, text, integer) come from
  // base::type_name.
  const Case cases[] = {
      {"[]", "storage_state must be an object, got list"},
      {R"({"cookies": {}})", "storage_state.cookies must be a list, got object"},
      {R"({"cookies": [1]})", "storage_state.cookies[0] must be an object, got integer"},
      {R"({"cookies": [{"value": "v", "domain": "d"}]})",
       "storage_state.cookies[0].name is required"},
      {R"({"cookies": [{"name": "a", "value": 1, "domain": "d"}]})",
       "storage_state.cookies[0].value must be a text, got integer"},
      {R"({"cookies": [{"name": "a", "value": "v"}]})",
       "storage_state.cookies[0] needs a domain or a url"},
      {R"({"cookies": [{"name": "a", "value": "v", "domain": "d", "expires": "soon"}]})",
       "storage_state.cookies[0].expires must be a number, got text"},
      {R"({"cookies": [{"name": "a", "value": "v", "domain": "d", "secure": "yes"}]})",
       "storage_state.cookies[0].secure must be true or false, got text"},
      {R"({"cookies": [{"name": "a", "value": "v", "domain": "d", "sameSite": "lax"}]})",
       "storage_state.cookies[0].sameSite must be \"Strict\", \"Lax\" or \"None\", got \"lax\""},
      {R"({"origins": [{"localStorage": []}]})", "storage_state.origins[0].origin is required"},
      {R"({"origins": [{"origin": "https://a", "localStorage": [{"name": "k", "value": null}]}]})",
       "storage_state.origins[0].localStorage[0].value is required"},
      {R"({"origins": [{"origin": "https://a", "localStorage": "k=v"}]})",
       "storage_state.origins[0].localStorage must be a list, got text"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.json);
    try {
      read_storage_state(base::parse_json(c.json));
      // Reached when the reader throws nothing. The failure is recorded without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // Compares the whole message, so rewording an error in the reader means changing the table
      // too.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// "sid" has a real expiry and a sameSite value, which must survive unchanged. "tmp" is a session
// cookie without sameSite, so it exercises the -1 and "Lax" defaults. DevTools extras such as size
// and priority must not appear in the result.
TEST(StorageState, WritesDevToolsCookiesInTheSharedShape) {
  Json devtools = base::parse_json(R"([
    {"name": "sid", "value": "abc", "domain": "127.0.0.1", "path": "/", "expires": 1893456000.25,
     "size": 6, "httpOnly": true, "secure": false, "session": false, "sameSite": "Strict",
     "priority": "Medium", "sameParty": false, "sourceScheme": "NonSecure", "sourcePort": 8080},
    {"name": "tmp", "value": "1", "domain": ".a.example", "path": "/x", "expires": -1, "size": 4,
     "httpOnly": false, "secure": true, "session": true, "priority": "Medium"}
  ])");
  // The second origin has no entries and must be missing from the document.
  std::vector<OriginStorage> origins = {
      {"http://127.0.0.1:8080", base::parse_json(R"([{"name": "k", "value": "v"}])")},
      {"http://empty", Json::array()},
  };
  // Both sides are serialised in the same way, so the test compares the written text, including
  // how numbers such as -1 and 1893456000.25 are printed.
  EXPECT_EQ(base::dumps(make_storage_state(devtools, origins)), base::dumps(base::parse_json(R"({
    "cookies": [
      {"name": "sid", "value": "abc", "domain": "127.0.0.1", "path": "/", "expires": 1893456000.25,
       "httpOnly": true, "secure": false, "sameSite": "Strict"},
      {"name": "tmp", "value": "1", "domain": ".a.example", "path": "/x", "expires": -1,
       "httpOnly": false, "secure": true, "sameSite": "Lax"}
    ],
    "origins": [{"origin": "http://127.0.0.1:8080", "localStorage": [{"name": "k", "value": "v"}]}]
  })")));
}

TEST(StorageState, HasCookiesOnlyWithACookieList) {
  const struct {
    const char* state;
    bool has;
  } cases[] = {
      {R"({"cookies": [{"name": "sid", "value": "abc"}], "origins": []})", true},
      {R"({"cookies": [{}]})", true},
      {R"({"cookies": [], "origins": [{"origin": "http://a.example", "localStorage": []}]})",
       false},
      {R"({"cookies": {"name": "sid"}})", false},
      {R"({"cookies": "sid=abc"})", false},
      {R"({"cookies": null})", false},
      {R"({"origins": []})", false},
      {R"([{"cookies": [1]}])", false},
      {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_cookies(base::parse_json(c.state)), c.has) << c.state;
}

}  // namespace
}  // namespace brimlet::automation::detail
