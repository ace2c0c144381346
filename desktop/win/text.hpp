#pragma once
// UTF-8 (ours) <-> UTF-16 (the system's).

#include <string>
#include <string_view>

namespace brimlet::desktop::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

// At most `limit` UTF-16 units of `text` (a fixed-size system field), not splitting a pair.
std::wstring clip(std::wstring text, std::size_t limit);

}  // namespace brimlet::desktop::win
