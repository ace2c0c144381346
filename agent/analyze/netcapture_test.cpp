// Lists inside JSON responses, the ranking of candidates, and addresses refused before
// anything is opened.

#include "agent/analyze/netcapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "automation/errors.hpp"
#include "core/urlsafe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::analyze::netcapture {
namespace {

// n objects {"id": i, "title": ...}.
Json rows(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(Json{{"id", i}, {"title", "글 " + std::to_string(i)}});
  return list;
}

// The result is a JSON array, so comparing it with a reported key list checks the order of the
// names as well as their presence.
Json keys(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (const char* name : names)
    out.push_back(name);
  return out;
}

// `name` appears only in the failure message. `path` is the prefix handed to _find_arrays, empty
// when the search starts at the root.
struct FindCase {
  const char* name;
  Json value;
  std::string path;
  std::vector<ArrayFound> expected;
};

// The table fixes what counts as a list worth reporting: at least three elements, the first of
// them an object. Later elements are not looked at, so {"k": 1}, 2, "three", null is reported with
// a count of 4 and the key of its first element, while a list opening with a number is passed over
// even if objects follow.
TEST(FindArrays, ReportsListsOfObjectsInKeyOrder) {
  // The keys run from z down to q, so a result sorted by name would begin with q. Expecting z to s
  // shows both that the order of the document is kept and that the cut comes after eight of the
  // ten.
  const Json ten_keys = Json::parse(
      R"({"z": 0, "y": 1, "x": 2, "w": 3, "v": 4, "u": 5, "t": 6, "s": 7, "r": 8, "q": 9})");
  const FindCase cases[] = {
      {"three at the root", rows(3), "", {{"", 3, keys({"id", "title"})}}},
      {"two are too few", rows(2), "", {}},
      {"an empty list", Json::array(), "", {}},
      {"data.list before the other list, as written",
       Json{{"data", Json{{"list", rows(20)}, {"total", 20}}}, {"banners", rows(5)}},
       "",
       {{"data.list", 20, keys({"id", "title"})}, {"banners", 5, keys({"id", "title"})}}},
      {"first element a number", Json::parse(R"({"a": [1, {"k": 1}, {"k": 2}]})"), "", {}},
      {"first element an object, then anything",
       Json::parse(R"({"a": [{"k": 1}, 2, "three", null]})"),
       "",
       {{"a", 4, keys({"k"})}}},
      {"lists inside a reported list are not searched",
       Json{{"items", Json::array({Json{{"replies", rows(4)}}, 1, 2})}},
       "",
       {{"items", 3, keys({"replies"})}}},
      {"lists of lists are not reported",
       Json{{"pages", Json::array({rows(3), rows(3), rows(3)})}},
       "",
       {}},
      {"dotted keys are not escaped",
       Json{{"a.b", Json{{"c", rows(3)}}}},
       "",
       {{"a.b.c", 3, keys({"id", "title"})}}},
      {"every leading dot goes",
       Json{{"", Json{{".list", rows(3)}}}},
       "",
       {{"list", 3, keys({"id", "title"})}}},
      {"a path given leads",
       Json{{"data", rows(3)}},
       "root",
       {{"root.data", 3, keys({"id", "title"})}}},
      {"the first eight keys of the first element, in its order",
       Json::array({ten_keys, Json::object(), Json::object()}),
       "",
       {{"", 3, keys({"z", "y", "x", "w", "v", "u", "t", "s"})}}},
      {"scalars hold nothing", Json("text"), "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_find_arrays(c.value, c.path), c.expected) << c.name;
  }
}

// What _longest_arrays must agree with: every list, longest first, equal lengths in the
// order found, the first three.
std::vector<ArrayFound> longest_by_sorting(const Json& value) {
  // This is the slow but plain way to get the answer: collect everything, then sort. The sort has
  // to be stable, or lists of equal length could change places and the comparison would fail on
  // ties.
  auto all = _find_arrays(value);
  std::stable_sort(all.begin(), all.end(),
                   [](const ArrayFound& a, const ArrayFound& b) { return a.count > b.count; });
  if (all.size() > LISTS_PER_CANDIDATE) all.resize(LISTS_PER_CANDIDATE);
  return all;
}

// Each value is checked against the sorting helper, which itself relies on _find_arrays. The
// checks at the end state the paths of the first value by hand, so they hold independently of that
// helper.
TEST(LongestArrays, TheThreeLongestLongestFirstEqualOnesInOrderFound) {
  // A chain of objects, each level holding a list: the deepest are the longest.
  Json deep = Json::object();
  Json* level = &deep;
  // Level `depth` holds 3 + depth rows, giving lengths 3 to 42. The three to return are 42, 41 and
  // 40, which lie deepest, so a search that stopped early or kept its first finds would fail.
  for (int depth = 0; depth < 40; ++depth) {
    (*level)["items"] = rows(3 + depth);
    (*level)["next"] = Json::object();
    // The pointer moves down only after both members of the level are set. Adding a member to an
    // object may move the ones already there, which would leave a pointer taken earlier dangling.
    level = &(*level)["next"];
  }
  // The second value mixes ties: lengths 4, 9, 4, 9, 4 for a to e must give b, d, a. The fourth
  // has four equal lists, of which the last is dropped.
  const Json values[] = {
      Json{{"banners", rows(5)}, {"data", Json{{"list", rows(20)}}}},
      Json{{"a", rows(4)}, {"b", rows(9)}, {"c", rows(4)}, {"d", rows(9)}, {"e", rows(4)}},
      Json{{"a", rows(3)}, {"b", rows(3)}, {"c", rows(3)}, {"d", rows(3)}},
      Json{{"x", Json{{"y", rows(7)}}}, {"z", rows(2)}},
      deep,
      Json::array(),
  };
  for (const auto& value : values) {
    EXPECT_EQ(_longest_arrays(value), longest_by_sorting(value)) << value.dump().substr(0, 200);
  }
  const auto picked = _longest_arrays(values[0]);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].path, "data.list");
  EXPECT_EQ(picked[1].path, "banners");
}

