// E-mail header and body encoding of texts from the database and from sites: a header value
// never holds a line break but its folds, no line is longer than the limit, and the encoded
// words read back to the text as one line (to the text itself when it had no line breaks
// and was UTF-8). An address accepted can go into a header and an SMTP command as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/notify/mime.hpp"
#include "agent/notify/text.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

using namespace brimlet;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The text of one "=?UTF-8?B?...?=" word, checking its form.
std::string decode_word(std::string_view word) {
  constexpr std::string_view OPEN = "=?UTF-8?B?", CLOSE = "?=";
  check(word.size() <= notify::ENCODED_WORD_LIMIT);
  check(word.starts_with(OPEN) && word.ends_with(CLOSE) &&
        word.size() >= OPEN.size() + CLOSE.size());
  const std::string_view data = word.substr(OPEN.size(), word.size() - OPEN.size() - CLOSE.size());
  check(!data.empty() && data.size() % 4 == 0);
  check(std::all_of(data.begin(), data.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  }));
  const std::string piece = base::base64_decode(data);
  check(base::is_valid_utf8(piece));  // no word splits a character
  return piece;
}

// Text that a header shows as it is: UTF-8 without controls (the tab aside) or the
// Unicode line and paragraph separators.
bool is_one_line_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);
    if ((c < 0x20 && c != '\t') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      return false;
    }
  }
  return true;
}

void check_header(std::string_view text, std::size_t name_length) {
  const std::string value = notify::encode_header_text(text, name_length);
  const std::string line = notify::single_line(text);
  std::string decoded;
  bool plain = false;
  // What stands before a part on its line: "Name: " on the first, the fold's blank after.
  std::size_t start = 0, before = name_length + 2;
  while (true) {
    const std::size_t fold = value.find("\r\n ", start);
    const std::string_view part =
        std::string_view(value).substr(start, fold == std::string::npos ? fold : fold - start);
    check(!has_line_break(part));
    check(before + part.size() <= notify::HEADER_LINE_LIMIT);
    if (start == 0 && fold == std::string::npos && part == line &&
        part.find("=?") == std::string_view::npos) {
      plain = true;
      decoded = std::string(part);
      break;
    }
    decoded += decode_word(part);
    if (fold == std::string::npos) break;
    start = fold + 3;
    before = 1;
  }
  check(decoded == line);
  if (plain) check(value == line);
  if (is_one_line_text(text)) check(decoded == text);
}

void check_body(std::string_view text) {
  const std::string body = notify::encode_body(text);
  std::string joined;
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = body.find("\r\n", start);
    check(end != std::string::npos && end - start <= 76 && end > start);
    joined += body.substr(start, end - start);
    start = end + 2;
  }
  const std::string decoded = base::base64_decode(joined);
  check(base::is_valid_utf8(decoded));
  // Every CR is followed by LF and every LF preceded by CR.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') check(i + 1 < decoded.size() && decoded[i + 1] == '\n');
    if (decoded[i] == '\n') check(i > 0 && decoded[i - 1] == '\r');
  }
}

void check_address(std::string_view text) {
  try {
    notify::check_address(text, "the address");
  } catch (const ValueError&) {
    return;
  }
  check(!text.empty());
  check(std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F || c == '<' || c == '>' || c == ',';
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the header name's length, 0 to the longest kept in the limit.
  if (!text.empty()) {
    check_header(text.substr(1),
                 static_cast<std::uint8_t>(text[0]) % (notify::HEADER_NAME_LIMIT + 1));
  }
  check_body(text);
  check_address(text);
  return 0;
}
