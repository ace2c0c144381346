// Network API detection against real headless Chromium and fixture sites on 127.0.0.1
// whose pages fill themselves from JSON APIs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/analyze/netcapture.hpp"
#include "automation/errors.hpp"
#include "base/text.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::analyze::netcapture {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;

using Clock = std::chrono::steady_clock;

// n objects {"id", "title"}, ids from `first`.
Json rows(int n, int first = 0) {
  Json list = Json::array();
  for (int i = first; i < first + n; ++i)
    list.push_back(Json{{"id", i}, {"title", "글 " + std::to_string(i)}});
  return list;
}

// The fixture server compresses "application/json" (brotli at its slowest), which would
// take seconds for bodies of megabytes.
constexpr const char* UNCOMPRESSED_JSON = "application/json; charset=utf-8";

FixtureServer::Handler answer(Json value, std::string type = UNCOMPRESSED_JSON) {
  return [text = value.dump(), type](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, type);
  };
}

FixtureServer::Handler answer_text(std::string text, std::string type) {
  return [text, type](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, type);
  };
}

std::string header_of(const Json& headers, const std::string& name) {
  for (const auto& [key, value] : headers.items()) {
    if (base::ascii_lower(key) == base::ascii_lower(name)) return value.get<std::string>();
  }
  return {};
}

std::vector<std::string> urls_of(const Json& result) {
  std::vector<std::string> out;
  for (const auto& c : result["candidates"])
    out.push_back(c["url"].get<std::string>());
  return out;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items())
    out.push_back(key);
  return out;
}

Json described(const std::string& path, int count, std::vector<std::string> keys) {
  return Json{{"path", path}, {"count", count}, {"keys", keys}};
}

class NetCapture : public ::testing::Test {
 protected:
  NetCapture() : site(BRIMLET_TESTDATA_DIR "/netcapture") {}

  Json capture(const std::string& path, std::optional<Json> storage = {}, bool click = true) {
    return testkit::run_sync(io, netcapture::capture(site.url(path), std::move(storage), click));
  }

  std::size_t requested(std::string_view path) const { return site.requests_to(path).size(); }

  // The site is on loopback, which the URL gate lets through only in development.
  testkit::DevLoopback loopback;
  FixtureServer site;
  boost::asio::io_context io;
};