Json candidate(const std::string& name, int top_count) {
  return Json{{"url", "http://site.test/" + name}, {"top_count", top_count}};
}

std::vector<std::string> names(const std::vector<Json>& kept) {
  std::vector<std::string> out;
  for (const auto& c : kept)
    out.push_back(c["url"].get<std::string>().substr(17));
  return out;
}

// Five candidates at most are kept, highest `top_count` first and equal counts in order of
// arrival. In the third case five candidates with 3 are followed by one with 9: f goes to the
// front and e, the latest of the equals, drops out.
TEST(Shortlist, KeepsWhatTheStableSortWouldReturn) {
  struct Case {
    std::vector<std::pair<std::string, int>> found;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{"a", 10}, {"b", 10}, {"c", 50}}, {"c", "a", "b"}},
      {{{"a", 7}, {"b", 7}, {"c", 7}, {"d", 7}, {"e", 7}, {"f", 7}}, {"a", "b", "c", "d", "e"}},
      {{{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}, {"e", 3}, {"f", 9}}, {"f", "a", "b", "c", "d"}},
      {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}},
       {"g", "f", "e", "d", "c"}},
      {{{"a", 20}, {"b", 3}, {"c", 10}, {"d", 4}, {"e", 3}, {"f", 10}, {"g", 3}},
       {"a", "c", "f", "d", "b"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // A new shortlist for each case, since candidates added earlier would compete with the later
    // ones.
    Shortlist shortlist;
    for (const auto& [name, count] : c.found)
      shortlist.add(candidate(name, count));
    EXPECT_EQ(names(shortlist.kept()), c.expected);
    EXPECT_EQ(shortlist.empty(), c.expected.empty());
  }
}

