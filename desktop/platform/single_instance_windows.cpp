// A second launch ends the instance hidden in the tray and takes its place; when that
// instance cannot be ended within about six seconds the new one gives up. A mutex that
// cannot be made at all (for another reason than that it exists) lets the launch run.

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/process.hpp"

namespace brimlet::desktop::platform {

namespace {

constexpr int ATTEMPTS = 12;
constexpr auto ATTEMPT_PAUSE = std::chrono::milliseconds(500);

std::wstring _wide(std::string_view text) {
  if (text.empty()) return {};
  int size = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
  if (needed > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

std::filesystem::path _taskkill() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"C:\\Windows\\System32\\taskkill.exe";
  return std::filesystem::path(std::wstring(folder, length)) / L"taskkill.exe";
}

// Every other process named Brimlet.exe, ended by force; its output is read to the end and
// dropped, and a taskkill that cannot start or fails changes nothing.
void _end_other_instances() {
  try {
    OutputChild taskkill(_taskkill(), {"/F", "/IM", "Brimlet.exe", "/FI",
                                       "PID ne " + std::to_string(GetCurrentProcessId())});
    char buffer[4096];
    while (taskkill.read(buffer, sizeof buffer) > 0) {
    }
    taskkill.wait();
  } catch (const std::exception&) {
  }
}

}  // namespace

bool acquire_single_instance(std::string_view mutex_name) {
  const std::wstring name = _wide(mutex_name);
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      // Only "already exists" means another instance. Any other failure (the name taken by
      // another kind of object, access refused) says nothing about one, and is no reason to
      // keep the application from running.
      if (!mutex) {
        base::log::warn("desktop", "the single-instance mutex could not be made (error " +
                                       std::to_string(error) + "): running without it");
      }
      // Held until the process ends: the system closes it then.
      [[maybe_unused]] static HANDLE held = nullptr;
      held = mutex;
      return true;
    }
    if (mutex) CloseHandle(mutex);
    if (attempt == 1) _end_other_instances();
    if (attempt < ATTEMPTS) std::this_thread::sleep_for(ATTEMPT_PAUSE);
  }
  return false;
}

}  // namespace brimlet::desktop::platform