// A board page that draws itself from its APIs, among answers that are not list APIs.
TEST_F(NetCapture, FindsTheBoardsListApiFirstAmongTheRankedJsonListsOfAPage) {
  Json board_rows = Json::array();
  for (int i = 0; i < 20; ++i) {
    board_rows.push_back(Json{{"postId", 9000 - i},
                              {"title", "주민 의견 " + std::to_string(i)},
                              {"writer", "주민"},
                              {"regDate", "2024-05-01"},
                              {"views", i * 3},
                              {"category", "자유"},
                              {"commentCount", 0},
                              {"attachYn", "N"},
                              {"pinned", false}});
  }
  Json popular = Json::array();
  for (int i = 1; i <= 10; ++i)
    popular.push_back(Json{{"rank", i}, {"keyword", "검색어 " + std::to_string(i)}});
  site.get("/api/menu.json", answer(rows(10)));
  site.get("/api/popular", answer(popular));
  site.post(
      "/api/board/list",
      answer(Json{{"data", Json{{"banners", rows(5)}, {"list", board_rows}, {"total", 123}}}}));
  site.post("/api/stats", answer(Json{{"rows", rows(3)}}));
  site.get("/api/notice", answer(Json{{"result", Json{{"items", rows(10)}}}}));
  // Each of these would rank first if it were taken.
  site.get("/user/login/check", answer(rows(30)));
  site.get("/analytics/collect", answer(rows(40)));
  site.get("/api/plain", answer(rows(25), "text/plain; charset=utf-8"));
  site.get("/api/broken", answer_text("<!doctype html><p>점검 중입니다</p>", "application/json"));
  site.get("/api/truncated", answer_text(rows(30).dump().substr(0, 300), "application/json"));
  site.get("/api/upper", answer(rows(35), "application/JSON"));
  site.get("/api/clicked", answer(rows(50)));
  site.get("/api/config", answer(Json{{"theme", "light"}, {"pageSize", 20}}));
  site.get("/api/small", answer(rows(2)));
  site.get("/api/recent", answer(rows(4)));
  site.get("/api/more", answer(rows(3)));
  site.start();

  const Json result = capture("/board.html");

  EXPECT_EQ(result["url"], site.url("/board.html"));
  EXPECT_EQ(result["api_found"], true);
  // Longest first, equal ones in the order found (popular before notice, stats before
  // more), at most five.
  ASSERT_EQ(urls_of(result),
            (std::vector<std::string>{site.url("/api/board/list"), site.url("/api/popular"),
                                      site.url("/api/notice"), site.url("/api/recent"),
                                      site.url("/api/stats")}))
      << result.dump(2);
  const Json& board = result["candidates"][0];
  EXPECT_EQ(keys_of(board),
            (std::vector<std::string>{"url", "method", "headers", "body", "list_candidates",
                                      "top_count", "body_json"}));
  EXPECT_EQ(board["method"], "POST");
  EXPECT_EQ(header_of(board["headers"], "content-type"), "application/json");
  EXPECT_EQ(header_of(board["headers"], "x-requested-with"), "XMLHttpRequest");
  EXPECT_EQ(board["body"], R"({"page":1,"size":20,"keyword":""})");
  EXPECT_EQ(board["body_json"], Json::parse(R"({"page":1,"size":20,"keyword":""})"));
  EXPECT_EQ(board["list_candidates"],
            Json::array({described("data.list", 20,
                                   {"postId", "title", "writer", "regDate", "views", "category",
                                    "commentCount", "attachYn"}),
                         described("data.banners", 5, {"id", "title"})}));
  EXPECT_EQ(board["top_count"], 20);

  // A GET has no body to decode; a form body is not JSON.
  const Json& popular_api = result["candidates"][1];
  EXPECT_EQ(keys_of(popular_api), (std::vector<std::string>{"url", "method", "headers", "body",
                                                            "list_candidates", "top_count"}));
  EXPECT_EQ(popular_api["method"], "GET");
  EXPECT_EQ(popular_api["body"], nullptr);
  EXPECT_EQ(popular_api["list_candidates"], Json::array({described("", 10, {"rank", "keyword"})}));
  EXPECT_EQ(result["candidates"][2]["list_candidates"][0]["path"], "result.items");
  const Json& stats = result["candidates"][4];
  EXPECT_EQ(stats["method"], "POST");
  EXPECT_EQ(stats["body"], "a=1&b=2");
  ASSERT_TRUE(stats.contains("body_json"));
  EXPECT_EQ(stats["body_json"], nullptr);
  EXPECT_EQ(stats["top_count"], 3);

  // Everything was asked for, and the search button was left alone: loading found lists.
  for (const char* path :
       {"/api/menu.json", "/user/login/check", "/analytics/collect", "/api/plain", "/api/broken",
        "/api/truncated", "/api/upper", "/api/more"}) {
    EXPECT_EQ(requested(path), 1u) << path;
  }
  EXPECT_EQ(requested("/api/clicked"), 0u);
}

// No list while loading: the search buttons are tried in order until one brings a list.
// The first match of the first selector is a hidden button, whose click fails; "조회" then
// finds the list, and nothing after it is pressed.
TEST_F(NetCapture, PressesTheInquiryButtonAndStopsOnceAListArrived) {
  site.post("/api/inquiry/list", answer(Json{{"resultList", rows(15)}, {"totalCount", 15}}));
  for (const char* path :
       {"/api/hidden", "/api/link-search", "/api/submitted", "/api/onclick-search"}) {
    site.get(path, answer(rows(50)));
  }
  site.start();

  const Json result = capture("/inquiry.html");

  ASSERT_EQ(urls_of(result), std::vector<std::string>{site.url("/api/inquiry/list")})
      << result.dump(2);
  const Json& inquiry = result["candidates"][0];
  EXPECT_EQ(inquiry["method"], "POST");
  EXPECT_EQ(inquiry["body_json"],
            Json::parse(R"({"from":"2024-01-01","to":"2024-12-31","status":"ALL"})"));
  EXPECT_EQ(inquiry["list_candidates"][0]["path"], "resultList");
  EXPECT_EQ(requested("/api/inquiry/list"), 1u);
  for (const char* path :
       {"/api/hidden", "/api/link-search", "/api/submitted", "/api/onclick-search"}) {
    EXPECT_EQ(requested(path), 0u) << path;
  }
}

