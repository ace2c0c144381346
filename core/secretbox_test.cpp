#include "core/secretbox.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace brimlet::core::secretbox {
namespace {

using Key = std::array<unsigned char, KEY_SIZE>;

Key counting_key(unsigned char first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<unsigned char>(first + i);
  return key;
}

const Key KEY = counting_key(0);
const Key OTHER_KEY = counting_key(1);

// Sealed by an independent AES-GCM implementation (Python's `cryptography` package; node's
// crypto module gives the same text) with key bytes 00..1f and nonce cafebabefacedbaddecaf888:
//   python3 -c 'import base64; from cryptography.hazmat.primitives.ciphers.aead import AESGCM
//   k=bytes(range(32)); n=bytes.fromhex("cafebabefacedbaddecaf888")
//   c=AESGCM(k).encrypt(n, "브림렛 세션: 로그인 쿠키 🍪".encode(), None)
//   print(base64.b64encode(n + c[-16:] + c[:-16]).decode())'
constexpr const char* FOREIGN_PLAINTEXT = "브림렛 세션: 로그인 쿠키 🍪";
constexpr const char* FOREIGN_PAYLOAD =
    "yv66vvrO263eyviIQJER9u2uqa5jDcSw6zP9kWEbLM0MxqS73SuxWcPxDKc3ACvwQ/PdzKJCvFFSNsUSL/Thtl5Z4w==";
// The same tool, key and nonce over the bytes ff fe fd, which are not UTF-8.
constexpr const char* FOREIGN_NOT_UTF8_PAYLOAD = "yv66vvrO263eyviIQrfec/vNbiIM/HeBZelGlHVdXQ==";

std::string bytes_of(const std::string& payload) {
  return base::base64_decode(payload);
}

// Replaces the base64 character at `pos` by one whose top bit differs, so that the
// decoded bytes change wherever the character stands (also just before the padding).
std::string flip_character(std::string payload, std::size_t pos) {
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  payload[pos] = ALPHABET[ALPHABET.find(payload[pos]) ^ 0x20];
  return payload;
}

TEST(SecretBox, OpensPayloadSealedByAnotherImplementation) {
  EXPECT_EQ(decrypt(KEY, FOREIGN_PAYLOAD), FOREIGN_PLAINTEXT);
  EXPECT_THROW(decrypt(OTHER_KEY, FOREIGN_PAYLOAD), InvalidTag);
}

TEST(SecretBox, SealsInTheSharedLayout) {
  struct Case {
    std::string plaintext;
    std::size_t payload_length;
  };
  std::string session(1000, 'x');
  session += "\n{\"cookies\": []}";
  const Case cases[] = {
      {"", 40},
      {"abc", 44},
      {"한글 세션", 4 * ((28 + 13 + 2) / 3)},  // three bytes per syllable
      {FOREIGN_PLAINTEXT, 4 * ((28 + 39 + 2) / 3)},
      {session, 4 * ((28 + 1016 + 2) / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext.substr(0, 20));
    const std::string payload = encrypt(KEY, c.plaintext);
    EXPECT_EQ(payload.size(), c.payload_length);
    EXPECT_EQ(bytes_of(payload).size(), NONCE_SIZE + TAG_SIZE + c.plaintext.size());
    EXPECT_EQ(decrypt(KEY, payload), c.plaintext);
  }
}

TEST(SecretBox, EverySealingDrawsAFreshNonce) {
  const std::string first = encrypt(KEY, "password");
  const std::string second = encrypt(KEY, "password");
  EXPECT_NE(bytes_of(first).substr(0, NONCE_SIZE), bytes_of(second).substr(0, NONCE_SIZE));
  EXPECT_EQ(decrypt(KEY, first), "password");
  EXPECT_EQ(decrypt(KEY, second), "password");
}

TEST(SecretBox, AbsentOrEmptyPayloadOpensToNothingWithoutFurtherChecks) {
  EXPECT_EQ(decrypt(KEY, std::nullopt), std::nullopt);
  EXPECT_EQ(decrypt(KEY, ""), std::nullopt);
  EXPECT_EQ(decrypt(std::span<const unsigned char>{}, ""), std::nullopt);
  EXPECT_EQ(decrypt(KEY, encrypt(KEY, "")), std::string());
}

TEST(SecretBox, SkipsCharactersOutsideTheAlphabet) {
  std::string payload = FOREIGN_PAYLOAD;
  payload.insert(40, "\r\n");
  payload.insert(10, "\n");
  payload += "\n";
  EXPECT_EQ(decrypt(KEY, payload), FOREIGN_PLAINTEXT);
}

TEST(SecretBox, AlteredPayloadFailsAuthentication) {
  const std::string payload = encrypt(KEY, "세션 쿠키");
  // One character in the nonce, the tag, the ciphertext, and the last one before padding.
  const std::size_t last_data = payload.find_last_not_of('=');
  for (const std::size_t pos : {std::size_t{0}, std::size_t{20}, std::size_t{40}, last_data}) {
    SCOPED_TRACE(pos);
    EXPECT_THROW(decrypt(KEY, flip_character(payload, pos)), InvalidTag);
  }

  // The tag where most AES-GCM interfaces put it: after the ciphertext.
  const std::string sealed = bytes_of(payload);
  const std::string tag_last = sealed.substr(0, NONCE_SIZE) + sealed.substr(NONCE_SIZE + TAG_SIZE) +
                               sealed.substr(NONCE_SIZE, TAG_SIZE);
  EXPECT_THROW(decrypt(KEY, base::base64_encode(tag_last)), InvalidTag);
}

TEST(SecretBox, AuthenticationFailureIsNotAValueError) {
  try {
    decrypt(OTHER_KEY, FOREIGN_PAYLOAD);
    FAIL() << "opened under the wrong key";
  } catch (const ValueError&) {
    FAIL() << "authentication failure reported as a value error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "InvalidTag");
  }
}

TEST(SecretBox, MalformedInputIsAValueError) {
  const std::string sealed = bytes_of(encrypt(KEY, "x"));
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"short key seals", [] { encrypt(std::span(KEY).first(16), "x"); }},
      {"long key opens", [] { decrypt(std::vector<unsigned char>(33), FOREIGN_PAYLOAD); }},
      {"missing padding",
       [] {
         const std::string payload = FOREIGN_PAYLOAD;
         decrypt(KEY, payload.substr(0, payload.find('=')));
       }},
      {"shorter than nonce and tag",
       [&] { decrypt(KEY, base::base64_encode(sealed.substr(0, NONCE_SIZE + TAG_SIZE - 1))); }},
      {"opens to bytes that are not UTF-8", [] { decrypt(KEY, FOREIGN_NOT_UTF8_PAYLOAD); }},
      {"plaintext not UTF-8", [] { encrypt(KEY, "\xff\xfe"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.kind(), "ValueError");
    }
  }
}

}  // namespace
}  // namespace brimlet::core::secretbox
