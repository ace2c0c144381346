// The host's side of the bridge's texts: origins, calls it reads and replies it writes.

#include "desktop/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace brimlet::desktop::gtk {
namespace {

TEST(GtkBridgeProtocol, OriginOfAnAddress) {
  // Covers lower-casing, dropped default ports, a kept non-default port, the app's own scheme, and
  // texts without a host or a scheme, which give an empty origin.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:9999/login.html?x=1#y", "http://127.0.0.1:9999"},
      {"HTTP://Console.Example.COM/a", "http://console.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"brimlet-app://local/", "brimlet-app://local"},
      {"about:blank", ""},
      {"data:text/html,<p>x</p>", ""},
      {"not an address", ""},
  };
  for (const auto& [uri, origin] : cases)
    EXPECT_EQ(origin_of(uri), origin) << uri;
}

TEST(GtkBridgeProtocol, ReadsCallsOfKnownMethodsOnly) {
  const std::set<std::string> methods = {"worker_log", "collect_now"};
  const auto call =
      parse_call(R"({"id": 7, "method": "collect_now", "args": [12, true]})", methods);
  EXPECT_EQ(call.id, 7);
  EXPECT_EQ(call.method, "collect_now");
  EXPECT_EQ(call.args, Json::parse("[12, true]"));

  // Each text breaks one rule: unknown method, args not an array, negative id, missing id, not an
  // object. Only the first gets as far as the method lookup, so only it has a message of its own.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"id": 1, "method": "rm_rf", "args": []})", "no bridge method named \"rm_rf\""},
      {R"({"id": 1, "method": "worker_log", "args": {}})", "not a bridge call"},
      {R"({"id": -1, "method": "worker_log", "args": []})", "not a bridge call"},
      {R"({"method": "worker_log", "args": []})", "not a bridge call"},
      {R"(["worker_log"])", "not a bridge call"},
  };
  for (const auto& [text, message] : refused) {
    // A try block rather than EXPECT_THROW, so that the message can be compared as well.
    try {
      parse_call(text, methods);
      ADD_FAILURE() << "read: " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), message) << text;
    }
  }
}

TEST(GtkBridgeProtocol, TooLargeACallIsRefusedButStillAnswered) {
  // The x's alone fill the limit, so the text around them pushes it over.
  const std::string text =
      R"({"id": 3, "method": "worker_log", "args": [")" + std::string(MAX_CALL_BYTES, 'x') + "\"]}";
  EXPECT_THROW(parse_call(text, {"worker_log"}), ValueError);
  // parse_call would refuse a method that is a number, yet the id can still be read for the reply.
  EXPECT_EQ(call_id(R"({"id": 3, "method": 1})"), 3);
  // Cut-off JSON makes the parser fail, which call_id turns into -1.
  EXPECT_EQ(call_id("{"), -1);
}

TEST(GtkBridgeProtocol, RepliesAreJsonTheRelayHandsOn) {
  // Compared as parsed values, so key order and escaping in the reply do not matter.
  EXPECT_EQ(Json::parse(success_reply(4, Json::parse(R"({"a": "</script>\u2028"})"))),
            Json::parse(R"({"id": 4, "ok": true, "result": {"a": "</script>\u2028"}})"));
  EXPECT_EQ(Json::parse(failure_reply(5, "ValueError: 잘못된 값")),
            Json::parse(R"({"id": 5, "ok": false, "error": "ValueError: 잘못된 값"})"));
}

// The scripts carry the allowed origin and the method names only as literals.
TEST(GtkBridgeProtocol, ScriptsHoldNamesAsLiterals) {
  // The quotes in both inputs would end a script string early if they were not escaped.
  const std::string script = page_script({"a\"b", "worker_log"}, "http://x\"y");
  EXPECT_NE(script.find(R"(["a\"b","worker_log"])"), std::string::npos);
  EXPECT_NE(script.find(R"("http://x\"y")"), std::string::npos);
  EXPECT_NE(relay_script("http://h:1").find(R"("http://h:1")"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::desktop::gtk
