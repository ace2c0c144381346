#include "agent/collect/api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "core/apirecipe.hpp"
#include "core/urlsafe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect::api {
namespace {

namespace asio = boost::asio;
using core::apirecipe::ApiRecipe;
using core::apirecipe::from_dict;
using testkit::run_sync;

const std::string INTERNAL = "내부/비공개 주소로는 수집할 수 없습니다.";
const Timestamp NOW = *base::make_utc(2024, 3, 10, 12, 0, 0);

// ---------------------------------------------------------------------------------------
// A JSON list API on loopback: 25 news items, paged by a page number and a page size in the
// POST body or the GET query, with a total at data.total.

// What the API was asked, as the fixture server logged it.
using Seen = testkit::LoggedRequest;

class ListApi {
 public:
  ListApi() {
    auto list = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.get("/api/list", list);
    server_.post("/api/list", list);
    server_.post("/api/raw", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(raw_answer, "application/json");
    });
    server_.post("/api/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error": "boom"})", "application/json");
    });
    server_.post("/api/metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/", 307);
    });
    server_.post("/api/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url_on("meta.example", "/api/list"), 307);
    });
    // The same server under another name is another origin.
    server_.post("/api/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url_on("localhost", "/api/list"), 307);
    });
    server_.post("/api/same", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/api/list", 308);
    });
    server_.post("/api/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    // One item on every page, however far paging goes.
    server_.post("/api/endless", [this](const httplib::Request& req, httplib::Response& res) {
      note("endless");
      const Json body = Json::parse(req.body);
      res.set_content(Json({{"data", {{"items", {{{"id", body.value("page", 0)}}}}}}}).dump(),
                      "application/json");
    });
    // crowd_size small items on every page.
    server_.post("/api/crowd", [this](const httplib::Request&, httplib::Response& res) {
      std::string items;
      for (std::size_t i = 0; i < crowd_size; ++i)
        items += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
      res.set_content(R"({"data": {"items": [)" + items + "]}}", "application/json");
    });
    // A body of exactly sized_body bytes.
    server_.post("/api/sized", [this](const httplib::Request&, httplib::Response& res) {
      const std::string head = R"({"data": {"items": [{"t": ")";
      const std::string tail = R"("}]}})";
      res.set_content(head + std::string(sized_body - head.size() - tail.size(), 'x') + tail,
                      "application/json");
    });
    server_.start();
  }

  std::string url(const std::string& path_and_query) const { return server_.url(path_and_query); }
  int port() const { return server_.port(); }

  // What the server answers; set before requests are made.
  Json total = 25;
  std::int64_t first_page = 1;  // the page number that holds the first items
  std::int64_t fail_from_page = -1;
  std::string raw_answer;
  std::size_t crowd_size = 0;
  std::size_t sized_body = 0;

  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Seen> seen() const { return server_.requests(); }
  void clear_log() { server_.clear_log(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::int64_t page = 1, size = 10;
    if (req.method == "GET") {
      if (req.has_param("page")) page = std::stoll(req.get_param_value("page"));
      if (req.has_param("size")) size = std::stoll(req.get_param_value("size"));
    } else {
      const Json body = Json::parse(req.body);
      page = body.value("page", page);
      if (body.contains("paging")) size = body["paging"].value("size", size);
    }
    note("page " + std::to_string(page));
    if (page == fail_from_page) {
      res.status = 500;
      res.set_content("broken", "text/plain");
      return;
    }
    if (size <= 0) size = 10;
    Json items = Json::array();
    for (std::int64_t i = (page - first_page) * size; i < (page - first_page + 1) * size; ++i) {
      if (i < 0 || i >= 25) continue;
      items.push_back({{"id", 1000 + i},
                       {"title", "기사 " + std::to_string(i)},
                       {"link", "https://news.example/a/" + std::to_string(i)},
                       {"meta", {{"date", "2024-03-05 10:00"}}}});
    }
    res.set_content(Json({{"data", {{"items", items}, {"total", total}}}}).dump(),
                    "application/json");
  }

  std::mutex mutex_;  // guards events_
  std::vector<std::string> events_;
  testkit::FixtureServer server_;  // stops first, before what its handlers touch
};

ApiRecipe list_recipe(const std::string& url, const Json& extra = Json::object()) {
  Json doc = {{"url", url},
              {"list_path", "data.items"},
              {"fields",
               {{{"name", "id"}, {"path", "id"}},
                {{"name", "title"}, {"path", "title"}},
                {{"name", "link"}, {"path", "link"}}}},
              {"map", {{"title", "title"}, {"url", "link"}}}};
  for (const auto& [key, value] : extra.items())
    doc[key] = value;
  return from_dict(doc);
}

// Pauses that only leave a mark among the server's events.
Pause noted_pause(ListApi& api) {
  return [&api]() -> asio::awaitable<void> {
    api.note("pause");
    co_return;
  };
}

class ApiCollectTest : public ::testing::Test {
 protected:
  ApiRecipe recipe(const std::string& path, const Json& extra = Json::object()) {
    return list_recipe(api_.url(path), extra);
  }

