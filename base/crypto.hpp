#pragma once
// The few cryptographic primitives Brimlet uses, with one interface over the system's own
// library: OpenSSL on Linux, CNG (bcrypt) on Windows. Results are the same byte for byte.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::base::crypto {

inline constexpr std::size_t SHA256_SIZE = 32;
inline constexpr std::size_t GCM_KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

using Digest = std::array<unsigned char, SHA256_SIZE>;

// SHA-256 over bytes given piece by piece (a file too large to hold at once).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  // Ends the digest; the object takes no more bytes afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(std::string_view bytes);
Digest hmac_sha256(std::string_view key, std::string_view bytes);

// Fills `out` from the system's secure random source; RuntimeError when it fails.
void random_bytes(std::span<unsigned char> out);

// AES-256-GCM without associated data. `ciphertext` has the plaintext's size.
void gcm_seal(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> plaintext, std::span<unsigned char> ciphertext,
              std::span<unsigned char> tag);
// Decrypts into `plaintext` (the ciphertext's size); false when the tag does not
// authenticate the ciphertext under the key, and `plaintext` is then wiped.
bool gcm_open(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> ciphertext, std::span<const unsigned char> tag,
              std::span<unsigned char> plaintext);

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

// Lower-case hexadecimal.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace brimlet::base::crypto
