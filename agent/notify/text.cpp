/*
 * Cleans stored text for display and logs, mostly through base helpers; single_line decodes and
 * re-encodes it one code point at a time.
 */
#include "agent/notify/text.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

bool breaks_line(char32_t c) {
  return (c < 0x20 && c != '\t') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string stored_text(std::string_view text) {
  return base::replace_nul(base::to_valid_utf8(text));
}

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);
    if (breaks_line(c)) {
      // Only the first character of a run adds a blank: "a\r\n\nb" becomes "a b".
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    base::append_utf8(out, c);
  }
  return out;
}

std::string one_line(std::string_view text) {
  return base::log::one_line(text);
}

}  // namespace brimlet::notify