  // Fetches and notes each pause among the server's page events.
  std::vector<Json> fetch(const ApiRecipe& r, std::int64_t max_pages,
                          std::vector<std::string>* progress = nullptr, const Headers& extra = {}) {
    return gather(r, max_pages, progress, extra).rows;
  }
  Gathered gather(const ApiRecipe& r, std::int64_t max_pages,
                  std::vector<std::string>* progress = nullptr, const Headers& extra = {}) {
    Progress on_progress;
    if (progress) {
      on_progress = [progress](std::int64_t page, std::int64_t pages, std::size_t items) {
        progress->push_back(std::to_string(page) + "/" + std::to_string(pages) + ":" +
                            std::to_string(items));
      };
    }
    return run_sync(_fetch_all(r, extra, max_pages, on_progress, noted_pause(api_)));
  }

  testkit::DevLoopback loopback_;
  ListApi api_;
};

std::string describe_failure(const std::function<void()>& action) {
  try {
    action();
    return "no error";
  } catch (const std::exception& e) {
    return describe(e);
  }
}

// ---------------------------------------------------------------------------------------
// Paging

// The stop rules: an announced total, the page limit and an empty list; pauses only
// between two requests.
TEST_F(ApiCollectTest, PagesUntilTheTotalTheLimitOrAnEmptyList) {
  const struct Case {
    const char* name;
    Json total;
    std::int64_t size, start, max_pages;
    bool with_total_path;
    std::vector<std::string> events;
    std::size_t items;
  } cases[] = {
      {"25 of 10 per page: three pages",
       25,
       10,
       1,
       10,
       true,
       {"page 1", "pause", "page 2", "pause", "page 3"},
       25},
      {"total as text",
       "25",
       10,
       1,
       10,
       true,
       {"page 1", "pause", "page 2", "pause", "page 3"},
       25},
      {"total with a fraction, cut", 20.9, 10, 1, 10, true, {"page 1", "pause", "page 2"}, 20},
      {"total 0: one page", 0, 10, 1, 10, true, {"page 1"}, 10},
      {"negative total: one page", -5, 10, 1, 10, true, {"page 1"}, 10},
      {"size 0 is read as 1", 2, 0, 1, 10, true, {"page 1", "pause", "page 2"}, 20},
      {"the limit comes first", 25, 10, 1, 2, true, {"page 1", "pause", "page 2"}, 20},
      {"one page", 25, 10, 1, 1, true, {"page 1"}, 10},
      {"no pages at all", 25, 10, 1, 0, true, {}, 0},
      {"negative limit", 25, 10, 1, -3, true, {}, 0},
      {"start 0", 25, 10, 0, 10, true, {"page 0", "pause", "page 1", "pause", "page 2"}, 25},
      {"unreadable total: the empty list ends it",
       "many",
       10,
       1,
       10,
       true,
       {"page 1", "pause", "page 2", "pause", "page 3", "pause", "page 4"},
       25},
      {"null total",
       nullptr,
       10,
       1,
       5,
       true,
       {"page 1", "pause", "page 2", "pause", "page 3", "pause", "page 4"},
       25},
      {"list total",
       Json::array({25}),
       10,
       1,
       4,
       true,
       {"page 1", "pause", "page 2", "pause", "page 3", "pause", "page 4"},
       25},
      {"true is not a total", true, 10, 1, 2, true, {"page 1", "pause", "page 2"}, 20},
      {"no total path",
       25,
       10,
       1,
       10,
       false,
       {"page 1", "pause", "page 2", "pause", "page 3", "pause", "page 4"},
       25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListApi api;
    api.total = c.total;
    api.first_page = c.start;
    Json paging = {
        {"page_path", "page"}, {"size_path", "paging.size"}, {"size", c.size}, {"start", c.start}};
    if (c.with_total_path) paging["total_path"] = "data.total";
    const ApiRecipe r = list_recipe(api.url("/api/list"), {{"pagination", paging}});
    const Gathered gathered = run_sync(_fetch_all(r, {}, c.max_pages, {}, noted_pause(api)));
    const auto& items = gathered.rows;
    EXPECT_FALSE(gathered.cut);
    EXPECT_EQ(api.events(), c.events);
    EXPECT_EQ(items.size(), c.items);
    if (!items.empty()) {
      EXPECT_EQ(items.front()["id"], 1000);
    }
  }
}

// The hook of whoever runs the collection comes right before each request, after the pause.
TEST_F(ApiCollectTest, TheHookBeforeEachRequestComesAfterThePause) {
  api_.total = 25;
  const ApiRecipe r = recipe("/api/list", {{"pagination", {{"page_path", "page"}, {"size", 10}}}});
  std::vector<std::string> urls;
  BeforeRequest hook = [this, &urls](std::string url) -> asio::awaitable<void> {
    api_.note("hook");
    urls.push_back(std::move(url));
    co_return;
  };
  const Gathered gathered = run_sync(_fetch_all(r, {}, 5, {}, noted_pause(api_), std::move(hook)));
  EXPECT_EQ(gathered.rows.size(), 25u);
  EXPECT_EQ(api_.events(),
            (std::vector<std::string>{"hook", "page 1", "pause", "hook", "page 2", "pause", "hook",
                                      "page 3", "pause", "hook", "page 4"}));
  EXPECT_EQ(urls, std::vector<std::string>(4, api_.url("/api/list")));
}

// Page numbers go into the body from `start` on, while the progress counts from 1; a
// failing progress display changes nothing.
TEST_F(ApiCollectTest, ProgressCountsPagesFromOne) {
  api_.first_page = 0;
  const ApiRecipe r =
      recipe("/api/list",
             {{"pagination", {{"page_path", "page"}, {"start", 0}, {"total_path", "data.total"}}}});
  std::vector<std::string> progress;
  const auto items = fetch(r, 5, &progress);
  EXPECT_EQ(progress, (std::vector<std::string>{"1/5:10", "2/5:20", "3/5:25"}));
  ASSERT_EQ(items.size(), 25u);
  EXPECT_EQ(items[24]["title"], "기사 24");
  std::vector<std::string> bodies;
  for (const auto& s : api_.seen())
    bodies.push_back(s.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"page": 0})", R"({"page": 1})", R"({"page": 2})"}));

  // Awaited from a task, as callers do, with a progress display that always fails.
  const Progress failing = [](std::int64_t, std::int64_t, std::size_t) {
    throw RuntimeError("display");
  };
  const Pause quick = []() -> asio::awaitable<void> { co_return; };
  auto collect = [&]() -> asio::awaitable<std::vector<Json>> {
    co_return (co_await _fetch_all(r, {}, 5, failing, quick)).rows;
  };
  EXPECT_EQ(run_sync(collect()).size(), 25u);
}

