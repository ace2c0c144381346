/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into errors. Each
 * conversion first asks for the size and then fills a string of that size. to_wide throws on bad
 * text, while to_utf8 falls back to "?", so that os_error can still report the failure at hand.
 */
#include "desktop/platform/support_windows.hpp"

#include <climits>

namespace brimlet::desktop::platform::win {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) throw ValueError("text too long for the system");
  int size = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) throw ValueError("text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // One UTF-16 unit takes up to three bytes in UTF-8, so this bound keeps the size within an int.
  if (text.size() > INT_MAX / 3) return "?";
  int size = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return "?";
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

Error os_error(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Without a system text the buffer stays null and the message shrinks to "what: (error 5)".
  std::wstring text(buffer ? buffer : L"", buffer ? length : 0);
  LocalFree(buffer);
  // System texts usually end in a full stop and a line break, which would split the message before
  // "(error 5)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string message = what + ": ";
  if (!text.empty()) message += to_utf8(text) + " ";
  return Error("OSError", message + "(error " + std::to_string(code) + ")");
}

}  // namespace brimlet::desktop::platform::win
