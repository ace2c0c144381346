#include "core/curlparse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace brimlet::core::curlparse {
namespace {

using namespace std::string_literals;

// One search request as Chrome's "Copy as cURL (cmd)" writes it: carets before quotes,
// ampersands, percent signs, braces, brackets and non-ASCII letters, caret line
// continuations, and a JSON body whose backslash-quote sequences become ^\^\^\^".
constexpr const char* CMD_COPY = R"cmd(
curl ^"https://api.example.com/v2/search?q=^%^EB^%^89^%^B4^%^EC^%^8A^%^A4^&lang=ko^" ^
  -H ^"accept: application/json, text/plain, */*^" ^
  -H ^"accept-language: ko-KR,ko;q=0.9,en-US;q=0.8^" ^
  -H ^"authorization: Bearer eyJhbGciOi.payload.sig^" ^
  -H ^"content-type: application/json;charset=UTF-8^" ^
  -b ^"SID=abc123; theme=dark^" ^
  -H ^"origin: https://www.example.com^" ^
  -H ^"referer: https://www.example.com/news?page=1^&sort=new^" ^
  -H ^"sc-userid: 1001^" ^
  -H ^"sec-ch-ua: ^\^"Chromium^\^";v=^\^"124^\^", ^\^"Google Chrome^\^";v=^\^"124^\^", ^\^"Not-A.Brand^\^";v=^\^"99^\^"^" ^
  -H ^"user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36^" ^
  -H ^"x-csrf-token: 9f8e7d6c^" ^
  --data-raw ^"^{^\^"query^\^":^{^\^"keyword^\^":^\^"^뉴^스 ^\^\^\^"^속^보^\^\^\^"^\^",^\^"page^\^":1,^\^"size^\^":20^},^\^"filters^\^":^[^\^"a^&b^\^",^\^"c^|d^\^"^],^\^"path^\^":^\^"C:^\^\^\^\temp^\^",^\^"range^\^":^[1.5,-2^]^}^" ^
  --compressed)cmd";

// The same request as "Copy as cURL (bash)" writes it.
constexpr const char* BASH_COPY = R"sh(
curl 'https://api.example.com/v2/search?q=%EB%89%B4%EC%8A%A4&lang=ko' \
  -H 'accept: application/json, text/plain, */*' \
  -H 'accept-language: ko-KR,ko;q=0.9,en-US;q=0.8' \
  -H 'authorization: Bearer eyJhbGciOi.payload.sig' \
  -H 'content-type: application/json;charset=UTF-8' \
  -b 'SID=abc123; theme=dark' \
  -H 'origin: https://www.example.com' \
  -H 'referer: https://www.example.com/news?page=1&sort=new' \
  -H 'sc-userid: 1001' \
  -H 'sec-ch-ua: "Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"' \
  -H 'user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36' \
  -H 'x-csrf-token: 9f8e7d6c' \
  --data-raw '{"query":{"keyword":"뉴스 \"속보\"","page":1,"size":20},"filters":["a&b","c|d"],"path":"C:\\temp","range":[1.5,-2]}' \
  --compressed)sh";

std::string crlf(std::string text) {
  for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += 2) {
    text.insert(pos, "\r");
  }
  return text;
}

TEST(CurlParseTest, WindowsAndPosixCopiesOfOneRequestReadAlike) {
  const Json expected = Json::parse(R"({
    "url": "https://api.example.com/v2/search?q=%EB%89%B4%EC%8A%A4&lang=ko",
    "method": "POST",
    "headers": {
      "accept": "application/json, text/plain, */*",
      "accept-language": "ko-KR,ko;q=0.9,en-US;q=0.8",
      "content-type": "application/json;charset=UTF-8",
      "origin": "https://www.example.com",
      "referer": "https://www.example.com/news?page=1&sort=new",
      "sec-ch-ua": "\"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"",
      "user-agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"
    },
    "secret_headers": {
      "authorization": "Bearer eyJhbGciOi.payload.sig",
      "sc-userid": "1001",
      "x-csrf-token": "9f8e7d6c"
    },
    "cookies": "SID=abc123; theme=dark",
    "body": {"query": {"keyword": "뉴스 \"속보\"", "page": 1, "size": 20},
             "filters": ["a&b", "c|d"], "path": "C:\\temp", "range": [1.5, -2]}
  })");
  const std::pair<const char*, std::string> copies[] = {
      {"cmd", CMD_COPY},
      {"cmd, CRLF", crlf(CMD_COPY)},
      {"bash", BASH_COPY},
      {"bash, CRLF", crlf(BASH_COPY)},
  };
  for (const auto& [name, text] : copies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse(text).dump(2), expected.dump(2));
  }
}