// A failure on a later page ends the whole fetch; what earlier pages gave is dropped.
TEST_F(ApiCollectTest, AFailingPageEndsTheFetch) {
  api_.fail_from_page = 2;
  const ApiRecipe r = recipe("/api/list", {{"pagination", {{"page_path", "page"}}}});
  try {
    fetch(r, 3);
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body(), "broken");
  }
  EXPECT_EQ(api_.events(), (std::vector<std::string>{"page 1", "pause", "page 2"}));
}

Json cut_of(const Gathered& gathered) {
  return gathered.cut ? gathered.cut->to_json() : Json(nullptr);
}

// A stored collection has no cap of 20 pages: it reads the pages its recipe asks for, up to
// API_MAX_PAGES. Only a fetch that the cap stopped before the paging ended is cut.
TEST_F(ApiCollectTest, PagesFollowTheRecipeUpToTheApiPageCap) {
  const struct Case {
    const char* path;
    std::int64_t max_pages;
    std::size_t requests;
    Json cut;
  } cases[] = {
      {"/api/endless", 150, 150, nullptr},
      {"/api/endless", API_MAX_PAGES, API_MAX_PAGES, nullptr},
      {"/api/endless", 1200, API_MAX_PAGES,
       Json::parse(R"({"bound": "pages", "limit": 1000, "page": 1000})")},
      {"/api/list", 1200, 4, nullptr},  // the fourth page is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_pages));
    ListApi api;
    std::vector<std::string> progress;
    Progress on_progress = [&](std::int64_t page, std::int64_t pages, std::size_t items) {
      progress.push_back(std::to_string(page) + "/" + std::to_string(pages) + ":" +
                         std::to_string(items));
    };
    const Pause quick = []() -> asio::awaitable<void> { co_return; };
    const Gathered gathered =
        run_sync(_fetch_all(list_recipe(api.url(c.path), {{"pagination", {{"page_path", "page"}}}}),
                            {}, c.max_pages, on_progress, quick));
    EXPECT_EQ(api.seen().size(), c.requests);
    EXPECT_EQ(cut_of(gathered), c.cut);
    if (std::string(c.path) == "/api/endless") {
      ASSERT_EQ(gathered.rows.size(), c.requests);
      EXPECT_EQ(gathered.rows.back()["id"], c.requests);
      const auto pages = std::to_string(std::min(c.max_pages, API_MAX_PAGES));
      EXPECT_EQ(progress.back(),
                std::to_string(c.requests) + "/" + pages + ":" + std::to_string(c.requests));
    } else {
      EXPECT_EQ(gathered.rows.size(), 25u);
    }
  }
}

