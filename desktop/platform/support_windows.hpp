#pragma once
// What the Windows side of the platform shares: UTF-8 <-> UTF-16, an owned HANDLE, and
// errors that carry the system's own text.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace brimlet::desktop::platform::win {

// ValueError for text that is not valid UTF-8.
std::wstring to_wide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

// An OSError "{what}: {the system's message} (error {code})".
Error os_error(const std::string& what, DWORD code);

// Closes the handle it holds; invalid and null handles are both "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace brimlet::desktop::platform::win
