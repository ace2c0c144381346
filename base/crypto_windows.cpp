// CNG: one algorithm provider per algorithm for the whole process (providers may be shared
// between threads; hash and key objects may not, so each call has its own).

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace brimlet::base::crypto {

namespace {

// ntstatus.h's value; including that header clashes with windows.h.
constexpr NTSTATUS AUTH_TAG_MISMATCH = static_cast<NTSTATUS>(0xC000A002L);

// Returns the error instead of throwing it, so that each caller's throw stays visible. The cast to
// unsigned makes a negative status print as eight digits, such as 0xc000a002; with prefix and
// terminator that is 11 of the 16 characters.
RuntimeError cng_error(const std::string& what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return RuntimeError(what + " failed in CNG (status " + code + ")");
}

// ULONG has 32 bits on Windows, also in 64-bit programs: 4294967295 passes, and a larger size
// throws instead of being cut short.
ULONG checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(ULONG_MAX)) throw ValueError("data too large");
  return static_cast<ULONG>(size);
}

// Never closed: in use until the process ends.
BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("opening an algorithm", status);
  return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
  // A local static is initialised once even when threads arrive together. If opening throws, it
  // stays uninitialised and the next call tries again.
  static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_SHA256_ALGORITHM, 0);
  return handle;
}

// Same algorithm as sha256_provider, but the flag makes hashes created from it keyed, with the
// secret as the HMAC key. The two handles are therefore not interchangeable.
BCRYPT_ALG_HANDLE hmac_provider() {
  static const BCRYPT_ALG_HANDLE handle =
      open_provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

BCRYPT_ALG_HANDLE gcm_provider() {
  // The chaining mode is set inside the initialiser, so no thread can get the shared handle before
  // GCM is chosen.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE aes = open_provider(BCRYPT_AES_ALGORITHM, 0);
    // The property is a wide string and its size is given in bytes; sizeof on the literal includes
    // the terminating null.
    const NTSTATUS status =
        BCryptSetProperty(aes, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!BCRYPT_SUCCESS(status)) throw cng_error("choosing GCM", status);
    return aes;
  }();
  return handle;
}

