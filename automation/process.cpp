/*
 * Converts between UTF-8 text and native paths, and uses that conversion to delete folder trees
 * and to condense the end of a text file into one line.
 */
#include "automation/process.hpp"

#include <deque>
#include <filesystem>
#include <fstream>

namespace brimlet::automation::detail {

std::filesystem::path path_of(std::string_view utf8) {
  // The char8_t string makes the path read the bytes as UTF-8; plain char would mean the active
  // code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string text_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void remove_tree(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  try {
    std::filesystem::remove_all(path_of(path), ec);
  } catch (const std::exception&) {
    // Only an allocation can fail here; what is left is swept up later.
  }
}

std::string tail_of_file(const std::string& path, std::size_t max_lines, std::size_t max_bytes) {
  std::ifstream in(path_of(path));
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    // Dropping the oldest keeps memory to the last few lines; an unreadable file yields an empty
    // result.
    if (lines.size() > max_lines) lines.pop_front();
  }
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  // Keeps the end, the newest text: 700 bytes with a limit of 600 lose their first 100.
  if (out.size() > max_bytes) out = out.substr(out.size() - max_bytes);
  return out;
}

}  // namespace brimlet::automation::detail
