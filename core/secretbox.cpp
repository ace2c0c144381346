/*
 * Seals text with AES-256-GCM into base64 and opens it again. encrypt and decrypt check the key
 * size and then work on one buffer holding nonce, tag and ciphertext, whose parts bytes() hands to
 * the crypto functions as spans. Opening goes through open_payload, which owns the plaintext
 * buffer and wipes it if gcm_open throws. No state is kept between calls.
 */
#include "core/secretbox.hpp"

#include <climits>
#include <memory>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace brimlet::core::secretbox {

namespace {

namespace crypto = base::crypto;

constexpr std::size_t HEADER_SIZE = NONCE_SIZE + TAG_SIZE;
// Ties the sizes of the stored layout to those of the cipher, so a mismatch stops the build.
static_assert(NONCE_SIZE == crypto::GCM_NONCE_SIZE && TAG_SIZE == crypto::GCM_TAG_SIZE &&
              KEY_SIZE == crypto::GCM_KEY_SIZE);

// The span points into the string and does no bounds check; callers must size the string first and
// not resize it while the span is in use.
std::span<unsigned char> bytes(std::string& s, std::size_t from, std::size_t count) {
  return {reinterpret_cast<unsigned char*>(s.data()) + from, count};
}

void check_key(std::span<const unsigned char> key) {
  if (key.size() != KEY_SIZE) {
    throw ValueError("secret box key must be " + std::to_string(KEY_SIZE) + " bytes, got " +
                     std::to_string(key.size()));
  }
}

void check_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw ValueError("secret is too large");
}

// Decrypts and verifies into `out`, which has the ciphertext's size.
void gcm_open(std::span<const unsigned char> key, std::string& sealed, std::string& out) {
  const std::size_t length = out.size();
  check_length(length);
  if (!crypto::gcm_open(key, bytes(sealed, 0, NONCE_SIZE), bytes(sealed, HEADER_SIZE, length),
                        bytes(sealed, NONCE_SIZE, TAG_SIZE), bytes(out, 0, length))) {
    throw InvalidTag("secret box payload failed authentication: wrong key or altered payload");
  }
  // Runs after authentication; a throw here still passes through the wipe in open_payload.
  if (!base::is_valid_utf8(out)) throw ValueError("opened secret is not valid UTF-8");
}

// Returns through one named object so that the plaintext is built in the caller's storage
// and no moved-from copy is left behind unwiped.
std::optional<std::string> open_payload(std::span<const unsigned char> key,
                                        std::string_view payload) {
  std::string sealed = base::base64_decode(payload);
  if (sealed.size() < HEADER_SIZE) {
    throw ValueError("secret box payload is too short: " + std::to_string(sealed.size()) +
                     " bytes, at least " + std::to_string(HEADER_SIZE) + " needed");
  }
  // The length check above keeps this subtraction from wrapping. A payload of exactly 28 bytes
  // opens to an empty string, not to nullopt.
  std::optional<std::string> plaintext(std::in_place, sealed.size() - HEADER_SIZE, '\0');
  try {
    gcm_open(key, sealed, *plaintext);
  } catch (...) {
    crypto::wipe(plaintext->data(), plaintext->size());
    throw;
  }
  return plaintext;
}

}  // namespace

std::string encrypt(std::span<const unsigned char> key, std::string_view plaintext) {
  check_key(key);
  // A sealed text that is not UTF-8 could never be opened again.
  if (!base::is_valid_utf8(plaintext)) throw ValueError("secret to seal is not valid UTF-8");
  check_length(plaintext.size());

  // Sized once for all three parts: "abc" takes 28 + 3 = 31 bytes, or 44 base64 characters.
  std::string sealed(HEADER_SIZE + plaintext.size(), '\0');
  crypto::random_bytes(bytes(sealed, 0, NONCE_SIZE));
  crypto::gcm_seal(key, bytes(sealed, 0, NONCE_SIZE),
                   {reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()},
                   bytes(sealed, HEADER_SIZE, plaintext.size()),
                   bytes(sealed, NONCE_SIZE, TAG_SIZE));
  return base::base64_encode(sealed);
}

std::optional<std::string> decrypt(std::span<const unsigned char> key,
                                   std::optional<std::string_view> payload) {
  // Tested before the key, so an absent or empty payload gives nullopt whatever the key's size.
  if (!payload || payload->empty()) return std::nullopt;
  check_key(key);
  return open_payload(key, *payload);
}

}  // namespace brimlet::core::secretbox