TEST(Shortlist, ManyCandidatesAgreeWithSortingThemAll) {
  std::vector<Json> all;
  Shortlist shortlist;
  // The formula gives 3 to 15, and every thousandth candidate gets 20 more, which puts it above
  // all the ordinary ones. For i = 999 it is 3 + 9 + 20 = 32. The largest product, 9999 * 7919, is
  // about 79 million and fits an int.
  for (int i = 0; i < 10000; ++i) {
    // Counts that repeat and rise now and then, so that ties and late winners both occur.
    const int count = 3 + (i * 7919) % 13 + (i % 1000 == 999 ? 20 : 0);
    all.push_back(candidate("n" + std::to_string(i), count));
    shortlist.add(all.back());
  }
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
    return a["top_count"].get<int>() > b["top_count"].get<int>();
  });
  all.resize(RESULT_SIZE);
  // Whole candidates are compared, not only counts, so a tie settled the wrong way shows up
  // through the URL.
  EXPECT_EQ(shortlist.kept(), all);
}

automation::Request request(const std::string& url, const std::string& method = "GET",
                            std::optional<std::string> body = std::nullopt) {
  automation::Request r;
  r.url = url;
  r.method = method;
  r.resource_type = "fetch";
  r.headers = Json{{"Accept", "application/json"}};
  r.post_data = std::move(body);
  return r;
}

std::string numbered(int i) {
  return "http://site.test/api?i=" + std::to_string(i);
}

// URL and method together form the key: the second POST replaces the first, while the GET between
// them stays a record of its own without a body. That leaves two records after three puts.
TEST(RequestRecords, KeepTheLatestRecordOfEachUrlAndMethod) {
  RequestRecords records;
  records.put(request(numbered(1), "POST", R"({"page":1})"));
  records.put(request(numbered(1), "GET"));
  records.put(request(numbered(1), "POST", R"({"page":2})"));
  ASSERT_EQ(records.size(), 2u);
  const RequestRecord* post = records.find(numbered(1), "POST");
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->body, R"({"page":2})");
  EXPECT_EQ(post->headers, (Json{{"Accept", "application/json"}}));
  EXPECT_EQ(records.find(numbered(1), "GET")->body, std::nullopt);
  EXPECT_EQ(records.find(numbered(2), "GET"), nullptr);
}

TEST(RequestRecords, TheOldestGoFirstBeyondTheirNumber) {
  RequestRecords records;
  // Record 0 is put again after every hundredth request, the last time after 2499, so it ends up
  // the newest. The other places go to 501 to 2499, which are 1999 records and make 2000 with
  // record 0. That is why 500 must be gone and 501 still there.
  for (int i = 0; i < 2500; ++i) {
    records.put(request(numbered(i)));
    // Asked again, the first one counts as new.
    if (i % 100 == 99) records.put(request(numbered(0)));
  }
  EXPECT_EQ(records.size(), MAX_REQUEST_RECORDS);
  EXPECT_NE(records.find(numbered(0), "GET"), nullptr);
  EXPECT_EQ(records.find(numbered(1), "GET"), nullptr);
  EXPECT_EQ(records.find(numbered(500), "GET"), nullptr);
  EXPECT_NE(records.find(numbered(501), "GET"), nullptr);
  EXPECT_NE(records.find(numbered(2499), "GET"), nullptr);
}

TEST(RequestRecords, TheOldestGoFirstBeyondTheirBytes) {
  RequestRecords records;
  // Each URL carries over 1 MiB, so twenty records pass the byte limit long before the limit on
  // their number matters.
  const std::string long_path(std::size_t{1} << 20, 'a');
  for (int i = 0; i < 20; ++i)
    records.put(request(numbered(i) + "&x=" + long_path));
  EXPECT_LE(records.bytes(), REQUEST_RECORDS_MAX_BYTES);
  // The lower bound shows that eviction stops once the rest fits, instead of emptying the store.
  EXPECT_GE(records.bytes(), REQUEST_RECORDS_MAX_BYTES / 2);
  EXPECT_EQ(records.find(numbered(0) + "&x=" + long_path, "GET"), nullptr);
  EXPECT_NE(records.find(numbered(19) + "&x=" + long_path, "GET"), nullptr);
  // One record larger than them all is not kept either.
  records.put(request(numbered(99), "POST", std::string(REQUEST_RECORDS_MAX_BYTES, 'b')));
  EXPECT_LE(records.bytes(), REQUEST_RECORDS_MAX_BYTES);
}

