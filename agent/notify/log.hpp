#pragma once
// The "[notify]" log: single lines on standard output. Texts from members, sites and peers
// end up in these lines, so none of them may begin a line of its own.

#include <string_view>

namespace brimlet::notify {

// Writes one_line(line) (agent/notify/text.hpp) and a line feed to standard output at once.
void log_line(std::string_view line);

}  // namespace brimlet::notify
