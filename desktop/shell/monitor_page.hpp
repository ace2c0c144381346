#pragma once
// The collection-status page: monitor.html, shipped beside the application's data files
// and given to its window as text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::desktop::shell::monitor_page {

inline constexpr std::string_view FILE_NAME = "monitor.html";
// What the window shows when no copy of the page can be read.
inline constexpr std::string_view MISSING = "<h1>monitor.html 을 찾지 못했어요</h1>";
// A larger file is taken for a wrong one rather than read whole.
inline constexpr std::uintmax_t MAX_BYTES = 4 * 1024 * 1024;

// Where the page is looked for, in order: the application's data-file folders (beside
// the program, and share/brimlet of an installed tree), then, for a program run from its
// build tree, the page's own folder in the source tree.
std::vector<std::filesystem::path> folders();

// The text of the first FILE_NAME among `folders` that can be read and is UTF-8; MISSING
// when there is none.
std::string load_from(const std::vector<std::filesystem::path>& folders);

// load_from(folders()).
std::string load();

}  // namespace brimlet::desktop::shell::monitor_page
