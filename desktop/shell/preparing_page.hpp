#pragma once
// The page the main window shows on a first run while the headless browser is downloaded.
// The preparation replaces the text of the element "log" with each progress line, and on
// failure gives it the class "log err".

#include <string_view>

namespace brimlet::desktop::shell::preparing_page {

inline constexpr std::string_view LOG_ID = "log";

// The whole page, UTF-8, styles inline.
std::string_view html();

}  // namespace brimlet::desktop::shell::preparing_page
