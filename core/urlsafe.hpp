#pragma once
// The gate in front of every fetch of a member-supplied address: only http and https URLs
// whose host is public, and for a host name every address it resolves to must be public.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sockaddr;

namespace brimlet::core::urlsafe {

// The refusal; its message is the Korean text shown to the member.
class UnsafeUrlError : public ValueError {
 public:
  explicit UnsafeUrlError(std::string message) : ValueError("UnsafeUrlError", std::move(message)) {}
};

// A host name the resolver gave no address for ("주소를 확인할 수 없습니다: {host}"). Unlike
// the other refusals it may pass a moment later (a name service that was down): the same
// kind, but callers that retry can tell it apart.
class UnresolvedHostError : public UnsafeUrlError {
 public:
  using UnsafeUrlError::UnsafeUrlError;
};

// Returns the URL unchanged when its destination is acceptable; UnsafeUrlError otherwise.
// Two malformed URLs raise a plain ValueError instead: an IPv6 literal whose bracket is not
// closed, and a host name with a port that is not a number from 0 to 65535.
// Blocks while the system resolver looks a host name up.
std::string assert_safe_url(std::string_view url);

// True when assert_safe_url accepts the URL, false when it refuses it; the plain
// ValueErrors of assert_safe_url reach the caller.
bool is_safe_url(std::string_view url);

// The origin of an http or https address: scheme and host in lower case, and the port (the
// scheme's default when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  // 80 for http, 443 for https.
  bool default_port() const noexcept;
};

// The origin of an absolute http or https address with a host; nullopt for any other
// address, and for a port that is not a number from 1 to 65535.
std::optional<Origin> origin_parts(std::string_view url);

// The origin as text: "scheme://host[:port]", the port left out when it is the scheme's
// default; empty when the address has none (see origin_parts).
std::string origin_of(std::string_view url);

// The addresses a host name stands for, as IPv4 or IPv6 texts.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

// assert_safe_url with `resolve` in place of the system resolver, for checking the URL
// rules against a fixed table of names. Texts that are not addresses are skipped.
std::string assert_safe_url(std::string_view url, const Resolver& resolve);

// True for a strict IPv4 dotted quad or IPv6 text (optionally with a %zone) that is
// public; false for any other address and for text that is not an address. The
// development setting below does not change this answer.
bool _ip_is_public(std::string_view ip);

// The connection gate of the HTTP client: judges the address a connection is about to be
// opened to (IPv4 or IPv6; any other family is refused) by the same rules as
// assert_safe_url, and raises UnsafeUrlError with the internal-address message when it may
// not be fetched. This catches what a check of the URL alone cannot: redirect hops, and a
// name that resolves differently when the connection is made.
void assert_public_address(const sockaddr& address);

// Development setting, off by default: with BRIMLET_DEV_ALLOW_LOOPBACK set to 1 (or true,
// yes, on), loopback addresses (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104), literal or
// resolved, pass the gate, so that a demo or a test can serve an API on this machine.
// Every other internal address stays refused. The variable is read once, at first use.
// The first time the setting lets an address through, one warning line goes to standard
// output.
bool dev_allow_loopback();

// For tests: forces the development setting on or off for the whole process; nullopt goes
// back to the environment's value. Returns the override it replaces, so that it can be put
// back.
std::optional<bool> _override_dev_allow_loopback(std::optional<bool> allow);

}  // namespace brimlet::core::urlsafe