// CNG handles are void pointers, which lets unique_ptr<void> own them; the deleter is not run for
// a null one.
struct HashFree {
  void operator()(void* hash) const noexcept { BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<void, HashFree>;

struct KeyFree {
  void operator()(void* key) const noexcept { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyFree>;

// Serves both plain and keyed digests: an empty secret goes in as null with length 0. The null
// object buffer leaves the hash object's memory to CNG, and the handle gets its owner only after
// the status check.
Hash create_hash(BCRYPT_ALG_HANDLE provider, std::string_view secret) {
  BCRYPT_HASH_HANDLE handle = nullptr;
  auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data()));
  const NTSTATUS status =
      BCryptCreateHash(provider, &handle, nullptr, 0, secret.empty() ? nullptr : bytes,
                       checked_length(secret.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("starting a digest", status);
  return Hash(handle);
}

// Empty input adds nothing to a digest, so it returns before CNG sees a possibly null pointer. The
// const_cast is there because the parameter is non-const; CNG only reads the data.
void hash_data(void* hash, std::string_view bytes) {
  if (bytes.empty()) return;
  const NTSTATUS status =
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     checked_length(bytes.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("SHA-256 digest", status);
}

// Ends the hash object: it was created without the reusable flag, so it can take no more data and
// only waits to be destroyed.
Digest finish_hash(void* hash) {
  Digest out{};
  const NTSTATUS status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("SHA-256 digest", status);
  return out;
}

// Has to come before gcm_info, which states a tag length of GCM_TAG_SIZE whatever the span holds;
// a shorter tag buffer would be overrun.
void check_gcm_sizes(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
                     std::size_t tag_size) {
  if (key.size() != GCM_KEY_SIZE || nonce.size() != GCM_NONCE_SIZE || tag_size != GCM_TAG_SIZE) {
    throw ValueError("AES-256-GCM needs a 32-byte key, a 12-byte nonce and a 16-byte tag");
  }
}

// Makes a key object for one call from the shared provider and so inherits its GCM mode.
Key gcm_key(std::span<const unsigned char> key) {
  BCRYPT_KEY_HANDLE handle = nullptr;
  const NTSTATUS status =
      BCryptGenerateSymmetricKey(gcm_provider(), &handle, nullptr, 0,
                                 const_cast<PUCHAR>(key.data()), checked_length(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("setting up AES-256-GCM", status);
  return Key(handle);
}

// The result holds pointers, not copies: nonce and tag must stay alive until the encrypt or
// decrypt call that uses it has returned.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::span<const unsigned char> nonce,
                                               unsigned char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the structure and fills in its size and version, so it must precede the
  // assignments. The associated-data fields stay empty.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(GCM_TAG_SIZE);
  return info;
}

// CNG wants buffers even for nothing.
PUCHAR buffer(std::span<const unsigned char> bytes, unsigned char& spare) {
  // The spare byte only supplies a valid address; the length passed with it is still 0.
  return bytes.empty() ? &spare : const_cast<PUCHAR>(bytes.data());
}

}  // namespace

struct Sha256::State {
  Hash hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->hash = create_hash(sha256_provider(), {});
}
// An object moved from has a null state_ and may only be assigned to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  hash_data(state_->hash.get(), bytes);
}

Digest Sha256::finish() {
  return finish_hash(state_->hash.get());
}

// An empty key is accepted and reaches CNG as a zero-length secret.
Digest hmac_sha256(std::string_view key, std::string_view bytes) {
  Hash hash = create_hash(hmac_provider(), key);
  hash_data(hash.get(), bytes);
  return finish_hash(hash.get());
}

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  // With the system-preferred flag the provider handle must be null, so this needs no provider of
  // its own.
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), checked_length(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("the random source", status);
}

void gcm_seal(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> plaintext, std::span<unsigned char> ciphertext,
              std::span<unsigned char> tag) {
  check_gcm_sizes(key, nonce, tag.size());
  if (ciphertext.size() != plaintext.size()) throw ValueError("ciphertext size mismatch");
  Key handle = gcm_key(key);
  // The structure points at the caller's tag, so BCryptEncrypt writes the tag straight there.
  auto info = gcm_info(nonce, tag.data());
  unsigned char spare_in = 0, spare_out = 0;
  ULONG written = 0;
  // One call encrypts everything and completes the tag. The separate IV arguments stay null and 0
  // because the nonce travels in info.
  const NTSTATUS status =
      BCryptEncrypt(handle.get(), buffer(plaintext, spare_in), checked_length(plaintext.size()),
                    &info, nullptr, 0, ciphertext.empty() ? &spare_out : ciphertext.data(),
                    checked_length(ciphertext.size()), &written, 0);
  if (!BCRYPT_SUCCESS(status)) throw cng_error("AES-256-GCM encryption", status);
}

bool gcm_open(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
              std::span<const unsigned char> ciphertext, std::span<const unsigned char> tag,
              std::span<unsigned char> plaintext) {
  check_gcm_sizes(key, nonce, tag.size());
  if (ciphertext.size() != plaintext.size()) throw ValueError("plaintext size mismatch");
  Key handle = gcm_key(key);
  // The tag field takes a non-const pointer, so the caller's read-only tag is copied first.
  unsigned char expected[GCM_TAG_SIZE];
  std::copy(tag.begin(), tag.end(), expected);
  auto info = gcm_info(nonce, expected);
  unsigned char spare_in = 0, spare_out = 0;
  ULONG written = 0;
  const NTSTATUS status =
      BCryptDecrypt(handle.get(), buffer(ciphertext, spare_in), checked_length(ciphertext.size()),
                    &info, nullptr, 0, plaintext.empty() ? &spare_out : plaintext.data(),
                    checked_length(plaintext.size()), &written, 0);
  // Tested before the general check, since a mismatch is a failure status too and would otherwise
  // throw. An altered tag thus gives false, while other failures raise RuntimeError.
  if (status == AUTH_TAG_MISMATCH) {
    // Clears whatever the call may have left in the buffer, keeping the promise that refused
    // plaintext is wiped.
    wipe(plaintext.data(), plaintext.size());
    return false;
  }
  if (!BCRYPT_SUCCESS(status)) throw cng_error("AES-256-GCM decryption", status);
  return true;
}

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) SecureZeroMemory(data, size);
}

}  // namespace brimlet::base::crypto
