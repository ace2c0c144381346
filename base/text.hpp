#pragma once
// Text helpers over UTF-8 strings: the trimming set, code-point and UTF-16 lengths
// and cuts, UTF-8 decoding with replacement, and percent-decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::base {

// U+FFFD, written for byte sequences that are not UTF-8.
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The whitespace set that trimming removes and `\s` matches.
bool is_space(char32_t c) noexcept;

// Removes leading and trailing characters of the whitespace set.
std::string_view trim_view(std::string_view text) noexcept;
std::string trim(std::string_view text);

// Empty, or only characters of the whitespace set.
bool is_blank(std::string_view text) noexcept;

// Reads one code point at `pos` and advances `pos`; an invalid sequence yields U+FFFD
// and advances over its maximal invalid subpart (as Unicode recommends).
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
// The same, telling whether the sequence was valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool& valid) noexcept;

void append_utf8(std::string& out, char32_t c);

// Re-encodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

std::size_t code_point_length(std::string_view text) noexcept;
// The first `n` code points of `text` (all of it when it is shorter).
std::string_view code_point_prefix(std::string_view text, std::size_t n) noexcept;
std::size_t utf16_length(std::string_view text) noexcept;
// The longest prefix of whole code points that is at most `n` UTF-16 code units long: a
// character outside the Basic Multilingual Plane that would be split is left out.
std::string_view utf16_prefix(std::string_view text, std::size_t n) noexcept;

// %XX escapes become bytes, read as UTF-8 with U+FFFD for invalid sequences; "+" stays
// "+", and a "%" without two hexadecimal digits after it stays as it is.
std::string percent_decode(std::string_view text);

// ASCII letters lowered; other characters unchanged.
char ascii_lower(char c) noexcept;
std::string ascii_lower(std::string_view text);

// Equal, or the same but for the case of ASCII letters.
bool equals_ci(std::string_view a, std::string_view b) noexcept;
bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept;

// The text without the "/" characters at its end ("https://host//" → "https://host").
std::string without_trailing_slashes(std::string_view text);

// Every occurrence of `token` replaced by `value`; the inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view token, std::string_view value);

// U+0000 (a NUL byte in UTF-8), which PostgreSQL cannot hold in text or jsonb, anywhere in
// the text.
bool has_nul(std::string_view text) noexcept;
// Every U+0000 replaced by U+FFFD; nothing else changes.
std::string replace_nul(std::string_view text);

}  // namespace brimlet::base

namespace brimlet::base {

// Overwrites a secret's characters (in a way the compiler keeps) and empties the text, so
// that the plaintext does not linger in freed memory.
void wipe(std::string& secret) noexcept;

// Wipes a secret when the scope ends, on every path out of it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) noexcept : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace brimlet::base
