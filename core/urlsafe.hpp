#pragma once
// The gate in front of every fetch of a member-supplied address: only http and https URLs
// whose host is public, and for a host name every address it resolves to must be public.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::core::urlsafe {

// The refusal; its message is the Korean text shown to the member.
class UnsafeUrlError : public ValueError {
 public:
  explicit UnsafeUrlError(std::string message) : ValueError("UnsafeUrlError", std::move(message)) {}
};

// Returns the URL unchanged when its destination is acceptable; UnsafeUrlError otherwise.
// Two malformed URLs raise a plain ValueError instead: an IPv6 literal whose bracket is not
// closed, and a host name with a port that is not a number from 0 to 65535.
// Blocks while the system resolver looks a host name up.
std::string assert_safe_url(std::string_view url);

// True when assert_safe_url accepts the URL, false when it refuses it; the plain
// ValueErrors of assert_safe_url reach the caller.
bool is_safe_url(std::string_view url);

// True for a strict IPv4 dotted quad or IPv6 text (optionally with a %zone) that is
// public; false for any other address and for text that is not an address.
bool _ip_is_public(std::string_view ip);

}  // namespace brimlet::core::urlsafe
