#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).

#include <string>
#include <string_view>

namespace brimlet::base {

// Encodes bytes as padded base64 text.
std::string base64_encode(std::string_view bytes);

// Decodes base64 text leniently, the way the common non-validating decoders do:
// characters outside the alphabet (line breaks, blanks) are skipped and input after a
// complete padding is ignored, but a missing or wrong padding is a ValueError.
std::string base64_decode(std::string_view text);

}  // namespace brimlet::base