// The items of one collection are bounded across its pages: the item that would pass the
// bound, and everything after it, is left out, and the items before it come back with the
// cut. No further page is requested.
TEST_F(ApiCollectTest, TooManyItemsCutTheCollection) {
  api_.crowd_size = 12000;
  Gathered gathered = gather(recipe("/api/crowd"), 5);
  EXPECT_EQ(cut_of(gathered), Json::parse(R"({"bound": "items", "limit": 20000, "page": 2})"));
  ASSERT_EQ(gathered.rows.size(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(gathered.rows.back()["id"], 7999);
  EXPECT_EQ(api_.seen().size(), 2u);

  api_.clear_log();
  api_.crowd_size = COLLECTION_ITEMS_MAX + 1;
  gathered = gather(recipe("/api/crowd"), 5);
  EXPECT_EQ(cut_of(gathered), Json::parse(R"({"bound": "items", "limit": 20000, "page": 1})"));
  EXPECT_EQ(gathered.rows.size(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(api_.seen().size(), 1u);

  // Pages of one item of RESPONSE_MAX_BYTES: three fit in the bytes bound, the fourth ends it.
  api_.clear_log();
  api_.sized_body = RESPONSE_MAX_BYTES;
  gathered = gather(recipe("/api/sized", {{"pagination", {{"page_path", "page"}}}}), 6);
  EXPECT_EQ(cut_of(gathered),
            (Json{{"bound", "bytes"}, {"limit", COLLECTION_BYTES_MAX}, {"page", 4}}));
  EXPECT_EQ(gathered.rows.size(), 3u);
  EXPECT_EQ(api_.seen().size(), 4u);
}

// One response body may take RESPONSE_MAX_BYTES and not a byte more.
TEST_F(ApiCollectTest, ResponseBodiesAreBounded) {
  api_.sized_body = RESPONSE_MAX_BYTES;
  const Json answer = _request(recipe("/api/sized"), Json::object(), {});
  EXPECT_EQ(answer["data"]["items"][0]["t"].get_ref<const std::string&>().size(),
            RESPONSE_MAX_BYTES - 32);  // the JSON around the text takes 32 bytes
  api_.sized_body = RESPONSE_MAX_BYTES + 1;
  const std::string refused = describe_failure([&] { fetch(recipe("/api/sized"), 1); });
  EXPECT_TRUE(refused.starts_with("ConnectionError: the response is larger than 8388608 bytes"))
      << refused;
}

// ---------------------------------------------------------------------------------------
// The request

// GET puts the body's texts, numbers and true/false into the query: a parameter already
// there is replaced in its place, lists, objects and null stay out, and the query is
// form-encoded anew.
TEST_F(ApiCollectTest, GetRebuildsTheQuery) {
  ApiRecipe r = recipe("/api/list");
  r.url = api_.url(
      "/api/list?q=%EC%84%9C%EC%9A%B8+%ED%8A%B9%EB%B3%84%EC%8B%9C&page=1&"
      "a=1&flag&&a=%7e2&x=a%2Bb#top");
  r.method = "get";
  r.body = Json::parse(R"({"page": 1, "t": true, "f": false, "rate": 1.5, "big": 1e16,
                           "ids": [1, 2], "filter": {"k": 1}, "none": null, "s": "가 나/&="})");
  r.pagination.page_path = "page";
  fetch(r, 2);
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string query_tail =
      "&a=~2&flag=&x=a%2Bb&t=True&f=False&rate=1.5&big=1e%2B16&s=%EA%B0%80+%EB%82%98%2F%26%3D";
  EXPECT_EQ(seen[0].target,
            "/api/list?q=%EC%84%9C%EC%9A%B8+%ED%8A%B9%EB%B3%84%EC%8B%9C&page=1" + query_tail);
  EXPECT_EQ(seen[1].target,
            "/api/list?q=%EC%84%9C%EC%9A%B8+%ED%8A%B9%EB%B3%84%EC%8B%9C&page=2" + query_tail);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.body, "");
    EXPECT_FALSE(s.headers.count("Content-Type"));
    EXPECT_EQ(s.headers.find("Accept")->second, "application/json");
  }

  // An empty body leaves the URL exactly as written.
  ApiRecipe plain = recipe("/api/list");
  plain.url = api_.url("/api/list?page=1&x=%7e+y");
  plain.method = "GET";
  fetch(plain, 1);
  EXPECT_EQ(api_.seen().back().target, "/api/list?page=1&x=%7e+y");
}

// Other methods send the body as spaced JSON with non-ASCII as is, "{}" when empty.
TEST_F(ApiCollectTest, PostSendsTheBodyAsJson) {
  ApiRecipe r = recipe("/api/list");
  r.body = Json::parse(R"({"page": 1, "t": true, "q": "서울", "paging": {"size": 5},
                           "ids": [1, 2.0]})");
  r.pagination.page_path = "page";
  fetch(r, 2);
  ApiRecipe empty = recipe("/api/list");
  empty.method = std::nullopt;  // a document's null method is POST
  fetch(empty, 1);
  ApiRecipe blank = recipe("/api/list");
  blank.method = "";
  fetch(blank, 1);
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body,
            R"({"page": 1, "t": true, "q": "서울", "paging": {"size": 5}, "ids": [1, 2.0]})");
  EXPECT_EQ(seen[1].body,
            R"({"page": 2, "t": true, "q": "서울", "paging": {"size": 5}, "ids": [1, 2.0]})");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[3].body, "{}");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
  }
}

