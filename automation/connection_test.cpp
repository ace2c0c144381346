// The DevTools framing against a peer that plays the browser on a real pipe pair: a message
// up to the size limit arrives whole; a longer one, finished or not, closes the connection
// and fails every command in flight. An event over its far lower bound is dropped and the
// connection goes on. Lone surrogates of page text do not lose a message.

#include "automation/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "automation/errors.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::automation::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t LIMIT = 4096;

// An answer to command `id` of exactly `size` bytes, whose value is a run of "x".
std::string answer_of_size(std::int64_t id, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"result":{"value":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct Case {
  const char* name;
  std::size_t size;
  bool terminated;  // followed by the NUL that ends a message
  bool answered;
};

TEST(ConnectionTest, MessagesFromTheBrowserAreBoundedInSize) {
  const Case cases[] = {
      {"at the limit", LIMIT, true, true},
      {"one byte over", LIMIT + 1, true, false},
      {"over and never finished", 3 * LIMIT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int commands[2];
    int answers[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    boost::asio::io_context io;
    auto conn = std::make_shared<Connection>(io.get_executor(), commands[1], answers[0], LIMIT);
    conn->start();
    int closed = 0;
    conn->on_close([&] { ++closed; });

    auto first = conn->start_call("Runtime.evaluate", Json::object());
    auto second = conn->start_call("Page.captureScreenshot", Json::object());
    std::string bytes = answer_of_size(first->id, c.size);
    if (c.terminated) bytes.push_back('\0');
    ASSERT_EQ(::write(answers[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    // The value the call answered, or why it failed.
    auto outcome = [&](std::shared_ptr<Connection::Pending> call) -> std::string {
      try {
        Json result = testkit::run_sync(io, conn->wait(std::move(call), Clock::now() + 60s));
        return result.value("value", std::string("<none>"));
      } catch (const BrowserError& e) {
        return e.message();
      }
    };
    const std::string too_large = "the browser sent a message larger than 4096 bytes";
    const std::string got = outcome(first);
    if (c.answered) {
      EXPECT_EQ(Json::parse(answer_of_size(first->id, c.size))["result"]["value"], got);
      EXPECT_FALSE(conn->closed());
      EXPECT_EQ(closed, 0);
    } else {
      EXPECT_EQ(got.rfind("Runtime.evaluate: " + too_large, 0), 0u) << got;
      const std::string other = outcome(second);
      EXPECT_EQ(other.rfind("Page.captureScreenshot: " + too_large, 0), 0u) << other;
      EXPECT_TRUE(conn->closed());
      EXPECT_EQ(closed, 1);
    }
    conn->close();
    ::close(commands[0]);
    ::close(answers[1]);
  }
}

// An event of `size` bytes named `method`, whose one parameter is a run of "x".
std::string event_of_size(const std::string& method, std::size_t size) {
  const std::string head = R"({"method":")" + method + R"(","params":{"value":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ConnectionTest, EventsOverTheirBoundAreDroppedAndTheConnectionGoesOn) {
  constexpr std::size_t EVENT_LIMIT = 1024;
  int commands[2];
  int answers[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  boost::asio::io_context io;
  auto conn =
      std::make_shared<Connection>(io.get_executor(), commands[1], answers[0], LIMIT, EVENT_LIMIT);
  std::vector<std::string> seen;
  conn->set_handler("", [&](std::string_view method, Json&) { seen.emplace_back(method); });
  conn->start();
  auto call = conn->start_call("Runtime.evaluate", Json::object());

  // A reply may be longer than any event; the longest event, longer than any message and
  // than one read from the pipe, arrives in pieces.
  std::string bytes;
  for (const std::string& message :
       {event_of_size("Test.atTheBound", EVENT_LIMIT),
        event_of_size("Test.overIt", EVENT_LIMIT + 1), event_of_size("Test.huge", 300 * 1024),
        answer_of_size(call->id, LIMIT)}) {
    bytes += message;
    bytes.push_back('\0');
  }
  std::thread writer([&] {
    EXPECT_EQ(::write(answers[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  });
  const Json result = testkit::run_sync(io, conn->wait(std::move(call), Clock::now() + 10s));
  writer.join();
  EXPECT_EQ(Json::parse(answer_of_size(1, LIMIT))["result"]["value"], result["value"]);
  EXPECT_EQ(seen, std::vector<std::string>{"Test.atTheBound"});
  EXPECT_FALSE(conn->closed());
  conn->close();
  ::close(commands[0]);
  ::close(answers[1]);
}

TEST(ConnectionTest, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string json, value;
  } cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\uDC00")", "\uFFFD"},
      {R"("\ud83d\ude00 \ud83d")", "\U0001F600 \uFFFD"},  // a pair stays
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},              // the wrong order is no pair
      {R"("\\ud800")", "\\ud800"},                        // an escaped backslash, then text
      {R"("\u00e9\n")", "\u00e9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Json::parse(replace_lone_surrogates(c.json)).get<std::string>(), c.value);
  }

  // Through the pipe: the answer arrives instead of the call waiting for its limit.
  int commands[2];
  int answers[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  boost::asio::io_context io;
  auto conn = std::make_shared<Connection>(io.get_executor(), commands[1], answers[0], LIMIT);
  conn->start();
  auto call = conn->start_call("Runtime.evaluate", Json::object());
  std::string bytes = R"({"id":)" + std::to_string(call->id) +
                      R"(,"result":{"result":{"type":"string","value":"a\ud800b"}}})";
  bytes.push_back('\0');
  ASSERT_EQ(::write(answers[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const Json result = testkit::run_sync(io, conn->wait(std::move(call), Clock::now() + 5s));
  EXPECT_EQ(result["result"]["value"], "a\uFFFDb");
  conn->close();
  ::close(commands[0]);
  ::close(answers[1]);
}

}  // namespace
}  // namespace brimlet::automation::detail
