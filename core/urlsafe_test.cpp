#include "core/urlsafe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/dev_loopback.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::core::urlsafe {
namespace {

const std::string INTERNAL = "내부/비공개 주소로는 수집할 수 없습니다.";
const std::string NO_HOST = "주소에 호스트가 없습니다.";

struct AddressCase {
  const char* ip;
  bool is_public;
};

void expect_public(const AddressCase& c) {
  SCOPED_TRACE(c.ip);
  EXPECT_EQ(_ip_is_public(c.ip), c.is_public);
}

// A representative inside each refused block and the neighbours just outside it.
TEST(IpIsPublic, Ipv4Blocks) {
  const AddressCase cases[] = {
      {"8.8.8.8", true},          {"0.0.0.0", false},         {"0.255.255.255", false},
      {"1.0.0.0", true},          {"9.255.255.255", true},    {"10.0.0.0", false},
      {"10.255.255.255", false},  {"11.0.0.0", true},         {"100.64.0.1", true},
      {"100.127.255.255", true},  {"126.255.255.255", true},  {"127.0.0.1", false},
      {"127.255.255.255", false}, {"128.0.0.0", true},        {"169.253.255.255", true},
      {"169.254.169.254", false}, {"169.255.0.0", true},      {"172.15.255.255", true},
      {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
      {"192.0.0.0", false},       {"192.0.0.8", false},       {"192.0.0.9", true},
      {"192.0.0.10", true},       {"192.0.0.11", false},      {"192.0.0.255", false},
      {"192.0.1.0", true},        {"192.0.2.1", false},       {"192.0.3.0", true},
      {"192.88.99.1", true},      {"192.167.255.255", true},  {"192.168.1.1", false},
      {"192.169.0.0", true},      {"198.17.255.255", true},   {"198.18.0.0", false},
      {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.100.7", false},
      {"198.51.101.0", true},     {"203.0.113.9", false},     {"203.0.114.0", true},
      {"223.255.255.255", true},  {"224.0.0.1", false},       {"239.255.255.255", false},
      {"240.0.0.1", false},       {"255.255.255.255", false},
  };
  for (const auto& c : cases)
    expect_public(c);
}

TEST(IpIsPublic, Ipv6Blocks) {
  const AddressCase cases[] = {
      {"::", false},
      {"::1", false},
      {"::2", false},               // ::/8 reserved
      {"::8.8.8.8", false},         // IPv4-compatible form lies in ::/8
      {"64:ff9b::808:808", false},  // NAT64 lies in ::/8
      {"::ffff:8.8.8.8", true},     // mapped: judged as IPv4
      {"::ffff:808:808", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:100.64.0.1", true},
      {"::ffff:192.0.0.9", true},
      {"::fffe:808:808", false},  // not the mapped prefix
      {"100::1", false},
      {"1fff:ffff::", false},
      {"2000::", true},
      {"2001::1", false},  // 2001::/23 with its exceptions
      {"2001:1::1", true},
      {"2001:1::2", true},
      {"2001:1::3", false},
      {"2001:3::1", true},
      {"2001:4::1", false},
      {"2001:4:112::1", true},
      {"2001:4:113::1", false},
      {"2001:1f::1", false},
      {"2001:20::1", true},
      {"2001:2f:ffff::", true},
      {"2001:30::1", true},
      {"2001:3f::1", true},
      {"2001:40::1", false},
      {"2001:1ff:ffff::", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2002::1", false},
      {"2003::1", true},
      {"2606:4700:4700::1111", true},
      {"3fff::1", false},
      {"3fff:fff::", false},
      {"3fff:1000::", true},
      {"3fff:ffff::", true},
      {"4000::", false},
      {"bfff::", false},
      {"e000::", false},
      {"fbff::", false},
      {"fc00::1", false},
      {"fdff:ffff::", false},
      {"fe00::1", false},
      {"fe7f::", false},
      {"fe80::1", false},
      {"febf::", false},
      {"fec0::1", true},  // deprecated site-local counts as public
      {"feff::", true},
      {"ff02::1", false},
      {"FE80::1", false},
      {"fe80::1%eth0", false},  // a zone does not change the class
      {"2606:4700::1%eth0", true},
  };
  for (const auto& c : cases)
    expect_public(c);
}

// Text that is not an address in the strict forms is never public, even where a lenient
// reading would give a public address.
TEST(IpIsPublic, RejectsNonStrictForms) {
  for (const char* text :
       {"", "example.com", "08.8.8.8", "8.8.8.08", "134744072", "8.8.2056", "8.8.8", "8.8.8.8.",
        "256.8.8.8", " 8.8.8.8", "8.8.8.8 ", "+8.8.8.8", "8.8.8.8%eth0", "[2606:4700::1]",
        "2606:4700::1%", "2606:4700::1%a%b", "2606:4700:::1", "::ffff:08.8.8.8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(_ip_is_public(text));
  }
  EXPECT_FALSE(_ip_is_public(std::string_view("8.8.8.8\0x", 9)));
  EXPECT_FALSE(_ip_is_public(std::string_view("2606:4700::1\0", 13)));
}

struct UrlCase {
  const char* url;
  std::string refusal;  // empty: accepted
};

void expect_verdict(const UrlCase& c) {
  SCOPED_TRACE(c.url);
  if (c.refusal.empty()) {
    EXPECT_EQ(assert_safe_url(c.url), c.url);
    EXPECT_TRUE(is_safe_url(c.url));
    return;
  }
  try {
    assert_safe_url(c.url);
    ADD_FAILURE() << "accepted";
  } catch (const UnsafeUrlError& e) {
    EXPECT_EQ(e.message(), c.refusal);
    EXPECT_EQ(e.kind(), "UnsafeUrlError");
  }
  EXPECT_FALSE(is_safe_url(c.url));
}

// Literal hosts and refusals decided without asking the resolver.
// An address's origin as browsers write it; the parts that compare origins.
TEST(Origin, SchemeHostAndPortOfHttpAddresses) {
  const struct {
    const char* url;
    const char* origin;  // "" for none
    std::uint16_t port;
  } cases[] = {
      {"HTTP://Shop.Example.KR:80/a?b#c", "http://shop.example.kr", 80},
      {"https://shop.example.kr:8443/a", "https://shop.example.kr:8443", 8443},
      {"https://svc.example:443/", "https://svc.example", 443},
      {"http://svc.example:443/", "http://svc.example:443", 443},
      {"https://svc.example/base/path?x#y", "https://svc.example", 443},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999", 9999},
      {"http://[::1]:9000/", "http://[::1]:9000", 9000},
      {"http://user:pw@svc.example/", "http://svc.example", 80},
      {"http://svc.example:/", "http://svc.example", 80},
      {"http://svc.example:0/", "", 0},
      {"http://svc.example:65536/", "", 0},
      {"about:blank", "", 0},
      {"ftp://svc.example/", "", 0},
      {"data:text/html,<form>", "", 0},
      {"no scheme here", "", 0},
      {"http://", "", 0},
      {"://host", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of(c.url), c.origin);
    const std::optional<Origin> parts = origin_parts(c.url);
    ASSERT_EQ(parts.has_value(), *c.origin != '\0');
    if (!parts) continue;
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->default_port(), parts->port == (parts->scheme == "https" ? 443 : 80));
  }
}

TEST(AssertSafeUrl, DecidesWithoutResolving) {
  const UrlCase cases[] = {
      {"file:///etc/passwd", "지원하지 않는 주소 형식입니다: file"},
      {"FTP://8.8.8.8/", "지원하지 않는 주소 형식입니다: ftp"},
      {"javascript:alert(1)", "지원하지 않는 주소 형식입니다: javascript"},
      {"example.com/path", "지원하지 않는 주소 형식입니다: (없음)"},
      {"//8.8.8.8/", "지원하지 않는 주소 형식입니다: (없음)"},
      {" http://8.8.8.8/", "지원하지 않는 주소 형식입니다: (없음)"},
      {"HTTPS://8.8.8.8/Path?Q=1", ""},
      {"http://8.8.8.8", ""},
      {"https://user:pw@8.8.8.8:8443/a#b", ""},
      {"http://8.8.8.8:99999/", ""},  // a literal host is decided before the port is read
      {"http://[::ffff:8.8.8.8]/", ""},
      {"http://[2606:4700:4700::1111]:443/", ""},
      {"http://100.64.0.1/", ""},
      {"http://192.0.0.9/", ""},
      {"http://192.0.0.8/", INTERNAL},
      {"http://169.254.169.254/latest/meta-data/", INTERNAL},
      {"http://127.0.0.1/", INTERNAL},
      {"http://127.0.0.1:8080/", INTERNAL},
      {"http://[::1]/", INTERNAL},
      {"http://[::ffff:10.0.0.1]/", INTERNAL},
      {"http://[FE80::1%25eth0]/", INTERNAL},
      {"http://8.8.8.8@127.0.0.1/", INTERNAL},  // the last "@" ends the user information
      {"http://127.0.0.1?@8.8.8.8/", INTERNAL},
      {"http://127.0.0.1#@8.8.8.8/", INTERNAL},
      {"http:///path", NO_HOST},
      {"http://", NO_HOST},
      {"http://user@:80/", NO_HOST},
      {"http:8.8.8.8", NO_HOST},
  };
  for (const auto& c : cases)
    expect_verdict(c);
}

// Authorities that clients read differently from the generic syntax are refused rather
// than judged on a host the client would not use.
TEST(AssertSafeUrl, RefusesAmbiguousAuthorities) {
  for (const char* url : {
           "http://127.0.0.1\\@8.8.8.8/",
           "http://8.8.8.8\\@127.0.0.1/",
           "http://8.8.8.8\\127.0.0.1/",
           "http:\\\\127.0.0.1/",
           "http:/\\127.0.0.1/",
           "http:\\/127.0.0.1/",
           "http:///127.0.0.1/",
           "http://8.8.8.8 /",
           "http://8.8.8.8\t/",
           "http://8.8.8.8\n@127.0.0.1/",
           "http://8.8.8.8^/",
           "http://8.8.8.8|/",
           "http://a@127.0.0.1@8.8.8.8/",
           "http://%31%32%37.0.0.1/",
           "http://１２７.０.０.１/",
           "http://127。0。0。1/",
           "http://ｌｏｃａｌｈｏｓｔ/",
           "http://[8.8.8.8]/",
           "http://[example.com]/",
           "http://[::1]x/",
           "http://[2606:4700::1]]/",
           "http://8.8.8.8]/",
           "http://u[s]er@8.8.8.8/",
           "http://8.8.8.8:80:80/",
           "http://\xff\xfe/",
       }) {
    expect_verdict({url, NO_HOST});
  }
  EXPECT_FALSE(is_safe_url(std::string_view("http://8.8.8.8\0.evil/", 22)));
}

// The verdict as one line: "ok", the refusal text, or "ValueError: ..." for plain errors.
std::string verdict(const char* url) {
  try {
    return assert_safe_url(url) == url ? "ok" : "changed";
  } catch (const UnsafeUrlError& e) {
    return e.message();
  } catch (const Error& e) {
    return describe(e);
  }
}

// Host names go to the system resolver, here with a hosts file of the test's own and no
// name server, so that names resolve as the test says and nothing leaves the machine.
// The resolver reads the numeric forms that are not strict literals as HTTP clients do.
TEST(AssertSafeUrl, JudgesEveryAddressOfAHostName) {
  const std::string UNRESOLVED = "주소를 확인할 수 없습니다: ";
  const UrlCase cases[] = {
      {"http://localhost/", INTERNAL},
      {"http://LocalHost:8080/", INTERNAL},
      {"http://2130706433/", INTERNAL},
      {"http://127.1/", INTERNAL},
      {"http://0x7f.0.0.1/", INTERNAL},
      {"http://0177.0.0.1/", INTERNAL},
      {"http://134744072/", "ok"},   // 8.8.8.8
      {"https://010.8.8.8/", "ok"},  // octal: 8.8.8.8
      {"http://8.8.2056:0/", "ok"},  // port 0 is in range
      {"https://news.example/list", "ok"},
      {"https://both.example/", INTERNAL},    // one public and one private record
      {"https://both6.example/", INTERNAL},   // the same over IPv6
      {"https://mapped.example/", INTERNAL},  // ::ffff:10.0.0.1 is judged as 10.0.0.1
      {"https://User@NonExistent.INVALID:8443/x", UNRESOLVED + "nonexistent.invalid"},
      {"http://브림렛.invalid/", UNRESOLVED + "브림렛.invalid"},  // reaches the resolver as is
      {"http://news.example:99999/", "ValueError: "},
  };
  const std::vector<testkit::HostEntry> hosts = {
      {"127.0.0.1", "localhost"},        {"::1", "localhost"},
      {"93.184.216.34", "news.example"}, {"93.184.216.34", "both.example"},
      {"10.20.30.40", "both.example"},   {"2606:2800:220:1::1", "both6.example"},
      {"fd12:3456::1", "both6.example"}, {"::ffff:10.0.0.1", "mapped.example"},
  };
  if (!testkit::in_private_resolver(hosts)) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string line = verdict(c.url);
    if (c.refusal == "ValueError: ") {
      EXPECT_TRUE(line.starts_with("ValueError: ")) << line;
    } else {
      EXPECT_EQ(line, c.refusal);
    }
  }
}

// A table given in place of the system resolver decides host names alone; literals never
// reach it, and texts in it that are not addresses count for nothing.
TEST(AssertSafeUrl, ResolvesThroughAGivenTable) {
  const std::map<std::string, std::vector<std::string>> table = {
      {"news.example", {"93.184.216.34"}},
      {"both.example", {"93.184.216.34", "10.20.30.40"}},
      {"mapped.example", {"::ffff:10.0.0.1"}},
      {"junk.example", {"not an address", "2606:2800:220:1::1"}},
      {"only-junk.example", {"999.1.1.1"}},
  };
  std::vector<std::string> asked;
  const Resolver resolve = [&](const std::string& host, int port) {
    asked.push_back(host + ":" + std::to_string(port));
    const auto found = table.find(host);
    return found == table.end() ? std::vector<std::string>{} : found->second;
  };
  const UrlCase cases[] = {
      {"https://news.example/list", ""},
      {"http://both.example/", INTERNAL},
      {"http://mapped.example/", INTERNAL},
      {"http://junk.example:8080/", ""},
      {"http://only-junk.example/", "주소를 확인할 수 없습니다: only-junk.example"},
      {"http://unknown.example/", "주소를 확인할 수 없습니다: unknown.example"},
      {"http://10.0.0.1/", INTERNAL},
      {"http://8.8.8.8/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string line;
    try {
      EXPECT_EQ(assert_safe_url(c.url, resolve), c.url);
    } catch (const UnsafeUrlError& e) {
      line = e.message();
    }
    EXPECT_EQ(line, c.refusal);
  }
  const std::vector<std::string> expected = {"news.example:443",     "both.example:80",
                                             "mapped.example:80",    "junk.example:8080",
                                             "only-junk.example:80", "unknown.example:80"};
  EXPECT_EQ(asked, expected);
}

// Two malformed URLs are plain value errors that is_safe_url does not turn into false.
TEST(AssertSafeUrl, MalformedUrlsArePlainValueErrors) {
  for (const char* url :
       {"http://[::1/", "https://user@[2606:4700::1", "ftp://[::1", "http://8.8.2056:99999/",
        "http://8.8.2056:65536/", "http://8.8.2056:8o/", "http://8.8.2056:-1/"}) {
    SCOPED_TRACE(url);
    for (auto* check :
         {+[](const char* u) { assert_safe_url(u); }, +[](const char* u) { is_safe_url(u); }}) {
      try {
        check(url);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.kind(), "ValueError");
      }
    }
  }
  EXPECT_EQ(assert_safe_url("http://8.8.2056:65535/"), "http://8.8.2056:65535/");
}

// With the development setting on, loopback addresses pass, and nothing else
// that was refused before does.
TEST(DevAllowLoopback, LetsOnlyLoopbackThrough) {
  const UrlCase literal_cases[] = {
      {"http://127.0.0.1/", ""},
      {"http://127.255.0.9:8080/api", ""},
      {"http://[::1]:8080/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://0.0.0.0/", INTERNAL},  // reaches this host too, but is not loopback
      {"http://[::]/", INTERNAL},
      {"http://[::127.0.0.1]/", INTERNAL},  // IPv4-compatible form: reserved, not loopback
      {"http://10.0.0.1/", INTERNAL},
      {"http://169.254.169.254/", INTERNAL},
      {"http://[::ffff:10.0.0.1]/", INTERNAL},
      {"http://[fe80::1%25lo]/", INTERNAL},
      {"file:///etc/passwd", "지원하지 않는 주소 형식입니다: file"},
  };
  {
    testkit::DevLoopback on(true);
    EXPECT_TRUE(dev_allow_loopback());
    {
      // A forced setting inside another puts the outer one back.
      testkit::DevLoopback inner(false);
      EXPECT_FALSE(dev_allow_loopback());
    }
    EXPECT_TRUE(dev_allow_loopback());
    for (const auto& c : literal_cases)
      expect_verdict(c);
    EXPECT_FALSE(_ip_is_public("127.0.0.1"));  // the address is still not public
  }
  EXPECT_EQ(verdict("http://127.0.0.1/"), INTERNAL);
  testkit::DevLoopback off(false);
  EXPECT_FALSE(dev_allow_loopback());
  EXPECT_EQ(verdict("http://[::1]/"), INTERNAL);
}

// Names that resolve to loopback alone pass too; one loopback and one private record do not.
TEST(DevAllowLoopback, LetsResolvedLoopbackThrough) {
  const std::vector<testkit::HostEntry> hosts = {
      {"127.0.0.1", "localhost"},    {"::1", "localhost"},         {"127.0.0.1", "mixed.example"},
      {"10.1.2.3", "mixed.example"}, {"127.0.0.2", "api.example"},
  };
  if (!testkit::in_private_resolver(hosts)) return;
  testkit::DevLoopback on(true);
  EXPECT_EQ(verdict("http://localhost:8080/"), "ok");
  EXPECT_EQ(verdict("http://mixed.example/"), INTERNAL);
  EXPECT_EQ(verdict("https://api.example/v1"), "ok");
}

sockaddr_storage socket_address(const char* ip, int port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    ADD_FAILURE() << "bad test address " << ip;
  }
  return storage;
}

std::string address_verdict(const sockaddr_storage& storage) {
  try {
    assert_public_address(reinterpret_cast<const sockaddr&>(storage));
    return "ok";
  } catch (const UnsafeUrlError& e) {
    return e.message();
  }
}

// Connected addresses are judged by the same tables, ports aside, and the development
// setting applies to them alike.
TEST(AssertPublicAddress, JudgesSocketAddresses) {
  struct Case {
    const char* ip;
    bool is_public;
    bool with_dev_loopback;
  } cases[] = {
      {"8.8.8.8", true, true},
      {"100.64.0.1", true, true},
      {"2606:4700:4700::1111", true, true},
      {"::ffff:8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.1.2.3", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"0.0.0.0", false, false},
      {"10.255.255.1", false, false},
      {"169.254.169.254", false, false},
      {"192.168.0.1", false, false},
      {"::", false, false},
      {"::ffff:169.254.169.254", false, false},
      {"fd00::1", false, false},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
  };
  for (const bool dev : {false, true}) {
    testkit::DevLoopback setting(dev);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.ip) + (dev ? " with loopback allowed" : ""));
      const bool accepted = c.is_public || (dev && c.with_dev_loopback);
      EXPECT_EQ(address_verdict(socket_address(c.ip, 443)), accepted ? "ok" : INTERNAL);
    }
    sockaddr_storage unix_socket{};
    reinterpret_cast<sockaddr_un&>(unix_socket).sun_family = AF_UNIX;
    EXPECT_EQ(address_verdict(unix_socket), INTERNAL);
  }
}