// Later sources replace earlier headers of the same name, whatever the letter case; no
// user agent of our own goes out.
TEST_F(ApiCollectTest, HeaderPrecedence) {
  ApiRecipe r = recipe("/api/list");
  r.headers = {{"accept", "text/html"}, {"X-Key", "from-recipe"}, {"Referer", "https://x/"}};
  fetch(r, 1, nullptr, {{"x-key", "secret"}, {"Authorization", "Bearer t"}});
  ApiRecipe typed = recipe("/api/list");
  typed.headers = {{"content-type", "application/json; charset=utf-8"}, {"User-Agent", "UA/1"}};
  fetch(typed, 1);
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[0].headers;
  EXPECT_EQ(h.count("Accept"), 1u);
  EXPECT_EQ(h.find("Accept")->second, "text/html");
  EXPECT_EQ(h.count("X-Key"), 1u);
  EXPECT_EQ(h.find("X-Key")->second, "secret");
  EXPECT_EQ(h.find("Authorization")->second, "Bearer t");
  EXPECT_EQ(h.find("Referer")->second, "https://x/");
  EXPECT_EQ(h.count("User-Agent"), 0u);
  EXPECT_EQ(seen[1].headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen[1].headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(seen[1].headers.find("User-Agent")->second, "UA/1");
}

TEST(HeadersFromJson, TextsOnlyAndNoValuesInErrors) {
  EXPECT_EQ(headers_from_json(Json::parse(R"({"Cookie": "a=1", "X-Token": "t"})"), "secret"),
            (Headers{{"Cookie", "a=1"}, {"X-Token", "t"}}));
  EXPECT_TRUE(headers_from_json(nullptr, "secret").empty());
  EXPECT_EQ(describe_failure([] { headers_from_json(Json::array(), "secret.headers"); }),
            "ValueError: secret.headers must be an object, got list");
  EXPECT_EQ(describe_failure(
                [] { headers_from_json(Json::parse(R"({"X-Pin": 1234})"), "secret.headers"); }),
            "ValueError: secret.headers.X-Pin must be a text, got integer");
}

// Responses that cannot be read end the request with an error that names the URL; so do
// error statuses. A redirect toward the cloud metadata address is refused at the gate,
// before any connection to it is opened.
TEST_F(ApiCollectTest, FailuresOfOneRequest) {
  const ApiRecipe raw = recipe("/api/raw");
  api_.raw_answer = "<html>점검 중</html>";
  const std::string not_json = describe_failure([&] { _request(raw, Json::object(), {}); });
  EXPECT_TRUE(
      not_json.starts_with("ValueError: the API response from " + raw.url + " is not valid JSON ("))
      << not_json;
  api_.raw_answer = "{\"t\": \"caf\xe9\"}";
  EXPECT_EQ(describe_failure([&] { _request(raw, Json::object(), {}); }),
            "ValueError: the API response from " + raw.url + " is not UTF-8 text");

  try {
    _request(recipe("/api/fail"), Json::object(), {});
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body(), R"({"error": "boom"})");
  }
  EXPECT_EQ(describe_failure([&] { _request(recipe("/api/metadata"), Json::object(), {}); }),
            "UnsafeUrlError: " + INTERNAL);

  // Secrets stay out of every error text.
  for (const char* path : {"/api/raw", "/api/fail", "/api/metadata"}) {
    const std::string text = describe_failure([&] {
      _request(recipe(path), Json::object(), {{"Authorization", "Bearer s3cr3t"}});
    });
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
}

// The URL gate runs before anything is sent; without the development setting the loopback
// fixture is itself refused.
TEST_F(ApiCollectTest, TheUrlGateComesFirst) {
  ApiRecipe internal = recipe("/api/list");
  internal.url = "http://10.255.255.1/api/list";
  EXPECT_EQ(describe_failure([&] { _request(internal, Json::object(), {}); }),
            "UnsafeUrlError: " + INTERNAL);
  ApiRecipe file = recipe("/api/list");
  file.url = "file:///etc/passwd";
  EXPECT_EQ(describe_failure([&] { _request(file, Json::object(), {}); }),
            "UnsafeUrlError: 지원하지 않는 주소 형식입니다: file");
  const testkit::DevLoopback refused(false);
  EXPECT_EQ(describe_failure([&] { fetch(recipe("/api/list"), 3); }),
            "UnsafeUrlError: " + INTERNAL);
  EXPECT_TRUE(api_.seen().empty());
}

// The channel's secrets go to the recipe's origin only: a redirect to another origin keeps
// the method, the body and the ordinary headers but drops the extra headers; a redirect
// within the origin keeps them all. Every target passes the URL gate first.
TEST_F(ApiCollectTest, SecretsStayWithTheRecipeOrigin) {
  const Headers secrets = {{"x-csrf-token", "s"}, {"sc-userid", "s"}, {"X-Key", "s"}};
  const std::string port = std::to_string(api_.port());
  const struct Case {
    const char* path;
    bool kept;
    std::string host;
  } cases[] = {{"/api/same", true, "127.0.0.1:" + port}, {"/api/away", false, "localhost:" + port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ApiRecipe r = recipe(c.path);
    r.headers = {{"X-Recipe", "r"}, {"X-Key", "from-recipe"}};
    const Json answer = _request(r, Json{{"page", 2}}, secrets);
    EXPECT_EQ(answer["data"]["items"].size(), 10u);
    EXPECT_EQ(answer["data"]["items"][0]["id"], 1010);
    const auto seen = api_.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].target, c.path);
    const Seen& s = seen.back();
    EXPECT_EQ(s.target, "/api/list");
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, R"({"page": 2})");
    auto header = [&](const char* name) {
      const auto it = s.headers.find(name);
      return it == s.headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Host"), c.host);
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("X-Recipe"), "r");
    // A recipe header replaced by an extra one is a secret all the same.
    for (const char* name : {"X-Csrf-Token", "Sc-Userid", "X-Key"}) {
      EXPECT_EQ(header(name), c.kept ? "s" : "<none>") << name;
    }
  }

  // A target that the URL gate refuses ends the request with the gate's own message.
  const std::size_t before = api_.seen().size();
  EXPECT_EQ(describe_failure([&] { _request(recipe("/api/file"), Json::object(), secrets); }),
            "UnsafeUrlError: 지원하지 않는 주소 형식입니다: file");
  EXPECT_EQ(api_.seen().size(), before + 1);
}

