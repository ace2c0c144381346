/*
 * Decides whether a URL may be fetched by turning its host into addresses and each address into a
 * class. The URL is first split strictly, and a form that clients read in different ways is
 * refused before any lookup. A literal address is judged directly; a name is resolved, and every
 * address found must pass the same decision, which socket addresses also go through. A
 * process-wide override, an environment setting read once and a warn-once flag are the shared
 * state, and they affect loopback only. Origins are computed separately, with Boost's parser, and
 * involve no lookup.
 */
#include "core/urlsafe.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::core::urlsafe {

namespace {

constexpr std::string_view HOST_MESSAGE = "주소에 호스트가 없습니다.";
constexpr std::string_view INTERNAL_MESSAGE = "내부/비공개 주소로는 수집할 수 없습니다.";

// ---------------------------------------------------------------------------------------
// Address classes

enum class AddressClass { Public, Private, Loopback, LinkLocal, Multicast, Reserved, Unspecified };

constexpr std::string_view DEV_LOOPBACK_VARIABLE = "BRIMLET_DEV_ALLOW_LOOPBACK";

// The variable is read at the first call and the answer kept for the life of the process, so later
// changes to it have no effect. Anything but 1, true, yes or on, in any letter case, counts as
// off.
bool env_allows_loopback() {
  static const bool allowed = [] {
    const std::optional<std::string> value = base::settings::get(DEV_LOOPBACK_VARIABLE);
    if (!value) return false;
    const std::string v = base::ascii_lower(base::trim_view(*value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
  }();
  return allowed;
}

// -1: no override, read the environment; 0 and 1: forced off and on.
std::atomic<int>& dev_override() {
  static std::atomic<int> value{-1};
  return value;
}

void warn_loopback_once() {
  static std::atomic<bool> warned{false};
  // The exchange returns the old value, so of several threads arriving together only one logs.
  if (warned.exchange(true)) return;
  base::log::warn("urlsafe",
                  "warning: BRIMLET_DEV_ALLOW_LOOPBACK is on: loopback addresses pass the URL "
                  "gate (development only)");
}

// The one decision on which classes may be fetched.
bool may_fetch(AddressClass c) {
  // Private, link-local, multicast, reserved and unspecified addresses are refused whatever the
  // development setting says.
  if (c == AddressClass::Public) return true;
  if (c == AddressClass::Loopback && dev_allow_loopback()) {
    warn_loopback_once();
    return true;
  }
  return false;
}

// The prefix is in the number form that v4 builds, and its bits beyond `bits` must be zero, or the
// entry can never match. `bits` must lie in 1..32.
struct Ipv4Block {
  std::uint32_t prefix;
  int bits;
  AddressClass cls;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// First match wins, so the exceptions stand before the blocks that hold them.
constexpr Ipv4Block IPV4_BLOCKS[] = {
    {v4(0, 0, 0, 0), 32, AddressClass::Unspecified},
    {v4(0, 0, 0, 0), 8, AddressClass::Private},
    {v4(10, 0, 0, 0), 8, AddressClass::Private},
    {v4(127, 0, 0, 0), 8, AddressClass::Loopback},
    {v4(169, 254, 0, 0), 16, AddressClass::LinkLocal},
    {v4(172, 16, 0, 0), 12, AddressClass::Private},
    {v4(192, 0, 0, 9), 32, AddressClass::Public},
    {v4(192, 0, 0, 10), 32, AddressClass::Public},
    {v4(192, 0, 0, 0), 24, AddressClass::Private},
    {v4(192, 0, 2, 0), 24, AddressClass::Private},
    {v4(198, 51, 100, 0), 24, AddressClass::Private},
    {v4(203, 0, 113, 0), 24, AddressClass::Private},
    {v4(192, 168, 0, 0), 16, AddressClass::Private},
    {v4(198, 18, 0, 0), 15, AddressClass::Private},
    {v4(224, 0, 0, 0), 4, AddressClass::Multicast},
    {v4(240, 0, 0, 0), 4, AddressClass::Reserved},
};

AddressClass classify_ipv4(std::uint32_t address) {
  for (const auto& block : IPV4_BLOCKS) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.bits);
    if ((address & mask) == block.prefix) return block.cls;
  }
  return AddressClass::Public;  // 100.64.0.0/10 and 192.88.99.0/24 included
}

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The words are the 16-bit groups of the written address, and those left out in the table are
// zero.
struct Ipv6Block {
  std::array<std::uint16_t, 8> words;
  int bits;
  AddressClass cls;
};

// First match wins. Outside 2000::/3 everything not listed is reserved (::/8, 100::/8,
// 200::/7 ... fe00::/9), which the final fallback says.
constexpr Ipv6Block IPV6_BLOCKS[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, 128, AddressClass::Unspecified},
    {{0, 0, 0, 0, 0, 0, 0, 1}, 128, AddressClass::Loopback},
    {{0x2001, 0x1, 0, 0, 0, 0, 0, 1}, 128, AddressClass::Public},
    {{0x2001, 0x1, 0, 0, 0, 0, 0, 2}, 128, AddressClass::Public},
    {{0x2001, 0x3}, 32, AddressClass::Public},
    {{0x2001, 0x4, 0x112}, 48, AddressClass::Public},
    {{0x2001, 0x20}, 28, AddressClass::Public},
    {{0x2001, 0x30}, 28, AddressClass::Public},
    {{0x2001}, 23, AddressClass::Private},
    {{0x2001, 0xdb8}, 32, AddressClass::Private},
    {{0x2002}, 16, AddressClass::Private},
    {{0x3fff}, 20, AddressClass::Private},
    {{0xfc00}, 7, AddressClass::Private},
    {{0xfe80}, 10, AddressClass::LinkLocal},
    {{0xfec0}, 10, AddressClass::Public},  // deprecated site-local falls in no class
    {{0xff00}, 8, AddressClass::Multicast},
};

// Compares from the most significant bit on. Bit 17, for example, is bit 14 of the block's word 1
// and bit 6 of the address's byte 2.
bool has_prefix(const Ipv6Bytes& address, const Ipv6Block& block) {
  for (int bit = 0; bit < block.bits; ++bit) {
    const int word_bit = 15 - bit % 16;
    const bool want = (block.words[bit / 16] >> word_bit) & 1;
    const bool have = (address[bit / 8] >> (7 - bit % 8)) & 1;
    if (want != have) return false;
  }
  return true;
}

AddressClass classify_ipv6(const Ipv6Bytes& address) {
  // ::ffff:a.b.c.d is the IPv4 address a.b.c.d in every respect.
  static constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX{0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), address.begin())) {
    return classify_ipv4(v4(address[12], address[13], address[14], address[15]));
  }
  for (const auto& block : IPV6_BLOCKS) {
    if (has_prefix(address, block)) return block.cls;
  }
  // The mask keeps the top three bits, which must be 001: a first byte of 0x2a passes, 0x40 does
  // not.
  const bool global_unicast = (address[0] & 0xe0) == 0x20;  // 2000::/3
  return global_unicast ? AddressClass::Public : AddressClass::Reserved;
}

