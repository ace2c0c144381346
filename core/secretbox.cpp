#include "core/secretbox.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::core::secretbox {

namespace {

constexpr std::size_t HEADER_SIZE = NONCE_SIZE + TAG_SIZE;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void check_key(std::span<const unsigned char> key) {
  if (key.size() != KEY_SIZE) {
    throw ValueError("secret box key must be " + std::to_string(KEY_SIZE) + " bytes, got " +
                     std::to_string(key.size()));
  }
}

int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw ValueError("secret is too large");
  return static_cast<int>(size);
}

CipherCtx new_gcm_context(std::span<const unsigned char> key, const unsigned char* nonce,
                          bool sealing) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeError("cannot allocate a cipher context");
  const int enc = sealing ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, enc) != 1) {
    throw RuntimeError("cannot set up AES-256-GCM");
  }
  return ctx;
}

// Decrypts and verifies into `out`, which has the ciphertext's size.
void gcm_open(std::span<const unsigned char> key, std::string& sealed, std::string& out) {
  unsigned char* nonce = bytes(sealed);
  unsigned char* tag = nonce + NONCE_SIZE;
  const unsigned char* ciphertext = tag + TAG_SIZE;
  const int length = checked_length(out.size());

  CipherCtx ctx = new_gcm_context(key, nonce, false);
  int written = 0;
  if (length > 0 && EVP_DecryptUpdate(ctx.get(), bytes(out), &written, ciphertext, length) != 1) {
    throw RuntimeError("AES-256-GCM decryption failed");
  }
  int final_written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &final_written) != 1) {
    throw InvalidTag("secret box payload failed authentication: wrong key or altered payload");
  }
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
  std::optional<std::string> plaintext(std::in_place, sealed.size() - HEADER_SIZE, '\0');
  try {
    gcm_open(key, sealed, *plaintext);
  } catch (...) {
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    throw;
  }
  return plaintext;
}

}  // namespace

std::string encrypt(std::span<const unsigned char> key, std::string_view plaintext) {
  check_key(key);
  // A sealed text that is not UTF-8 could never be opened again.
  if (!base::is_valid_utf8(plaintext)) throw ValueError("secret to seal is not valid UTF-8");
  const int length = checked_length(plaintext.size());

  std::string sealed(HEADER_SIZE + plaintext.size(), '\0');
  unsigned char* nonce = bytes(sealed);
  unsigned char* tag = nonce + NONCE_SIZE;
  unsigned char* ciphertext = tag + TAG_SIZE;
  if (RAND_bytes(nonce, static_cast<int>(NONCE_SIZE)) != 1) {
    throw RuntimeError("the random source failed to give a nonce");
  }

  CipherCtx ctx = new_gcm_context(key, nonce, true);
  int written = 0;
  if (length > 0 &&
      EVP_EncryptUpdate(ctx.get(), ciphertext, &written, bytes(plaintext), length) != 1) {
    throw RuntimeError("AES-256-GCM encryption failed");
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) != 1) {
    throw RuntimeError("AES-256-GCM encryption failed");
  }
  return base::base64_encode(sealed);
}

std::optional<std::string> decrypt(std::span<const unsigned char> key,
                                   std::optional<std::string_view> payload) {
  if (!payload || payload->empty()) return std::nullopt;
  check_key(key);
  return open_payload(key, *payload);
}

}  // namespace brimlet::core::secretbox
