#pragma once
#include <string>
#include <string_view>

namespace brimlet::base {

// Lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace brimlet::base
