#pragma once
// What Brimlet's Windows code shares: UTF-8 <-> UTF-16, an owned HANDLE, errors that carry
// the system's own text, and the pieces of starting a process (the command line as the C
// runtime reads it back, the environment block, a start-up record that lets the child
// inherit the listed handles and nothing else).

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace brimlet::base::win {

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
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The program (quoted whole) and its arguments, each quoted as CommandLineToArgvW and the
// C runtime read it back.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// This process's variables, "NAME=value".
std::vector<std::wstring> environment_entries();

// An environment block of "NAME=value" entries: of two entries whose names differ only in
// case the later wins; sorted by name without regard to case, as the system keeps it; null
// characters between the entries and two at the end. ValueError for an entry without a
// name.
std::wstring environment_block(std::vector<std::wstring> entries);

// The null device, inheritable so that it can be a child's standard handle.
Handle null_device();

// STARTUPINFOEXW whose attribute list lets the child inherit `handles` and nothing else.
// `runtime_block`, when not empty, goes to the C runtime of the child (lpReserved2).
class StartupInfo {
 public:
  StartupInfo(std::vector<HANDLE> handles, HANDLE input, HANDLE output, HANDLE error,
              std::vector<unsigned char> runtime_block = {});
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;
  ~StartupInfo();
  STARTUPINFOW* get() { return &info_.StartupInfo; }

 private:
  std::vector<HANDLE> handles_;  // the list points here until the process has started
  std::vector<unsigned char> storage_;
  std::vector<unsigned char> runtime_block_;
  STARTUPINFOEXW info_{};
};

// Starts the program; `environment` is a block from environment_block (none: ours). Returns
// the process's handle; its main thread's handle goes to `thread` (for a process started
// suspended), or is closed at once when there is none.
Handle create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      DWORD flags, std::wstring* environment, StartupInfo& startup,
                      const std::filesystem::path& workdir = {}, Handle* thread = nullptr);

}  // namespace brimlet::base::win