// The bytes are in network order. Equality compares all sixteen, so the twelve that IPv4 does not
// use must stay zero.
struct Address {
  int family = AF_UNSPEC;
  Ipv6Bytes bytes{};  // IPv4 in the first four bytes

  bool operator==(const Address&) const = default;
};

// Any family other than AF_INET is read as IPv6. An address left at its defaults therefore counts
// as "::", which is unspecified and refused.
AddressClass classify(const Address& address) {
  if (address.family == AF_INET) {
    return classify_ipv4(
        v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]));
  }
  return classify_ipv6(address.bytes);
}

// ---------------------------------------------------------------------------------------
// Literal forms

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Four decimal numbers 0..255 without leading zeros. Shortened, octal, hexadecimal and
// single-number forms are left to the resolver, which reads them the way clients do.
std::optional<Address> parse_ipv4(std::string_view text) {
  Address address{AF_INET, {}};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits]))
      ++digits;
    // The limit of three digits keeps the value at 999 or below. "0" is accepted, while "010" is
    // not, because some readers take it as octal 8.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i)
      value = value * 10 + (text[i] - '0');
    if (value > 255) return std::nullopt;
    address.bytes[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Catches trailing text such as a fifth number in "1.2.3.4.5".
  if (!text.empty()) return std::nullopt;
  return address;
}

