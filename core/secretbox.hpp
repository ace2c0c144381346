#pragma once
// Sealing short secrets (sessions, API header secrets, login credentials) into text that
// fits an ordinary text column. The payload is the base64 text of nonce | tag | ciphertext
// under AES-256-GCM without associated data; the service's web server reads and writes the
// same columns, so this layout must never change.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::core::secretbox {

inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;

// A payload that does not authenticate under the key: another key sealed it, or it was
// altered. Deliberately not a ValueError: it means damaged data or a wrong key, not bad
// input that a caller may want to report and carry on from.
class InvalidTag : public Error {
 public:
  explicit InvalidTag(std::string message) : Error("InvalidTag", std::move(message)) {}
};

// Seals the UTF-8 text under a 32-byte key with a fresh random nonce.
// ValueError for a key of another size or a plaintext that is not valid UTF-8.
std::string encrypt(std::span<const unsigned char> key, std::string_view plaintext);

// Opens a payload; nullopt when it is absent or empty. ValueError for a key of another
// size, bad base64 padding, a payload too short to hold nonce and tag, or an opened
// plaintext that is not UTF-8; InvalidTag when authentication fails.
std::optional<std::string> decrypt(std::span<const unsigned char> key,
                                   std::optional<std::string_view> payload);

}  // namespace brimlet::core::secretbox
