// The debug trace of the DevTools traffic, in real headless Chromium against a fixture page
// on 127.0.0.1: one line per command, reply and event, and none of what they carry. Each
// case runs in a fresh process (a death test re-executes this program), since the level is
// read once per process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "automation/browser.hpp"
#include "automation/errors.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Markers put where the traffic carries them: a stored cookie (in a command's params), a
// cookie the site sets and a form value of the page (in events and in a body read back),
// a typed value (in a command) and what a script answers (in a reply).
constexpr const char* STORED_COOKIE = "stored-cookie-7f3a91";
constexpr const char* SITE_COOKIE = "site-cookie-c2e8d4";
constexpr const char* PAGE_VALUE = "page-value-91b0e6";
constexpr const char* TYPED_VALUE = "typed-value-5d27aa";

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::_Exit(1);
}

// In the child: a page's life with every kind of message, then the end of the process.
void browse() {
  asio::io_context io;
  testkit::FixtureServer site;
  site.get("/form.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", std::string("sid=") + SITE_COOKIE + "; Path=/");
    res.set_content(std::string("<!doctype html><title>Form</title><form><input id=v value=\"") +
                        PAGE_VALUE + "\"><input id=w></form>",
                    "text/html");
  });
  site.start();
  testkit::run_sync(io, [&]() -> Task<void> {
    auto browser = co_await Browser::launch();
    ContextOptions options;
    options.storage_state = Json{{"cookies", Json::array({Json{{"name", "stored"},
                                                               {"value", STORED_COOKIE},
                                                               {"domain", "127.0.0.1"},
                                                               {"path", "/"}}})},
                                 {"origins", Json::array()}};
    auto context = co_await browser->new_context(std::move(options));
    auto page = co_await context->new_page();
    page->set_default_timeout(10s);
    std::optional<Response> main;
    page->on_response([&](const Response& r) {
      if (r.request.is_navigation) main = r;
    });
    co_await page->navigate(site.url("/form.html"));
    co_await page->fill("#w", TYPED_VALUE);
    const Json typed = co_await page->evaluate("document.querySelector('#w').value");
    if (typed != TYPED_VALUE) give_up("the typed value was not read back");
    if (!main || (co_await page->response_body(*main)).find(PAGE_VALUE) == std::string::npos)
      give_up("the page's body was not read back");
    try {
      co_await browser->send("Brimlet.noSuchMethod");
      give_up("an unknown command was answered");
    } catch (const BrowserError&) {
    }
    co_await context->close();
    co_await browser->close();
  }());
  std::fflush(nullptr);
  std::_Exit(0);
}

// Every traced line has one of the forms, and every reply answers a command sent before.
bool well_formed(const std::string& output) {
  static const std::regex command(R"(\[devtools\] -> (\d+) [A-Za-z]+\.[A-Za-z]+( session=\w{8})?)");
  static const std::regex reply(R"(\[devtools\] <- (\d+) (ok|error -?\d+))");
  static const std::regex event(R"(\[devtools\] event [A-Za-z]+\.[A-Za-z]+( session=\w{8})?)");
  static const std::regex other(R"(\[devtools\] (closed|a listener of [A-Za-z.]+ failed): .+)");
  std::set<std::string> sent;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[devtools] ")) continue;
    std::smatch m;
    if (std::regex_match(line, m, command)) {
      sent.insert(m[1]);
    } else if (std::regex_match(line, m, reply)) {
      if (!sent.contains(m[1])) return false;
    } else if (!std::regex_match(line, event) && !std::regex_match(line, other)) {
      return false;
    }
  }
  return true;
}

TEST(DevtoolsTrace, DebugLevelTracesMessagesWithoutWhatTheyCarry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto no_marker = AllOf(Not(HasSubstr(STORED_COOKIE)), Not(HasSubstr(SITE_COOKIE)),
                               Not(HasSubstr(PAGE_VALUE)), Not(HasSubstr(TYPED_VALUE)));
  const auto traced =
      AllOf(ContainsRegex("\\[devtools\\] -> [0-9]+ Target\\.createTarget\n"),
            ContainsRegex("\\[devtools\\] -> [0-9]+ Page\\.navigate session=[^ \n]{8}\n"),
            ContainsRegex("\\[devtools\\] -> [0-9]+ Network\\.getResponseBody session=[^ \n]{8}\n"),
            ContainsRegex("\\[devtools\\] <- [0-9]+ ok\n"),
            ContainsRegex("\\[devtools\\] <- [0-9]+ error -32601\n"),
            ContainsRegex("\\[devtools\\] event Network\\.requestWillBeSent session=[^ \n]{8}\n"),
            ContainsRegex("\\[devtools\\] event Network\\.responseReceived session=[^ \n]{8}\n"),
            ContainsRegex("\\[devtools\\] closed: "), ::testing::Truly(well_formed), no_marker);
  const auto quiet = Not(HasSubstr("[devtools]"));
  const struct {
    const char* level;  // null: unset
    ::testing::Matcher<const std::string&> output;
  } cases[] = {{"debug", traced}, {nullptr, quiet}, {"info", quiet}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(unset)");
    const testkit::ScopedEnv level(std::string(base::log::LEVEL_VARIABLE),
                                   c.level ? std::optional<std::string>(c.level) : std::nullopt);
    EXPECT_EXIT(browse(), ::testing::ExitedWithCode(0), c.output);
  }
}

}  // namespace
}  // namespace brimlet::automation
