#include "agent/notify/mime.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agent/notify/text.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

constexpr std::string_view CRLF = "\r\n";
// Bytes of text per encoded word: 52 base64 characters, 64 with the word's frame, so that
// a folded line stays within the limit also after a name of HEADER_NAME_LIMIT and ": ".
constexpr std::size_t WORD_BYTES = 39;
constexpr std::size_t BASE64_LINE = 76;

bool is_plain_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
         text.find("=?") == std::string_view::npos;
}

// Splits UTF-8 text into pieces of at most `limit` bytes, each ending on a character.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    base::next_code_point(text, next);
    if (next - start > limit && pos > start) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos = next;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Line ends as CRLF, the form a text/plain part is defined in.
std::string canonical_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += CRLF;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += CRLF;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encode_header_text(std::string_view text, std::size_t name_length) {
  const std::string value = single_line(text);
  if (is_plain_header_text(value) && name_length + 2 + value.size() <= HEADER_LINE_LIMIT) {
    return value;
  }
  std::string out;
  for (const std::string_view piece : utf8_pieces(value, WORD_BYTES)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::base64_encode(piece) + "?=";
  }
  return out;
}

void check_address(std::string_view address, std::string_view what) {
  const bool bad = address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
                     const auto u = static_cast<unsigned char>(c);
                     return u <= 0x20 || u >= 0x7F ||
                            std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos;
                   });
  if (bad) throw ValueError(fmt::format("{} is not an e-mail address that can be sent to", what));
}

std::string encode_body(std::string_view text) {
  const std::string encoded = base::base64_encode(canonical_lines(base::to_valid_utf8(text)));
  std::string out;
  out.reserve(encoded.size() + encoded.size() / BASE64_LINE * 2 + 2);
  for (std::size_t i = 0; i < encoded.size(); i += BASE64_LINE) {
    out.append(encoded, i, BASE64_LINE);
    out += CRLF;
  }
  return out;
}

}  // namespace brimlet::notify
