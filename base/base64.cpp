/*
 * Turns bytes into padded base64 text and back. Both directions rest on ALPHABET, from which the
 * decode table is computed at compile time, so they cannot drift apart. Decoding skips characters
 * outside the alphabet, such as line breaks, but insists on a complete last group.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"

namespace brimlet::base {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    // The cast matters because char may be signed, and a negative value must not become an index.
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto DECODE_TABLE = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += ALPHABET[(group >> 18) & 0x3F];
    out += ALPHABET[(group >> 12) & 0x3F];
    out += ALPHABET[(group >> 6) & 0x3F];
    out += ALPHABET[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=".
  if (rest > 0) {
    std::uint32_t group = byte(i) << 16;
    if (rest == 2) group |= byte(i + 1) << 8;
    out += ALPHABET[(group >> 18) & 0x3F];
    out += ALPHABET[(group >> 12) & 0x3F];
    out += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  int quad_pos = 0;  // data characters seen in the current group of four
  int pads = 0;      // "=" seen since the last data character
  std::uint32_t left = 0;
  for (const char ch : text) {
    // After two data characters it takes two "=" to finish (2 + 2), after three just one (3 + 1).
    // An earlier "=" is skipped uncounted.
    if (ch == '=') {
      // Enough padding completes the last group; whatever follows is not read.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t value = DECODE_TABLE[static_cast<unsigned char>(ch)];
    if (value == NOT_IN_ALPHABET) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = value;
        break;
      case 1:
        // Six bits plus the top two of this value make a byte; the other four wait in `left`.
        out += static_cast<char>((left << 2) | (value >> 4));
        left = value & 0x0F;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (value >> 2));
        left = value & 0x03;
        break;
      default:
        out += static_cast<char>((left << 6) | value);
        left = 0;
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // A single character holds 6 bits, too few for a byte.
  if (quad_pos == 1) {
    throw ValueError("invalid base64 text: a group ends after a single character");
  }
  // Unpadded text such as "QQ" ends up here.
  if (quad_pos != 0) throw ValueError("invalid base64 text: incorrect padding");
  return out;
}

}  // namespace brimlet::base
