#pragma once
// Texts read from the database and shown to members or written to logs. A database of a
// legacy encoding may hold bytes that are not UTF-8, and names may hold line breaks; these
// helpers make such texts safe for JSON, for one-line places and for log lines.

#include <string>
#include <string_view>

namespace brimlet::notify {

// Valid UTF-8 (U+FFFD for each invalid sequence) without U+0000, which jsonb refuses.
std::string stored_text(std::string_view text);

// For a place that holds one line: every run of line breaks and other control characters
// (C0 but the tab, DEL, U+0085, U+2028, U+2029) becomes one blank. Also valid UTF-8.
std::string single_line(std::string_view text);

// For a log line: CR and LF written as the two characters "\r" and "\n", the other control
// characters (C0 but the tab, DEL) as "?". Also valid UTF-8.
std::string one_line(std::string_view text);

}  // namespace brimlet::notify
