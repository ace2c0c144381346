/*
 * Converts between the encodings in two passes, one call to measure and one to fill, and cuts
 * UTF-16 text to a length. Empty text, text too long for the system's int sizes and a failed
 * measurement all give an empty string, not an error.
 */
#include "desktop/win/text.hpp"

#include <windows.h>

#include <climits>

namespace brimlet::desktop::win {

std::wstring to_wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX / 2) return {};
  int size = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX / 4) return {};
  int size = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

std::wstring clip(std::wstring text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  // Cutting "a" plus an emoji (3 units) to 2 leaves half a pair at the end; dropping it gives 1
  // unit.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  return text;
}

}  // namespace brimlet::desktop::win