TEST(CurlParseTest, NormalizeJoinsContinuationsAndUndoesCarets) {
  const std::pair<std::string, std::string> cases[] = {
      {" \n curl x \t\n", "curl x"},
      {"a ^\n  b", "a    b"},
      {"a ^ \t\r\n\r\n  b", "a    b"},
      {"a \\\n b", "a   b"},
      {"a \\  \r\n b", "a   b"},
      {"x^^y", "x^y"},
      {"a^^^b", "a^b"},
      {"^^^^", "^^"},
      {"^a^b^", "ab^"},
      {"a ^  ", "a ^"},
      {"^\"^{^뉴^}^\"", "\"{뉴}\""},
      {"a^\tb", "a\tb"},
      {"a\r\n\u3000\n b", "a b"},
      {"a\u00A0\nb", "a b"},
      {"a  b", "a  b"},
      {"a\0^b"s, "a\0b"s},
      {"a\xff^b", "a\uFFFDb"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_normalize(text), expected);
  }
}

TEST(CurlParseTest, AddHeaderSortsCredentialsApartAndKeepsNamesAsWritten) {
  Json headers = Json::object();
  Json secret = Json::object();
  for (const char* line : {"Cookie: a=b; c=d", "X-Test:  v : w ", "no colon here", "X-A: 1",
                           "AUTHORIZATION:Bearer t", "Sc-UserId: 7", "x-a: 2", "X-A: 3",
                           "x-csrf-token:", "Cookies: not secret", "\u3000X-Wide\u3000:\u3000v"}) {
    _add_header(line, headers, secret);
  }
  EXPECT_EQ(headers.dump(), Json::parse(R"({"X-Test": "v : w", "X-A": "3", "x-a": "2",
                                           "Cookies": "not secret", "X-Wide": "v"})")
                                .dump());
  EXPECT_EQ(secret.dump(), Json::parse(R"({"Cookie": "a=b; c=d", "AUTHORIZATION": "Bearer t",
                                          "Sc-UserId": "7", "x-csrf-token": ""})")
                               .dump());
  Json null_headers;
  _add_header("X: 1", null_headers, secret);
  EXPECT_EQ(null_headers, Json::parse(R"({"X": "1"})"));
  Json list = Json::array();
  EXPECT_THROW(_add_header("X: 1", list, secret), ValueError);
}

struct ParseCase {
  const char* command;
  const char* expected;  // the members to compare, as JSON
};