// Names resolved when connecting: api.example and meta.example come from a private hosts
// file. Without the development setting the connection gate refuses the loopback fixture
// even when the URL check is left out; with it, the fixture answers, while a redirect to a
// name that resolves to a private address is refused at connect time.
TEST_F(ApiCollectTest, TheConnectionGateJudgesResolvedAddresses) {
  const std::string port = std::to_string(api_.port());
  const std::vector<testkit::HostEntry> hosts = {{"127.0.0.1", "api.example"},
                                                 {"10.0.0.1", "meta.example"}};
  if (!testkit::in_private_resolver(hosts)) return;
  std::string lines;
  auto line = [&](const std::function<void()>& action) {
    lines += describe_failure(action) + "\n";
  };
  ApiRecipe r = recipe("/api/list");
  r.url = "http://api.example:" + port + "/api/list";
  core::urlsafe::_override_dev_allow_loopback(false);
  line([&] { _request(r, Json::object(), {}); });
  line([&] {
    base::http::Request direct;
    direct.url = r.url;
    direct.gate = [](const sockaddr& a) { core::urlsafe::assert_public_address(a); };
    base::http::perform(direct);
  });
  core::urlsafe::_override_dev_allow_loopback(true);
  line([&] {
    const Json answer = _request(r, Json::object(), {});
    throw RuntimeError(std::to_string(answer["data"]["items"].size()) + " items");
  });
  ApiRecipe away = recipe("/api/elsewhere");
  away.url = "http://api.example:" + port + "/api/elsewhere";
  line([&] { _request(away, Json::object(), {}); });
  EXPECT_EQ(lines, "UnsafeUrlError: " + INTERNAL + "\nUnsafeUrlError: " + INTERNAL +
                       "\nRuntimeError: 10 items\nUnsafeUrlError: " + INTERNAL + "\n");
  // The fixture saw the fetch and the first hop of the redirect, nothing else.
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/list");
  EXPECT_EQ(seen[1].target, "/api/elsewhere");
}

// ---------------------------------------------------------------------------------------
// Text forms and items

TEST(TextForm, OfEveryKindOfValue) {
  const Json values = base::parse_json_exact(R"([
    "그대로 ", 12000, 12000.0, -7, 0.0001, 0.00001, 1e16, 1e15, -0.0, 100,
    18446744073709551615, 123456789012345678901234567890, true, false,
    ["a", 1, 2.5, true, null, {"k": "값"}], {"k": "v", "n": [1e-7]}, [], {}
  ])");
  const char* expected[] = {
      "그대로 ",
      "12000",
      "12000.0",
      "-7",
      "0.0001",
      "1e-05",
      "1e+16",
      "1000000000000000.0",
      "-0.0",
      "100",
      "18446744073709551615",
      "123456789012345678901234567890",
      "True",
      "False",
      R"(["a", 1, 2.5, true, null, {"k": "값"}])",
      R"({"k": "v", "n": [1e-07]})",
      "[]",
      "{}",
  };
  ASSERT_EQ(values.size(), std::size(expected));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(text_form(values[i]), expected[i]);
  }
  EXPECT_EQ(text_form(nullptr), std::nullopt);
}

ApiRecipe item_recipe(const char* extra = "") {
  return from_dict(Json::parse(std::string(R"({
    "url": "https://news.example/api", "list_path": "items",
    "fields": [
      {"name": "id", "path": "id"},
      {"name": "title", "path": "title"},
      {"name": "link", "path": "link"},
      {"name": "date", "path": "meta.date"},
      {"name": "thumb", "path": "images.0.src"},
      {"name": "price", "path": "price"}
    ],
    "map": {"title": "title", "url": "link", "published": "date", "thumbnail": "thumb"})") +
                               extra + "}"));
}

TEST(ToItem, RolesDataAndKeyFromTheRawItem) {
  const Json raw = base::parse_json_exact(R"({
    "id": 123456789012345678901234567890, "title": "서울 아파트 시세", "link": "https://news.example/a/1",
    "meta": {"date": "2024-03-05 10:30"}, "images": [{"src": "https://img.example/1.jpg"}],
    "price": 12000.0, "extra": "not a field"})");
  const PreparedItem item = _to_item(raw, item_recipe(), NOW);
  EXPECT_EQ(item.title, "서울 아파트 시세");
  EXPECT_EQ(item.source_url, "https://news.example/a/1");
  EXPECT_EQ(item.thumbnail_url, "https://img.example/1.jpg");
  EXPECT_EQ(item.published_at, base::make_utc(2024, 3, 5, 10, 30));
  // Without key paths every field value forms the key, in field order.
  EXPECT_EQ(item.item_key,
            "123456789012345678901234567890\x1f서울 아파트 시세\x1fhttps://news.example/a/1\x1f"
            "2024-03-05 10:30\x1fhttps://img.example/1.jpg\x1f"
            "12000.0");
  EXPECT_EQ(base::dumps(item.data),
            R"({"id": "123456789012345678901234567890", "title": "서울 아파트 시세", )"
            R"("link": "https://news.example/a/1", "date": "2024-03-05 10:30", )"
            R"("thumb": "https://img.example/1.jpg", "price": "12000.0"})");

  // Key paths pick their values from the raw item, fields or not; a missing one is empty.
  const ApiRecipe keyed = item_recipe(R"(, "key": {"paths": ["price", "extra", "nope", "id"]})");
  EXPECT_EQ(_to_item(raw, keyed, NOW).item_key,
            "12000.0\x1fnot a field\x1f\x1f"
            "123456789012345678901234567890");
  Json whole = raw;
  whole["price"] = 12000;
  EXPECT_EQ(_to_item(whole, keyed, NOW).item_key,
            "12000\x1fnot a field\x1f\x1f"
            "123456789012345678901234567890");
  EXPECT_EQ(_to_item(whole, keyed, NOW).data["price"], "12000");
}

