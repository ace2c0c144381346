/*
 * Holds the library-independent helpers: hexadecimal text, high nibble first so 0x0A gives "0a",
 * and a one-shot digest over the streaming class.
 */
#include "base/crypto.hpp"

namespace brimlet::base::crypto {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

Digest sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace brimlet::base::crypto
