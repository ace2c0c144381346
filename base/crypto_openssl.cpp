/*
 * Implements the crypto interface on OpenSSL. Streaming SHA-256 keeps one digest context in
 * Sha256::State from the constructor through update to finish, while the other functions keep
 * nothing between calls. Both GCM functions check sizes, take a keyed context from gcm_context,
 * process the data and then finalize, where sealing produces the tag and opening compares it.
 * Library failures mostly become RuntimeError and wrong sizes ValueError; a tag that does not
 * match is a plain false.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace brimlet::base::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The OpenSSL calls fed from here take int lengths, so a larger size would change in the cast:
// 2147483647 passes, one more throws.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw ValueError("data too large to encrypt");
  return static_cast<int>(size);
}

// Has to run before gcm_context, which hands OpenSSL the bare key pointer: AES-256 reads 32 bytes
// from it whatever the span's length.
void check_gcm_sizes(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
                     std::size_t tag_size) {
  if (key.size() != GCM_KEY_SIZE || nonce.size() != GCM_NONCE_SIZE || tag_size != GCM_TAG_SIZE) {
    throw ValueError("AES-256-GCM needs a 32-byte key, a 12-byte nonce and a 16-byte tag");
  }
}

CipherCtx gcm_context(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
                      bool sealing) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeError("cannot allocate a cipher context");
  const int enc = sealing ? 1 : 0;
  // The order matters: the nonce length can only be set once a cipher is chosen, and key and nonce
  // go in last so that the nonce is read at that length.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    throw RuntimeError("cannot set up AES-256-GCM");
  }
  return ctx;
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed in OpenSSL");
  }
}
// Moving takes state_ along, so an object moved from may only be assigned to or destroyed; update
// and finish would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    throw RuntimeError("SHA-256 digest failed in OpenSSL");
  }
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    throw RuntimeError("SHA-256 digest failed in OpenSSL");
  }
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view bytes) {
  Digest out{};
  unsigned int length = 0;
  // Only the key length needs checked_length: HMAC takes it as an int, but the data length as a
  // size_t.
  if (HMAC(EVP_sha256(), key.data(), checked_length(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
           &length) == nullptr ||
      length != out.size()) {
    throw RuntimeError("HMAC-SHA-256 failed in OpenSSL");
  }
  return out;
}

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), checked_length(out.size())) != 1) {
    throw RuntimeError("the random source failed");
  }
}

void gcm_seal(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> plaintext, std::span<unsigned char> ciphertext,
              std::span<unsigned char> tag) {
  check_gcm_sizes(key, nonce, tag.size());
  if (ciphertext.size() != plaintext.size()) throw ValueError("ciphertext size mismatch");
  const int length = checked_length(plaintext.size());
  CipherCtx ctx = gcm_context(key, nonce, true);
  int written = 0;
  // Empty plaintext skips this step and leaves written at 0; the final call still yields a tag for
  // it.
  if (length > 0 &&
      EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &written, plaintext.data(), length) != 1) {
    throw RuntimeError("AES-256-GCM encryption failed");
  }
  int final_written = 0;
  // The tag exists only after the final call, so it is fetched second; the short-circuit keeps
  // that order.
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    throw RuntimeError("AES-256-GCM encryption failed");
  }
}

bool gcm_open(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> ciphertext, std::span<const unsigned char> tag,
              std::span<unsigned char> plaintext) {
  check_gcm_sizes(key, nonce, tag.size());
  if (ciphertext.size() != plaintext.size()) throw ValueError("plaintext size mismatch");
  const int length = checked_length(ciphertext.size());
  CipherCtx ctx = gcm_context(key, nonce, false);
  int written = 0;
  // The bytes written here are not yet authenticated; they count as plaintext only once the final
  // call accepts the tag.
  if (length > 0 &&
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(), length) != 1) {
    throw RuntimeError("AES-256-GCM decryption failed");
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  unsigned char expected[GCM_TAG_SIZE];
  std::copy(tag.begin(), tag.end(), expected);
  int final_written = 0;
  // The expected tag must be in the context before the final call, which does the comparison. A
  // failure of either step is reported as false.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          expected) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) != 1) {
    // The update has already put decrypted bytes in the caller's buffer, so they are cleared
    // before the refusal.
    wipe(plaintext.data(), plaintext.size());
    return false;
  }
  return true;
}

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace brimlet::base::crypto