// The "검색" button is the first one tried. The stored session is the browser's: the list
// API answers members only. Without clicking, the page shows no API at all.
TEST_F(NetCapture, PressesTheSearchButtonWithTheStoredSessionOrNotAtAll) {
  site.post("/api/books/search", [](const httplib::Request& req, httplib::Response& res) {
    const bool member = req.get_header_value("Cookie").find("sid=member-ok") != std::string::npos;
    Json answer{{"items", member ? rows(12) : Json::array()}, {"page", 1}};
    res.set_content(answer.dump(), "application/json");
  });
  site.get("/api/submitted", answer(rows(50)));
  site.start();
  const Json storage =
      Json::parse(R"({"cookies": [{"name": "sid", "value": "member-ok", "domain": "127.0.0.1",
      "path": "/", "expires": -1, "httpOnly": true, "secure": false, "sameSite": "Lax"}],
      "origins": []})");

  const Json found = capture("/search.html", storage);
  ASSERT_EQ(urls_of(found), std::vector<std::string>{site.url("/api/books/search")})
      << found.dump(2);
  EXPECT_EQ(found["candidates"][0]["body_json"], Json::parse(R"({"query":"","page":1})"));
  EXPECT_EQ(found["candidates"][0]["list_candidates"],
            Json::array({described("items", 12, {"id", "title"})}));
  EXPECT_EQ(requested("/api/submitted"), 0u);

  site.clear_log();
  const Json unclicked = capture("/search.html", storage, false);
  EXPECT_EQ(unclicked, Json::parse(R"({"url": ")" + site.url("/search.html") +
                                   R"(", "api_found": false, "candidates": []})"));
  EXPECT_EQ(requested("/search.html"), 1u);
  EXPECT_EQ(requested("/api/books/search"), 0u);
}

// An infinite-scroll feed loads more while its bottom is in view: each answer is a
// candidate of its own, in the order loaded.
TEST_F(NetCapture, EachPageOfAFeedIsACandidateOfItsOwnInTheOrderLoaded) {
  site.get("/api/feed", [](const httplib::Request& req, httplib::Response& res) {
    const int cursor = std::stoi(req.get_param_value("cursor"));
    Json answer{{"posts", rows(10, cursor)},
                {"nextCursor", cursor + 10 < 50 ? Json(cursor + 10) : Json(nullptr)}};
    res.set_content(answer.dump(), "application/json");
  });
  site.start();

  const Json result = capture("/feed.html");

  std::vector<std::string> loaded;
  for (const auto& r : site.requests_to("/api/feed"))
    loaded.push_back(site.url(r.target));
  ASSERT_GE(loaded.size(), 2u);
  ASSERT_EQ(urls_of(result), loaded) << result.dump(2);
  for (const auto& c : result["candidates"]) {
    EXPECT_EQ(c["list_candidates"], Json::array({described("posts", 10, {"id", "title"})}));
  }
}

// Answers of 10 MB, one sent in chunks and one with its length, are ignored, and of a
// hundred small lists only the first four make the result after the list. While the list
// is on its way, the page asks addresses of nearly 2 MB: the request records keep only so
// many bytes, the list's own record goes, and its candidate has URL and method only.
TEST_F(NetCapture, HugeBodiesAreIgnoredAndHugeRequestsPushRecordsOut) {
  // Shared with the server's threads, which may outlast this body by a moment.
  auto huge = std::make_shared<std::string>();
  {
    Json big = Json::array();
    for (std::size_t i = 0; big.size() < 300000; ++i)
      big.push_back(Json{{"id", i}, {"title", "큰 목록"}});
    *huge = big.dump();
  }
  ASSERT_GT(huge->size(), RESPONSE_MAX_BYTES);
  site.get("/api/huge", [huge](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        UNCOMPRESSED_JSON, [huge](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= huge->size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(64 << 10, huge->size() - offset);
          return sink.write(huge->data() + offset, n);
        });
  });
  site.get("/api/huge-declared", answer_text(*huge, UNCOMPRESSED_JSON));
  auto released = std::make_shared<std::atomic<bool>>(false);
  site.post("/api/slow-list", [released](const httplib::Request&, httplib::Response& res) {
    const auto give_up = Clock::now() + 20s;
    while (!released->load() && Clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    res.set_content(Json{{"rows", rows(30)}}.dump(), UNCOMPRESSED_JSON);
  });
  site.get("/api/tiny", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(rows(3).dump(), UNCOMPRESSED_JSON);
  });
  site.get("/api/release", [released](const httplib::Request&, httplib::Response& res) {
    *released = true;
    res.set_content("{}", UNCOMPRESSED_JSON);
  });
  site.start();

  const Json result = capture("/heavy.html");

  const Json& candidates = result["candidates"];
  ASSERT_EQ(candidates.size(), RESULT_SIZE) << result.dump(2).substr(0, 4000);
  EXPECT_EQ(candidates[0],
            (Json{{"url", site.url("/api/slow-list")},
                  {"method", "POST"},
                  {"list_candidates", Json::array({described("rows", 30, {"id", "title"})})},
                  {"top_count", 30}}));
  for (std::size_t i = 1; i < RESULT_SIZE; ++i) {
    EXPECT_EQ(candidates[i]["url"].get<std::string>().rfind(site.url("/api/tiny?i="), 0), 0u)
        << candidates[i].dump();
    EXPECT_EQ(candidates[i]["top_count"], 3);
  }
  EXPECT_EQ(requested("/api/tiny"), 100u);
  EXPECT_EQ(requested("/api/huge"), 1u);
  EXPECT_EQ(requested("/api/huge-declared"), 1u);
  EXPECT_TRUE(released->load());
}

