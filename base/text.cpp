/*
 * Decodes UTF-8 by hand and builds the trimming, measuring, cutting and repairing of text on that
 * one decoder. next_code_point reads at a position that must lie before the end and moves it on by
 * at least one byte even for bad input, which is what ends the loops of its callers. Bad bytes
 * come back as U+FFFD, which is not whitespace, so trimming stops at them. The case, slash and
 * replacement helpers work on bytes instead, and wipe clears a string's buffer.
 */
#include "base/text.hpp"

namespace brimlet::base {

bool is_space(char32_t c) noexcept {
  // Up to U+0020 this accepts 0x09 to 0x0D and 0x1C to 0x20; the next line settles the rest of
  // ASCII before the switch.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the whitespace character starting at `pos`, or 0 if there is none.
std::size_t space_at(std::string_view text, std::size_t pos) noexcept {
  std::size_t next = pos;
  char32_t c = next_code_point(text, next);
  return is_space(c) ? next - pos : 0;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
  // Steps back over at most three continuation bytes; end must be above 0. For E3 80 80 with end =
  // 3 it goes from 2 to 0. In malformed text the result is only a guess, which trim_view checks by
  // decoding forward again.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trim_view(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    char32_t c = next_code_point(text, probe);
    // In "a" followed by a stray 0x80 the guess is "a", whose decoding ends at 1 and not at 2, so
    // trimming stops and the stray byte stays.
    if (probe != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
  return std::string(trim_view(text));
}

bool is_blank(std::string_view text) noexcept {
  return trim_view(text).empty();
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  bool valid;
  return next_code_point(text, pos, valid);
}

char32_t next_code_point(std::string_view text, std::size_t& pos, bool& valid) noexcept {
  valid = false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    valid = true;
    return lead;
  }
  std::size_t need;
  char32_t cp;
  // The narrowed ranges refuse overlong forms after E0 and F0, surrogates after ED and values
  // above U+10FFFF after F4. The leads C0 and C1 could only begin overlong forms and fall to the
  // last branch.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return REPLACEMENT_CHARACTER;
    }
    unsigned char b = byte(i);
    unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;  // the maximal subpart ends before the offending byte
      return REPLACEMENT_CHARACTER;
    }
    // ED 95 9C gives 0x0D, then 0x355, then 0xD55C.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  valid = true;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    bool valid;
    char32_t c = next_code_point(bytes, pos, valid);
    // The flag decides, not the value: a correctly encoded U+FFFD decodes to the same code point
    // as bad input.
    if (valid) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool valid;
    next_code_point(bytes, pos, valid);
    if (!valid) return false;
  }
  return true;
}

std::size_t code_point_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n)
    next_code_point(text, pos);
  return n;
}

std::string_view code_point_prefix(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k)
    next_code_point(text, pos);
  return text.substr(0, pos);
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();)
    units += next_code_point(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

std::string_view utf16_prefix(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Counts the character before accepting it. For characters of 1, 1 and 2 units and n = 3 the
    // sum reaches 4 at the third, so pos stays behind the second.
    units += next_code_point(text, next) > 0xFFFF ? 2 : 1;
    if (units > n) break;
    pos = next;
  }
  return text.substr(0, pos);
}

namespace {
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return to_valid_utf8(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: "%41" has i + 2 = 2 below its size 3, "%4" does not. After a bad
    // escape only the "%" is copied, so "%%41" becomes "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Repair waits until all bytes are there, because one character may be spread over several
  // escapes, such as %ED%95%9C.
  return to_valid_utf8(bytes);
}

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

bool equals_ci(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && starts_with_ci(a, b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return std::string(text);
}

std::string replace_all(std::string_view text, std::string_view token, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  // An empty token is found at every position and would never move from forward, so it ends the
  // loop at once and the text comes back unchanged.
  for (std::size_t at = text.find(token); at != std::string_view::npos && !token.empty();
       at = text.find(token, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

bool has_nul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

// The token is built with its length, since a view made from the bare literal would end at the NUL
// and be empty.
std::string replace_nul(std::string_view text) {
  // A NUL byte never occurs inside a longer UTF-8 sequence, so a byte-wise swap is exact.
  return replace_all(text, std::string_view("\0", 1), "\xEF\xBF\xBD");
}

}  // namespace brimlet::base

namespace brimlet::base {

void wipe(std::string& secret) noexcept {
  // Also the spare capacity: a moved-from short text keeps its old characters there.
  secret.resize(secret.capacity());
  // Taken after the resize, which stays within the capacity and so does not reallocate. Writes
  // through volatile count as observable, so they are not dropped although clear follows.
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i)
    bytes[i] = '\0';
  secret.clear();
}

}  // namespace brimlet::base
