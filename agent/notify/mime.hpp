#pragma once
// The parts of an e-mail that carry outside text: header values (RFC 2047 "B" encoded
// words, folded), the addresses written into headers and SMTP commands, and the base64
// body. Texts come from the database and from sites, so nothing here can break a header.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::notify {

// Longest header line written, the "Name: " included (RFC 5322's recommended limit).
inline constexpr std::size_t HEADER_LINE_LIMIT = 78;
// Longest encoded word (RFC 2047).
inline constexpr std::size_t ENCODED_WORD_LIMIT = 75;
// Longest header name `encode_header_text` keeps within HEADER_LINE_LIMIT.
inline constexpr std::size_t HEADER_NAME_LIMIT = 12;

// "Subject"-style header text: printable ASCII that fits stays as it is; anything else
// becomes UTF-8 "B" encoded words of at most 75 characters, one per folded line, never
// splitting a character. Line breaks in `text` become blanks first, and bytes that are
// not UTF-8 become U+FFFD. `name_length` is the length of the header's name; up to
// HEADER_NAME_LIMIT every line, the first with "Name: ", fits in HEADER_LINE_LIMIT.
std::string encode_header_text(std::string_view text, std::size_t name_length);

// ValueError naming `what` unless `address` can go into an SMTP command and a header
// as written: printable ASCII without blanks, angle brackets, parentheses, commas,
// semicolons, colons, quotes, backslashes or square brackets.
void check_address(std::string_view address, std::string_view what);

// A text/plain body: valid UTF-8, CRLF line ends, base64 in lines of 76 characters, each
// ended by CRLF.
std::string encode_body(std::string_view text);

}  // namespace brimlet::notify
