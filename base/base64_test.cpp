#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace brimlet::base {
namespace {

// RFC 4648 section 10 vectors, plus bytes that use "+" and "/" and high bits.
TEST(Base64, EncodesAndDecodesStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
      {"\xed\x95\x9c", "7ZWc"},  // 한
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

// The lenient reading that other components' decoders apply (expected bytes taken from
// Python's base64.b64decode without validation).
TEST(Base64, DecodesLenientlyButChecksPadding) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: ValueError
  };
  const Case cases[] = {
      {"Zm9v\nYmFy\r\n", "foobar"},  // line breaks skipped
      {" Z m 9 v ", "foo"},
      {"Zm9v*YmE=", "fooba"},  // other characters outside the alphabet skipped
      {"=YQ==", "a"},          // a pad before any data is ignored
      {"YQ==YWJj", "a"},       // nothing after complete padding is read
      {"YQ===", "a"},
      {"YWJ=", "ab"},  // unused bits need not be zero
      {"YQ", nullptr},
      {"YQ=", nullptr},
      {"YWJjZA=", nullptr},
      {"Y", nullptr},
      {"Y===", nullptr},
      {"YWJjZ===", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes == nullptr) {
      EXPECT_THROW(base64_decode(c.text), ValueError);
    } else {
      EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  for (std::size_t n = 0; n <= 6; ++n) {
    const std::string part = bytes.substr(256 - n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

}  // namespace
}  // namespace brimlet::base