TEST(RequestRecords, BodiesAreCutOnWholeCharactersAndMadeValidText) {
  std::string hangul;
  // "가" takes three bytes in UTF-8. The text grows past the limit, so it has to be cut: 65536 / 3
  // * 3 is 65535, and the one byte left over is dropped rather than kept as a broken character.
  while (hangul.size() <= REQUEST_BODY_MAX_BYTES + 10)
    hangul += "가";
  // An empty body stays an empty text and does not turn into "no body". The lone lead byte C3
  // becomes the replacement character U+FFFD, three bytes long.
  const struct {
    std::string sent;
    std::string kept;
  } cases[] = {
      {"a=1&b=2", "a=1&b=2"},
      {"", ""},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
      {std::string(REQUEST_BODY_MAX_BYTES + 1, 'x'), std::string(REQUEST_BODY_MAX_BYTES, 'x')},
      // 65536 is not a multiple of 3: the cut falls back to the last whole character.
      {hangul, hangul.substr(0, REQUEST_BODY_MAX_BYTES / 3 * 3)},
  };
  for (const auto& c : cases) {
    RequestRecords records;
    records.put(request(numbered(1), "POST", c.sent));
    EXPECT_EQ(records.find(numbered(1), "POST")->body, c.kept) << c.sent.substr(0, 20);
  }
}

// Nothing of a refused address is opened: no browser is found here, so an attempt to open
// one would fail with BrowserError rather than the gate's refusal.
collect::browser::BrowserOptions nowhere() {
  return {.locator = automation::BrowserLocator{}};
}

// Only UnsafeUrlError passes. A normal return or another exception is recorded with ADD_FAILURE,
// which does not end the test, so the addresses that follow are still tried.
void expect_refused(const std::string& url) {
  try {
    testkit::run_sync(capture(url, std::nullopt, true, nowhere()));
    ADD_FAILURE() << url << " was not refused";
  } catch (const core::urlsafe::UnsafeUrlError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << url << ": " << describe(e);
  }
}

TEST(Capture, LoopbackIsRefusedBeforeAnythingOpens) {
  testkit::DevLoopback loopback(false);
  // The server really runs, so a request that slipped through would be recorded and the final
  // check on requests() would catch it.
  testkit::FixtureServer site;
  site.get("/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>list</p>", "text/html");
  });
  site.start();
  expect_refused(site.url("/list"));
  expect_refused(site.url_on("localhost", "/list"));
  expect_refused("file:///etc/passwd");
  EXPECT_TRUE(site.requests().empty());
}

TEST(Capture, InternalAddressesAreRefusedBeforeAnythingOpens) {
  // The hosts entry gives an ordinary looking name an internal address, so the refusal of
  // intranet.test depends on what the name resolves to, not on how it is written.
  const std::vector<testkit::HostEntry> hosts = {{"10.0.0.1", "intranet.test"}};
  if (!testkit::in_private_resolver(hosts)) return;
  testkit::FixtureServer internal;
  internal.get("/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  internal.start("10.0.0.1");
  const std::string port = std::to_string(internal.port());
  expect_refused("http://10.0.0.1:" + port + "/list");
  expect_refused("http://intranet.test:" + port + "/list");
  // A link-local address with no fixture behind it: here the type of the exception is the only
  // evidence, as the request log covers just the server on 10.0.0.1.
  expect_refused("http://169.254.169.254/latest/meta-data/");
  EXPECT_TRUE(internal.requests().empty());
}

}  // namespace
}  // namespace brimlet::analyze::netcapture
