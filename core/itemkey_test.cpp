/*
 * Pins the exact key texts and digests that compute gives, since a changed key would no longer
 * match the same row. The tables cover trimming, empty slots and both sides of the length limit,
 * and a last test holds the owning and borrowed overloads to the same result.
 */
#include "core/itemkey.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimlet::core::itemkey {
namespace {

using Values = std::vector<std::optional<std::string>>;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

TEST(ItemKeyCompute, RawForm) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
  struct Case {
    const char* label;
    Values values;
    std::string expected;
  };
  // Expected texts are split into adjacent literals because a hex escape runs on through hex
  // digits: "\x1fb" would be read as one escape, not as the separator and a "b".
  const Case cases[] = {
      {"no values", {}, ""},
      {"single value trimmed", {" \t 12345\xE3\x80\x80\n"}, "12345"},
      {"null between values keeps its slot",
       {"a", std::nullopt, "b"},
       "a\x1f\x1f"
       "b"},
      {"separator at the ends is trimmed",
       {"\x1f"
        "a\x1f",
        "b"},
       "a\x1f"
       "b"},
      {"separator inside a value stays",
       {"a\x1f"
        "b"},
       "a\x1f"
       "b"},
      {"all blank values share one key", {std::nullopt, " \xC2\xA0"}, "\x1f"},
      {"480 code units stay raw", {repeat("a", 480)}, repeat("a", 480)},
      {"240 astral characters count 480", {repeat(smile, 240)}, repeat(smile, 240)},
      {"trimmed length counts, not the raw one",
       {"  " + repeat("a", 480) + "  "},
       repeat("a", 480)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compute(c.values), c.expected);
  }
}

// Each join is just over 480 units: 481 letters, 241 characters of two units each (482), and 240 +
// 1 + 240 = 481 with the separator.
TEST(ItemKeyCompute, HashedFormAboveLimit) {
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* label;
    Values values;
    std::string digest;
  };
  const Case cases[] = {
      {"481 ASCII characters",
       {repeat("a", 481)},
       "1864fafc6b5810bb0bb4d161a18934d4e693732b07183d9157ee7b1c8d933778"},
      {"241 astral characters",
       {repeat(smile, 241)},
       "dcdcc54b7aacda5ca481cad7d0649f0300b0b1655355103c959e4a1093a6628f"},
      {"separator counts toward the limit",
       {repeat("x", 240), repeat("y", 240)},
       "d272666c1ae685dbfc6a3d2022cdcf5ee769d73403cf96a13c49740c2184320f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string key = compute(c.values);
    EXPECT_EQ(key, "sha256:" + c.digest);
    // 7 characters of prefix and 64 hex digits of SHA-256.
    EXPECT_EQ(key.size(), 71u);
  }
}

TEST(ItemKeyCompute, BorrowedTextsGiveTheSameKey) {
  const Values owned = {" a ", std::nullopt, repeat("b", 500)};
  // The 500 letters push the join over the limit, so the hashed form is compared here. The third
  // view points into `owned`, which has to outlive it.
  const std::vector<std::string_view> borrowed = {" a ", "", owned[2].value()};
  EXPECT_EQ(compute(std::span<const std::string_view>(borrowed)), compute(owned));
}

}  // namespace
}  // namespace brimlet::core::itemkey