// IPv6 text, optionally with "%" and a non-empty zone name; the zone does not change the
// address's class.
std::optional<Address> parse_ipv6(std::string_view text) {
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, percent);
  }
  // inet_pton reads up to the first NUL, so text behind one would otherwise be ignored instead of
  // making the address invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Address address{AF_INET6, {}};
  const std::string terminated(text);
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

// ---------------------------------------------------------------------------------------
// Reading the URL by the generic URI syntax

struct UrlParts {
  // A null scheme means that the URL does not begin with a valid one; check_url refuses it.
  std::optional<std::string> scheme;  // lower case
  bool has_authority = false;
  bool well_formed = true;  // the authority keeps to the generic syntax
  bool bracketed = false;
  std::string host;  // lower case, without user information, port and brackets
  // A view into the URL given to read_url, so the parts must not outlive that text. Null covers
  // both no port and a bare ":".
  std::optional<std::string_view> port;
};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// The characters an authority may hold: unreserved, sub-delims, ":", "@", "[", "]" and
// "%" of the URI syntax, and non-ASCII characters of internationalised names, which are left
// to the resolver. Anything else (backslash, blanks, control characters, "<>^`{|}\"") is a
// place where clients read a URL differently: browsers take "http://127.0.0.1\@8.8.8.8/"
// to mean host 127.0.0.1, the generic syntax 8.8.8.8. Such a URL is refused, not judged.
bool is_authority_char(char c) {
  // The cast matters where char is signed, since bytes from 0x80 up would be negative there.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]%").find(c) != std::string_view::npos;
}

// Fullwidth and halfwidth forms and the ideographic full stops, which clients map to ASCII
// before anything else ("１２７。０。０。１" is 127.0.0.1 to them) while the resolver looks the
// raw name up. Other non-ASCII names go to the resolver as they are, where they fail.
bool has_ascii_in_disguise(std::string_view host) {
  std::size_t pos = 0;
  while (pos < host.size()) {
    const char32_t c = base::next_code_point(host, pos);
    // The halfwidth full stop U+FF61 lies inside the range; U+3002 is outside it and needs its own
    // test.
    if ((c >= 0xFF00 && c <= 0xFFEF) || c == 0x3002) return true;
  }
  return false;
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Offences against the syntax only clear `well_formed` and reading goes on, which leaves the
// refusal to check_url. The exception is an unclosed bracket: it throws here, before the scheme
// has been checked.
void read_authority(std::string_view authority, UrlParts& parts) {
  parts.has_authority = true;
  if (!std::all_of(authority.begin(), authority.end(), is_authority_char) ||
      !base::is_valid_utf8(authority)) {
    parts.well_formed = false;
  }
  const auto at = authority.rfind('@');
  const std::string_view userinfo =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A second "@" is where clients disagree on which one ends the user information.
  if (has_any(userinfo, "@[]")) parts.well_formed = false;

  std::string_view host;
  std::string_view after_host;
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) {
      throw ValueError("invalid IPv6 address in URL: the bracket is not closed");
    }
    parts.bracketed = true;
    // For "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and the rest
    // ":8080".
    host = host_port.substr(1, close - 1);
    after_host = host_port.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') parts.well_formed = false;
    if (has_any(host, "[") || has_any(after_host, "[]")) parts.well_formed = false;
  } else {
    // The last colon starts the port, so any earlier one stays in the host and is caught below. A
    // bare "::1" leaves the host ":" and is refused.
    const auto colon = host_port.rfind(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) after_host = host_port.substr(colon);
    // A name holds no ":" or brackets. Percent-escapes are refused too: browsers decode
    // them ("%31%32%37.0.0.1" is 127.0.0.1 to them), the resolver does not.
    if (has_any(host_port, "[]") || has_any(host, ":%") || has_ascii_in_disguise(host)) {
      parts.well_formed = false;
    }
  }
  if (after_host.size() > 1) parts.port = after_host.substr(1);
  parts.host = base::ascii_lower(host);
}