// The search brings the list, then ten thousand small JSON requests at once. The pause
// after the click ends with most of them still under way: the detection ends with the list
// first and at most five candidates, and closing does not wait for the rest.
TEST_F(NetCapture, TenThousandJsonRequestsAfterTheListDoNotHoldUpTheEnd) {
  auto tiny = std::make_shared<std::atomic<int>>(0);
  site.post("/api/list", answer(Json{{"rows", rows(30)}, {"total", 30}}));
  site.get("/api/tiny", [tiny](const httplib::Request&, httplib::Response& res) {
    ++*tiny;
    res.set_content(rows(3).dump(), UNCOMPRESSED_JSON);
  });
  site.start();

  const auto started = Clock::now();
  const Json result = capture("/flood.html");
  const auto took = Clock::now() - started;

  const Json& candidates = result["candidates"];
  ASSERT_GE(candidates.size(), 1u);
  EXPECT_LE(candidates.size(), RESULT_SIZE);
  EXPECT_EQ(candidates[0]["url"], site.url("/api/list"));
  EXPECT_EQ(candidates[0]["list_candidates"],
            Json::array({described("rows", 30, {"id", "title"})}));
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    EXPECT_EQ(candidates[i]["url"].get<std::string>().rfind(site.url("/api/tiny?i="), 0), 0u)
        << candidates[i].dump();
    EXPECT_EQ(candidates[i]["top_count"], 3);
  }
  EXPECT_EQ(requested("/api/list"), 1u);
  EXPECT_LT(tiny->load(), 10000) << "the flood was meant to be cut off by closing";
  // Closing a page this busy takes seconds; waiting for its requests would take minutes.
  EXPECT_LT(took, 30s);
}

// The first button starts a feed whose JSON never ends; the second brings a list, and the
// page closes while the feed is still being read. That read adds nothing and holds nothing
// up.
TEST_F(NetCapture, ABodyStillArrivingWhenThePageClosesAddsNothing) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  site.get("/api/stream", [stopping](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [stopping](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            const std::string start = R"({"rows": [{"id": 1}, {"id": 2}, {"id": 3})";
            return sink.write(start.data(), start.size());
          }
          std::this_thread::sleep_for(50ms);
          return !stopping->load() && sink.write(" ", 1);
        });
  });
  site.get("/api/results", answer(Json{{"rows", rows(6)}}));
  site.start();

  const auto started = Clock::now();
  const Json result = capture("/stream.html");
  const auto took = Clock::now() - started;
  *stopping = true;

  ASSERT_EQ(urls_of(result), std::vector<std::string>{site.url("/api/results")}) << result.dump(2);
  EXPECT_EQ(requested("/api/stream"), 1u);
  // Two clicks with their pauses; not the 30 s that reading the endless body may take.
  EXPECT_LT(took, 20s);
}

TEST_F(NetCapture, ANavigationThatFailsOrNeverGoesQuietEndsTheDetection) {
  site.get("/api/price", answer(Json{{"price", 100}}));
  site.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/";
  EXPECT_THROW(testkit::run_sync(io, netcapture::capture(refused)), automation::NavigationError);

  const auto started = Clock::now();
  EXPECT_THROW(capture("/polling.html"), TimeoutError);
  EXPECT_GE(Clock::now() - started, 30s);
}

}  // namespace
}  // namespace brimlet::analyze::netcapture
