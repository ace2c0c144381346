// The bridge's protocol as both window hosts use it: origins and the pages that may call,
// the calls a host reads, the replies it writes and the scripts that carry them.

#include "desktop/shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::shell {
namespace {

// Where each host shows a page given as HTML text.
constexpr std::string_view GTK_OWN_PAGE = "brimlet-app://local/";
constexpr std::string_view WEBVIEW_OWN_PAGE = "about:blank";

TEST(BridgeProtocol, OriginOfAnAddress) {
  const struct {
    std::string address;
    std::string origin;
  } cases[] = {
      {"http://127.0.0.1:9999/login.html?x=1#y", "http://127.0.0.1:9999"},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999"},
      {"HTTP://Console.Example.COM/a", "http://console.example.com"},
      {"https://svc.example/base/path?x#y", "https://svc.example"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:80/", "https://example.com:80"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://example.com:/", "http://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://[::1]/", "http://[::1]"},
      {"brimlet-app://local/", "brimlet-app://local"},
      {"http://127.0.0.1:8000@evil.example/", ""},
      {"http://user:secret@example.com/", ""},
      {"http://user@example.com/", ""},
      {"http://example.com:99999/", ""},
      {"http://example.com:8o/", ""},
      {"http://[::1/", ""},
      {"http://evil.example\\@example.com/", ""},
      {"about:blank", ""},
      {"data:text/html,<p>http://x</p>", ""},
      {"not an address", ""},
      {"http://", ""},
      {"://host", ""},
      {"1http://host", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
}

TEST(BridgeProtocol, PagesThatMayCall) {
  const struct {
    std::string address;
    std::string bridge_origin;
    std::string_view own_page;
    bool own_page_shown;
    bool allowed;
  } cases[] = {
      // The service's pages, however their address is written.
      {"http://127.0.0.1:8000/login.html", "http://127.0.0.1:8000", "", false, true},
      {"HTTP://127.0.0.1:8000/x?y#z", "http://127.0.0.1:8000", "", false, true},
      {"https://brimlet.example/console/", "https://brimlet.example:443", "", false, true},
      {"https://Brimlet.Example:443/", "https://brimlet.example/base", "", false, true},
      // Other origins: port, scheme, host, a host hidden behind user info.
      {"http://127.0.0.1:8001/login.html", "http://127.0.0.1:8000", "", false, false},
      {"https://127.0.0.1:8000/", "http://127.0.0.1:8000", "", false, false},
      {"http://brimlet.example.evil/", "http://brimlet.example", "", false, false},
      {"http://127.0.0.1:8000@evil.example/", "http://127.0.0.1:8000", "", false, false},
      // No bridge origin: no address may call.
      {"http://127.0.0.1:8000/", "", "", false, false},
      {"http://127.0.0.1:8000/", "not an address", "", false, false},
      // The host's own page while it shows it, and only then.
      {"about:blank", "http://127.0.0.1:8000", WEBVIEW_OWN_PAGE, true, true},
      {"about:blank", "http://127.0.0.1:8000", WEBVIEW_OWN_PAGE, false, false},
      {"about:blank", "http://127.0.0.1:8000", "", true, false},
      {"data:text/html,x", "", WEBVIEW_OWN_PAGE, true, false},
      {"brimlet-app://local/", "", GTK_OWN_PAGE, true, true},
      {"brimlet-app://local/#part", "", GTK_OWN_PAGE, true, true},
      {"brimlet-app://local/", "http://127.0.0.1:8000", GTK_OWN_PAGE, false, false},
      {"brimlet-app://other/", "", GTK_OWN_PAGE, true, false},
      // A page of the service while the own page is shown elsewhere is still the service's.
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000", GTK_OWN_PAGE, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_call(c.address, c.bridge_origin, c.own_page, c.own_page_shown), c.allowed)
        << c.address << " [" << c.bridge_origin << "] own page [" << c.own_page << "]"
        << (c.own_page_shown ? " shown" : "");
  }
}

TEST(BridgeProtocol, ReadsCallsOfKnownMethodsOnly) {
  const std::set<std::string> methods = {"worker_log", "collect_now", "wake"};
  const auto call =
      parse_call(R"({"id": 7, "method": "collect_now", "args": ["12", true]})", methods);
  EXPECT_EQ(call.id, 7);
  EXPECT_EQ(call.method, "collect_now");
  EXPECT_EQ(call.args, Json::parse(R"(["12", true])"));
  EXPECT_EQ(parse_call(R"({"id":3,"method":"worker_log","args":[]})", methods).id, 3);

  const std::string nested =
      std::string(MAX_CALL_DEPTH - 2, '[') + std::string(MAX_CALL_DEPTH - 2, ']');
  const std::string too_deep =
      std::string(MAX_CALL_DEPTH - 1, '[') + std::string(MAX_CALL_DEPTH - 1, ']');
  EXPECT_EQ(parse_call(R"({"id": 1, "method": "wake", "args": [)" + nested + "]}", methods).id, 1)
      << "a call as deep as the limit is read";
  const std::string large = std::string(MAX_CALL_BYTES - 60, 'x');
  EXPECT_EQ(parse_call(R"({"id": 2, "method": "wake", "args": [")" + large + "\"]}", methods).id, 2)
      << "a call just under the limit is read";
  EXPECT_EQ(parse_call(R"({"id": 3, "method": "wake", "args": [")" + std::string(40, '[') + "\"]}",
                       methods)
                .args[0],
            std::string(40, '['))
      << "brackets in texts do not nest";

  // Each refusal is answered by the id call_id reads, where the text has one.
  const struct {
    std::string text;
    std::string message;  // how it starts
    std::int64_t id;
  } refused[] = {
      {R"({"id": 6, "method": "wake", "args": [")" + std::string(MAX_CALL_BYTES, 'x') + "\"]}",
       "a call of ", -1},
      {R"({"id": 5, "method": "wake", "args": [)" + too_deep + "]}",
       "a call nested deeper than 32 levels", 5},
      {"not json", "bridge call is not valid JSON", -1},
      {R"({"id": 4, "method": "wake", "args": [})", "bridge call is not valid JSON", -1},
      {std::string(R"({"id": 4, "method": "wake", "args": []})") + '\0', "bridge call is not", -1},
      {R"({"id": 1, "method": "rm_rf", "args": []})", "no bridge method named \"rm_rf\"", 1},
      {R"({"id": "4", "method": "collect_now", "args": []})", "not a bridge call", -1},
      {R"({"id": 4.5, "method": "collect_now", "args": []})", "not a bridge call", -1},
      {R"({"id": [5], "method": "wake", "args": []})", "not a bridge call", -1},
      {R"({"id": {"id": 5}, "method": "wake", "args": []})", "not a bridge call", -1},
      {R"({"id": -1, "method": "worker_log", "args": []})", "not a bridge call", -1},
      {R"({"id": 18446744073709551615, "method": "wake", "args": []})", "not a bridge call", -1},
      {R"({"id": 4, "method": 7, "args": []})", "not a bridge call", 4},
      {R"({"id": 4, "method": "wake", "args": {}})", "not a bridge call", 4},
      {R"({"id": 4, "method": "wake", "args": "x"})", "not a bridge call", 4},
      {R"({"id": 4, "method": "wake"})", "not a bridge call", 4},
      {R"({"method": "worker_log", "args": []})", "not a bridge call", -1},
      {R"({"args": [{"id": 9}], "method": 1})", "not a bridge call", -1},
      {R"({"id": 3, "id": "x", "method": "wake", "args": []})", "not a bridge call", -1},
      {R"({"id": 3, "id": [3], "method": "wake", "args": []})", "not a bridge call", -1},
      {R"(["worker_log"])", "not a bridge call", -1},
      {R"([1, 2])", "not a bridge call", -1},
  };
  for (const auto& r : refused) {
    const std::string shown = r.text.substr(0, 60);
    try {
      parse_call(r.text, methods);
      ADD_FAILURE() << "read: " << shown;
    } catch (const ValueError& e) {
      EXPECT_TRUE(e.message().starts_with(r.message)) << shown << ": " << e.message();
    }
    EXPECT_EQ(call_id(r.text), r.id) << shown;
  }
}

class NamedBridge : public Bridge {
 public:
  std::vector<std::string> methods() const override { return {"wake", "ui_info", "wake"}; }
  Json call(std::string_view, const Json&) override { return nullptr; }
};

TEST(BridgeProtocol, MethodsAreTheBridgesOwn) {
  const NamedBridge bridge;
  EXPECT_EQ(method_names(&bridge), (std::set<std::string>{"ui_info", "wake"}));
  EXPECT_TRUE(method_names(nullptr).empty());
}

TEST(BridgeProtocol, RepliesAreJsonOfTheCall) {
  const Json tricky = Json::parse(R"({"a": "</script>\u2028\"); alert(1); //", "b": [null]})");
  EXPECT_EQ(Json::parse(success_reply(4, tricky)),
            (Json{{"id", 4}, {"ok", true}, {"result", tricky}}));
  EXPECT_EQ(Json::parse(failure_reply(5, "ValueError: 잘못된 값")),
            Json::parse(R"({"id": 5, "ok": false, "error": "ValueError: 잘못된 값"})"));
  EXPECT_EQ(Json::parse(failure_reply(-1, "")),
            Json::parse(R"({"id": -1, "ok": false, "error": ""})"));
}

