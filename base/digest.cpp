/*
 * Joins the one-shot digest and hex into 64 characters.
 */
#include "base/digest.hpp"

#include "base/crypto.hpp"

namespace brimlet::base {

std::string sha256_hex(std::string_view bytes) {
  return crypto::hex(crypto::sha256(bytes));
}

}  // namespace brimlet::base
