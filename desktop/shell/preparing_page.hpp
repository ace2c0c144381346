#pragma once
// The page the main window shows on a first run while the headless browser is downloaded.
// The preparation replaces the text of the element "log" with each progress line, and on
// failure gives it the class "log err". The element "bar" slides until a line tells how far
// the download is: then it has the class "bar known" and that share as its width; on
// failure it stops, with the class "bar failed".

#include <string_view>

namespace brimlet::desktop::shell::preparing_page {

inline constexpr std::string_view LOG_ID = "log";
inline constexpr std::string_view BAR_ID = "bar";

// The whole page, UTF-8, styles inline.
std::string_view html();

}  // namespace brimlet::desktop::shell::preparing_page