// What the variable must say to turn the setting on, and the one warning line on the first
// loopback pass. Each case runs in a fresh process (a death test re-executes this program),
// since the variable is read only once per process.
void probe_environment() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests see standard error
  _override_dev_allow_loopback(std::nullopt);
  std::string out;
  for (const char* url : {"http://10.0.0.1/", "http://127.0.0.1/", "http://[::1]/"})
    out += is_safe_url(url) ? "+" : "-";
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(DevAllowLoopback, ReadOnceFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string on =
      "^\\[urlsafe\\] warning: BRIMLET_DEV_ALLOW_LOOPBACK is on: loopback "
      "addresses pass the URL gate \\(development only\\)\n-\\+\\+\n$";
  const std::string off = "^---\n$";
  const struct {
    const char* value;  // null: unset
    const std::string& output;
  } cases[] = {
      {"1", on}, {"true", on}, {" ON ", on},   {"Yes", on}, {nullptr, off},
      {"", off}, {"0", off},   {"false", off}, {"2", off},  {"enabled", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const testkit::ScopedEnv variable("BRIMLET_DEV_ALLOW_LOOPBACK",
                                      c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EXIT(probe_environment(), ::testing::ExitedWithCode(0), c.output);
  }
}

}  // namespace
}  // namespace brimlet::core::urlsafe