UrlParts read_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(url.front())) {
    const std::string_view scheme = url.substr(0, colon);
    if (std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) {
      parts.scheme = base::ascii_lower(scheme);
      rest = url.substr(colon + 1);
    }
  }
  // Only "//" opens an authority. "http:\\host" and "http:/\host", which browsers read as
  // a host, therefore have none here and are refused for want of a host.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#", so an "@" or ":" further on cannot shift
    // the host.
    read_authority(rest.substr(0, rest.find_first_of("/?#")), parts);
  }
  return parts;
}

// ---------------------------------------------------------------------------------------
// Resolving

int port_number(const UrlParts& parts) {
  // Meant for a scheme already known to be http or https, which check_url makes sure of before
  // calling.
  const int default_port = parts.scheme == "https" ? 443 : 80;
  if (!parts.port) return default_port;
  const std::string_view text = *parts.port;
  int value = 0;
  for (const char c : text) {
    // The limit is tested after every digit, so the value never exceeds 655359 and cannot
    // overflow, however long the text.
    if (!is_digit(c) || (value = value * 10 + (c - '0')) > 65535) {
      throw ValueError("URL port must be a number from 0 to 65535: " +
                       std::string(base::code_point_prefix(text, 20)));
    }
  }
  // Port 0 is treated like an absent port.
  return value == 0 ? default_port : value;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

#ifdef _WIN32
// The resolver needs Winsock started; once per process, never stopped.
void start_winsock() {
  // A failed start is remembered as well, so every later call throws without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw RuntimeError("cannot start Winsock");
}
#endif

// The distinct addresses the system resolver gives for the name, TCP, any family.
std::vector<Address> resolve(const std::string& host, int port) {
#ifdef _WIN32
  start_winsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  // Takes ownership before the result code is looked at, so every return frees the list. The
  // deleter is not called for a null pointer.
  const AddrInfoList list(raw);
  std::vector<Address> addresses;
  // A failed lookup and one without usable addresses look the same to the caller: an empty list,
  // which check_url reports as an unresolved host.
  if (rc != 0) return addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Address address;
    // The length is checked before the cast, so that the structure read is really there.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address.family = AF_INET;
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address.family = AF_INET6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

// Null without brackets means that the host is to be looked up as a name. This includes short
// forms like "127.1", whose resolved addresses are then judged.
std::optional<Address> literal_address(const UrlParts& parts) {
  return parts.bracketed ? parse_ipv6(parts.host) : parse_ipv4(parts.host);
}

using AddressLookup = std::function<std::vector<Address>(const std::string&, int)>;

// Returns the URL unchanged when it passes and throws otherwise. The order of the checks decides
// which error a URL with several defects gets.
std::string check_url(std::string_view url, const AddressLookup& lookup) {
  const UrlParts parts = read_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw UnsafeUrlError("지원하지 않는 주소 형식입니다: " + parts.scheme.value_or("(없음)"));
  }
  if (!parts.has_authority || !parts.well_formed || parts.host.empty()) {
    throw UnsafeUrlError(std::string(HOST_MESSAGE));
  }

  // A literal address is settled here and never reaches the lookup.
  if (const auto literal = literal_address(parts)) {
    if (!may_fetch(classify(*literal))) throw UnsafeUrlError(std::string(INTERNAL_MESSAGE));
    return std::string(url);
  }
  // Brackets hold only IPv6 literals.
  if (parts.bracketed) throw UnsafeUrlError(std::string(HOST_MESSAGE));

  const std::vector<Address> addresses = lookup(parts.host, port_number(parts));
  if (addresses.empty()) throw UnresolvedHostError("주소를 확인할 수 없습니다: " + parts.host);
  // One refused address is enough to refuse the name, even beside public ones, since a client may
  // connect to any of them.
  for (const Address& address : addresses) {
    if (!may_fetch(classify(address))) throw UnsafeUrlError(std::string(INTERNAL_MESSAGE));
  }
  return std::string(url);
}

}  // namespace