// Values with nothing to show give null roles: null, blank texts, false, zero, empty lists
// and objects; the data keeps their text forms.
TEST(ToItem, EmptyRoleValues) {
  const struct {
    const char* value;
    const char* data;  // null: JSON null
  } cases[] = {
      {"null", nullptr},  {R"("")", ""}, {R"(" \u3000 ")", " \u3000 "},
      {"false", "False"}, {"0", "0"},    {"0.0", "0.0"},
      {"[]", "[]"},       {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json v = Json::parse(c.value);
    const Json raw = {
        {"title", v}, {"link", v}, {"meta", {{"date", v}}}, {"images", {{{"src", v}}}}};
    const PreparedItem item = _to_item(raw, item_recipe(), NOW);
    EXPECT_EQ(item.title, std::nullopt);
    EXPECT_EQ(item.source_url, std::nullopt);
    EXPECT_EQ(item.thumbnail_url, std::nullopt);
    EXPECT_EQ(item.published_at, std::nullopt);
    EXPECT_EQ(item.data["title"], c.data ? Json(c.data) : Json(nullptr));
  }
  // Other values show as their text forms, and a published value as its text form too; the
  // link roles take web addresses only, which these are not.
  const Json raw = Json::parse(R"({"title": 7, "link": true, "meta": {"date": 20240305},
                                   "images": [{"src": ["x"]}]})");
  const PreparedItem item = _to_item(raw, item_recipe(), NOW);
  EXPECT_EQ(item.title, "7");
  EXPECT_EQ(item.source_url, std::nullopt);
  EXPECT_EQ(item.thumbnail_url, std::nullopt);
  EXPECT_EQ(item.data["link"], "True");
  EXPECT_EQ(item.data["thumb"], R"(["x"])");
  EXPECT_EQ(item.published_at, base::make_utc(2024, 3, 5));
}