// The one JSON string literal in `script` after `before`, read back.
std::optional<std::string> literal_after(const std::string& script, std::string_view before) {
  const auto at = script.find(before);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + before.size();
  std::size_t end = start + 1;
  while (end < script.size() && script[end] != '"')
    end += script[end] == '\\' ? 2 : 1;
  if (script[start] != '"' || end >= script.size()) return std::nullopt;
  return Json::parse(script.substr(start, end + 1 - start)).get<std::string>();
}

// A reply reaches the page as one script string literal that reads back to the reply's
// text: no quote, closing tag or line separator in a result ends it early, and the script
// holds only ASCII.
TEST(BridgeProtocol, SettleScriptsCarryTheReplyAsOneLiteral) {
  const struct {
    Json result;
    std::string address;
    std::string guard;
  } cases[] = {
      {Json{{"text", "</script>\"); alert(1); //"}}, "http://127.0.0.1:8000/p",
       R"(location.origin === "http://127.0.0.1:8000")"},
      {Json("line\u2028separator\u2029 and 한글"), "HTTPS://Svc.Example:443/console",
       R"(location.origin === "https://svc.example")"},
      {Json("'single' \"double\" `back` \\ ${x}"), "about:blank",
       R"(location.href === "about:blank")"},
  };
  for (const auto& c : cases) {
    const std::string reply = success_reply(9, c.result);
    const std::string script = settle_script(reply, c.address);
    EXPECT_EQ(literal_after(script, "{detail: "), reply) << script;
    EXPECT_NE(script.find(c.guard), std::string::npos) << script;
    EXPECT_NE(script.find(std::string("new CustomEvent(\"") + std::string(REPLY_EVENT) + "\""),
              std::string::npos)
        << script;
    EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x80;
    })) << script;
  }
}

// The page script holds the methods, the origin and the own page only as literals, and the
// host's connect text as given.
TEST(BridgeProtocol, PageScriptHoldsNamesAsLiterals) {
  const std::string connect = "  const send = (text) => host.take(text);\n";
  const std::string script =
      page_script({"a\"b", "worker_log", "</script>"}, "http://x\"y", "about:blank", connect);
  EXPECT_NE(script.find(R"(["a\"b","worker_log","</script>"])"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(location.origin === "http://x\"y")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(location.href.startsWith("about:blank"))"), std::string::npos) << script;
  EXPECT_NE(script.find(connect), std::string::npos);
  EXPECT_NE(script.find("const LIMIT = " + std::to_string(MAX_CALL_BYTES) + ";"),
            std::string::npos);
  EXPECT_NE(script.find("brimletready"), std::string::npos);

  // Without an origin or an own page, the guard lets no document through.
  EXPECT_EQ(page_guard("", "").find("location."), std::string::npos) << page_guard("", "");
  EXPECT_EQ(page_guard("http://h:1", "").find("startsWith"), std::string::npos);
  EXPECT_EQ(page_guard("", "about:blank").find("location.origin"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::desktop::shell