bool Origin::default_port() const noexcept {
  // Any scheme other than https is taken to have port 80; origin_parts lets only http and https
  // through.
  return port == (scheme == "https" ? 443 : 80);
}

std::optional<Origin> origin_parts(std::string_view url) {
  const std::string escaped = base::http::escape_url(url);
  // The parsed view refers to `escaped`, which must therefore live as long as it is used.
  const auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin;
  origin.scheme = base::ascii_lower(parsed->scheme());
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  // The encoded host keeps the brackets of an IPv6 literal, so origin_of can append a port without
  // ambiguity.
  origin.host = base::ascii_lower(parsed->encoded_host());
  if (origin.host.empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    // Boost gives 0 for a port too large for 16 bits, so ":70000" ends in null just like ":0".
    origin.port = parsed->port_number();
    if (origin.port == 0) return std::nullopt;  // not a port number
  } else {
    origin.port = origin.scheme == "https" ? 443 : 80;
  }
  return origin;
}

std::string origin_of(std::string_view url) {
  const auto origin = origin_parts(url);
  if (!origin) return {};
  std::string text = origin->scheme + "://" + origin->host;
  if (!origin->default_port()) text += ":" + std::to_string(origin->port);
  return text;
}

std::string assert_safe_url(std::string_view url) {
  return check_url(url, resolve);
}

std::string assert_safe_url(std::string_view url, const Resolver& resolve_texts) {
  return check_url(url, [&](const std::string& host, int port) {
    std::vector<Address> addresses;
    // Texts that are neither IPv4 nor IPv6 addresses are dropped. If none is left, the host counts
    // as unresolved.
    for (const std::string& text : resolve_texts(host, port)) {
      auto address = parse_ipv4(text);
      if (!address) address = parse_ipv6(text);
      if (address) addresses.push_back(*address);
    }
    return addresses;
  });
}

// Only UnsafeUrlError and types derived from it become false; any other exception goes on to the
// caller. A host name costs a resolver call, which can block.
bool is_safe_url(std::string_view url) {
  try {
    assert_safe_url(url);
    return true;
  } catch (const UnsafeUrlError&) {
    return false;
  }
}

// The reference must stand for a full structure of its family, because sockaddr_in6 is larger than
// sockaddr and is read through the cast. Families other than IPv4 and IPv6 are refused. Loopback
// passes while the development setting is on.
void assert_public_address(const sockaddr& address) {
  Address a;
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
  } else if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
  } else {
    throw UnsafeUrlError(std::string(INTERNAL_MESSAGE));
  }
  if (!may_fetch(classify(a))) throw UnsafeUrlError(std::string(INTERNAL_MESSAGE));
}

bool dev_allow_loopback() {
  // An override of either value wins, and the environment is then not consulted.
  const int forced = dev_override().load();
  return forced < 0 ? env_allows_loopback() : forced == 1;
}

// Returns the override that was in force, null for none, so passing the result back restores the
// earlier state.
std::optional<bool> _override_dev_allow_loopback(std::optional<bool> allow) {
  const int before = dev_override().exchange(allow ? static_cast<int>(*allow) : -1);
  if (before < 0) return std::nullopt;
  return before == 1;
}

bool _ip_is_public(std::string_view ip) {
  auto address = parse_ipv4(ip);
  if (!address) address = parse_ipv6(ip);
  return address && classify(*address) == AddressClass::Public;
}

}  // namespace brimlet::core::urlsafe