TEST(CurlParseTest, ReadsUrlMethodCookiesAndBody) {
  const ParseCase cases[] = {
      {"curl https://a.test/x", R"({"url": "https://a.test/x", "method": "GET", "body": null})"},
      {"curl https://a.test -X post", R"({"method": "POST", "body": null})"},
      {"curl https://a.test --request put -d x", R"({"method": "PUT", "body": "x"})"},
      {"curl https://a.test -d ''", R"({"method": "POST", "body": ""})"},
      {"curl https://a.test --data a=1&b=2", R"({"body": "a=1&b=2"})"},
      {"curl https://a.test --data-binary '[1, {\"a\": null}]'", R"({"body": [1, {"a": null}]})"},
      {"curl https://a.test -d 123", R"({"body": 123})"},
      {"curl https://a.test -d ' -1.5e3 '", R"({"body": -1500.0})"},
      {"curl https://a.test -d '\"s\"'", R"({"body": "s"})"},
      {"curl https://a.test -d true", R"({"body": true})"},
      {"curl https://a.test -d null", R"({"method": "POST", "body": null})"},
      {"curl https://a.test -d '{\"a\": 1, \"a\": 2}'", R"({"body": {"a": 2}})"},
      {"curl https://a.test -d NaN", R"({"body": "NaN"})"},
      {"curl https://a.test -d '{\"id\": 123456789012345678901234}'",
       R"({"body": "{\"id\": 123456789012345678901234}"})"},
      {"curl https://a.test -d '[1e400]'", R"({"body": "[1e400]"})"},
      {"curl https://a.test -d '{\"a\": 1} x'", R"({"body": "{\"a\": 1} x"})"},
      {"curl https://a.test -d first --data-raw second", R"({"body": "second"})"},
      {"curl https://a.test -b a=1 --cookie b=2", R"({"cookies": "b=2"})"},
      {"curl https://a.test -H 'Cookie: s=1'", R"({"cookies": null,
          "secret_headers": {"Cookie": "s=1"}, "headers": {}})"},
      {"curl -X GET", R"({"url": null, "method": "GET"})"},
      {"curl --url https://u.test https://bare.test", R"({"url": "https://u.test"})"},
      {"curl https://bare.test --url https://u.test", R"({"url": "https://u.test"})"},
      {"curl https://one.test https://two.test", R"({"url": "https://one.test"})"},
      {"curl -A agent https://a.test", R"({"url": "agent"})"},
      {"curl --compressed -k https://a.test", R"({"url": "https://a.test"})"},
      {"curl -XPOST --data=x https://a.test", R"({"url": "https://a.test", "method": "GET"})"},
      {"curl curl https://a.test", R"({"url": "https://a.test"})"},
      {"curl 'https://a.test/#x?y=$HOME&z=*'", R"({"url": "https://a.test/#x?y=$HOME&z=*"})"},
      {"curl '' https://a.test", R"({"url": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Json description = parse(c.command);
    const Json expected = Json::parse(c.expected);
    for (const auto& [key, value] : expected.items()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(description.at(key), value);
    }
  }
}

// A body nested deeper than values may be stays the text it was.
TEST(CurlParseTest, BodiesNestedTooDeeplyStayText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse("curl https://a.test -d '" + deep + "'")["body"], Json(deep));
}

TEST(CurlParseTest, DescriptionKeysComeInTheirOrder) {
  const Json description = parse("curl https://a.test");
  std::string keys;
  for (const auto& [key, value] : description.items())
    keys += key + " ";
  EXPECT_EQ(keys, "url method headers secret_headers cookies body ");
}

TEST(CurlParseTest, TokenizesByPosixShellRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(curl "a"'b'c)", "abc"},
      {R"(curl "x\"y\\z\n\$")", R"(x"y\z\n\$)"},
      {R"(curl 'x\"y\\z')", R"(x\"y\\z)"},
      {R"(curl a\ b\"c\\d\e)", R"(a b"c\de)"},
      {R"(curl 'it'\''s')", "it's"},
      {"curl a\u00A0b", "a\u00A0b"},
      {"curl\ta\u3000", "a"},
  };
  for (const auto& [command, url] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(parse(command)["url"], url);
  }
}

TEST(CurlParseTest, CaretsAreUndoneInsideQuotesToo) {
  const Json description = parse(R"(curl 'https://a.test' --data-raw '{"p":"a^b^^c"}')");
  EXPECT_EQ(description["body"], Json::parse(R"({"p": "ab^c"})"));
}

TEST(CurlParseTest, UntokenizableCommandsAreSplitAtWhiteSpace) {
  const Json unclosed = parse(R"(curl 'https://a.test -H "X-A: 1" -d {"a":1})");
  EXPECT_EQ(unclosed["url"], "'https://a.test");
  EXPECT_EQ(unclosed["headers"], Json::parse(R"({"\"X-A": ""})"));
  EXPECT_EQ(unclosed["body"], Json::parse(R"({"a": 1})"));

  const Json backslash = parse("curl \"https://a.test\"\u3000-d\u00A0'x' \\");
  EXPECT_EQ(backslash["url"], "\"https://a.test\"");
  EXPECT_EQ(backslash["body"], "'x'");
}

TEST(CurlParseTest, AnOptionWithoutItsValueFailsNamingIt) {
  for (const char* option : {"-H", "--header", "--url", "-X", "--request", "-b", "--cookie", "-d",
                             "--data", "--data-raw", "--data-binary"}) {
    SCOPED_TRACE(option);
    try {
      parse("curl https://a.test " + std::string(option) + " \n");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("'"s + option + "'"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(parse("curl https://a.test -H -H")["headers"], Json::object());
}

TEST(CurlParseTest, TextThatIsNotUtf8IsReadWithReplacementCharacters) {
  const Json description = parse("curl 'https://a.test/\xff' -H 'X-\xc3: \xe2\x82' -d '\"\xf0\"'");
  EXPECT_EQ(description["url"], "https://a.test/\uFFFD");
  EXPECT_EQ(description["headers"], Json::parse("{\"X-\uFFFD\": \"\uFFFD\"}"));
  EXPECT_EQ(description["body"], "\uFFFD");
  EXPECT_NO_THROW(description.dump());
}

}  // namespace
}  // namespace brimlet::core::curlparse