// Link roles keep http and https addresses only, as on the HTML road; an API has no page
// to resolve a relative one against.
TEST(ToItem, LinkRolesKeepOnlyWebAddresses) {
  const struct {
    Json link;
    std::optional<std::string> kept;
  } cases[] = {
      {"https://news.example/a/1", "https://news.example/a/1"},
      {"Http://news.example/a/1", "Http://news.example/a/1"},
      {"javascript:alert(document.cookie)", std::nullopt},
      {"\tjavascript:alert(1)", std::nullopt},
      {"jav\rascript:alert(1)", std::nullopt},
      {"data:image/svg+xml,<svg onload=alert(1)>", std::nullopt},
      {"vbscript:msgbox(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"/a/1", std::nullopt},
      {12345, std::nullopt},
      {Json::array({"https://news.example/a/1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.dump());
    const Json raw = {{"title", "t"}, {"link", c.link}, {"images", {{{"src", c.link}}}}};
    const PreparedItem item = _to_item(raw, item_recipe(), NOW);
    EXPECT_EQ(item.source_url, c.kept);
    EXPECT_EQ(item.thumbnail_url, c.kept);
    EXPECT_EQ(item.data["link"], Json(*text_form(c.link))) << "the data keeps what was sent";
  }
}

// Data values are cut like the values an HTML page gives; the key still reads them whole.
TEST(ToItem, LongDataValuesAreCut) {
  const std::string long_text = "가" + std::string(VALUE_MAX + 50, 'x');
  const PreparedItem item = _to_item(Json{{"title", long_text}, {"price", 1}}, item_recipe(), NOW);
  EXPECT_EQ(item.data["title"], long_text.substr(0, 3 + VALUE_MAX - 1));
  const PreparedItem other =
      _to_item(Json{{"title", long_text + "y"}, {"price", 1}}, item_recipe(), NOW);
  EXPECT_EQ(other.data["title"], item.data["title"]);
  EXPECT_NE(other.item_key, item.item_key);
}

TEST(ToItem, RowShapes) {
  // A later field of the same name takes its value but keeps the first one's place.
  const ApiRecipe twice = from_dict(Json::parse(R"({
    "url": "https://news.example/api", "list_path": "items",
    "fields": [{"name": "a", "path": "x"}, {"name": "b", "path": "y"}, {"name": "a", "path": "z"}],
    "map": {"title": "a"}})"));
  const PreparedItem item = _to_item(Json::parse(R"({"x": 1, "y": 2, "z": 3})"), twice, NOW);
  EXPECT_EQ(base::dumps(item.data), R"({"a": "3", "b": "2"})");
  EXPECT_EQ(item.item_key,
            "3\x1f"
            "2");
  EXPECT_EQ(item.title, "3");

  // An item that is not an object gives a row of nulls and the key of empty values.
  for (const char* scalar : {R"("text")", "42", "true", "null"}) {
    SCOPED_TRACE(scalar);
    const PreparedItem p = _to_item(Json::parse(scalar), item_recipe(), NOW);
    EXPECT_EQ(p.item_key, "\x1f\x1f\x1f\x1f\x1f");
    EXPECT_EQ(p.title, std::nullopt);
    for (const auto& [name, value] : p.data.items())
      EXPECT_TRUE(value.is_null()) << name;
  }

  // An item that is a list is read by index.
  const ApiRecipe indexed = from_dict(Json::parse(R"({
    "url": "https://news.example/api", "list_path": "items",
    "fields": [{"name": "title", "path": "1"}, {"name": "last", "path": "-1"}],
    "map": {"title": "title"}})"));
  EXPECT_EQ(_to_item(Json::parse(R"(["id", "제목", 3])"), indexed, NOW).title, "제목");

  // Long roles are cut by code points; the key keeps the full values.
  const std::string long_title(600, 'x');
  const PreparedItem cut =
      _to_item(Json{{"title", "가" + long_title},
                    {"link", "https://e.x/" + long_title + long_title + long_title + long_title}},
               item_recipe(), NOW);
  EXPECT_EQ(base::code_point_length(*cut.title), 500u);
  EXPECT_EQ(base::code_point_length(*cut.source_url), 2000u);
  EXPECT_EQ(cut.data["title"], "가" + long_title);
  EXPECT_TRUE(cut.item_key.starts_with("sha256:"));
}

// An answer carrying U+0000 (as \u0000) in a title, an extra field, a member name and a key
// value: the items hold U+FFFD instead, and their keys are those of the replaced text.
TEST_F(ApiCollectTest, NulInAnAnswerBecomesTheReplacementCharacter) {
  const ApiRecipe r = from_dict(Json{{"url", api_.url("/api/raw")},
                                     {"list_path", "list"},
                                     {"fields",
                                      {{{"name", "title"}, {"path", "title"}},
                                       {{"name", "note"}, {"path", "note"}},
                                       {{"name", "whole"}, {"path", "meta"}}}},
                                     {"map", {{"title", "title"}}},
                                     {"key", {{"paths", {"id", "title"}}}}});
  auto items_of = [&](const std::string& mark) {
    api_.raw_answer = R"({"list": [{"id": "a)" + mark + R"(1", "title": "공지)" + mark +
                      R"(사항", "note": ")" + mark + R"(", "meta": {"k)" + mark + R"(": "v"}}]})";
    std::vector<PreparedItem> out;
    for (const Json& raw : fetch(r, 1))
      out.push_back(_to_item(raw, r, NOW));
    return out;
  };
  const auto with_nul = items_of("\\u0000");
  const auto replaced = items_of("\\ufffd");
  ASSERT_EQ(with_nul.size(), 1u);
  ASSERT_EQ(replaced.size(), 1u);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(with_nul[0].title, "공지" + fffd + "사항");
  EXPECT_EQ(with_nul[0].data["note"], fffd);
  EXPECT_EQ(with_nul[0].data["whole"], R"({"k)" + fffd + R"(": "v"})");
  EXPECT_EQ(base::dumps(with_nul[0].data).find('\0'), std::string::npos);
  EXPECT_EQ(with_nul[0].item_key, replaced[0].item_key);
  EXPECT_EQ(with_nul[0].item_key, "a" + fffd + "1\x1f공지" + fffd + "사항");
  EXPECT_EQ(base::dumps(_sample_view(with_nul[0])), base::dumps(_sample_view(replaced[0])));
}

// From the response to items: the numbers keep the form the API wrote them in.
TEST_F(ApiCollectTest, ItemsFromAResponse) {
  api_.raw_answer = R"({"result": {"list": [
    {"id": 98765432109876543210, "name": "갤럭시", "price": 12000.0, "stock": 12000},
    {"id": 2, "name": "아이폰", "price": 1.5e3, "stock": -1}
  ]}})";
  const ApiRecipe r = from_dict(Json{{"url", api_.url("/api/raw")},
                                     {"list_path", "result.list"},
                                     {"fields",
                                      {{{"name", "name"}, {"path", "name"}},
                                       {{"name", "price"}, {"path", "price"}},
                                       {{"name", "stock"}, {"path", "stock"}}}},
                                     {"map", {{"title", "name"}}},
                                     {"key", {{"paths", {"id", "price"}}}}});
  const auto raw = fetch(r, 1);
  ASSERT_EQ(raw.size(), 2u);
  std::vector<std::string> keys, data;
  for (const auto& item : raw) {
    const PreparedItem p = _to_item(item, r, NOW);
    keys.push_back(p.item_key);
    data.push_back(base::dumps(p.data));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"98765432109876543210\x1f"
                                            "12000.0",
                                            "2\x1f"
                                            "1500.0"}));
  EXPECT_EQ(data,
            (std::vector<std::string>{R"({"name": "갤럭시", "price": "12000.0", "stock": "12000"})",
                                      R"({"name": "아이폰", "price": "1500.0", "stock": "-1"})"}));
}

}  // namespace
}  // namespace brimlet::collect::api
