// The folders follow the variables, as the rest of the desktop documents them; the shell's
// known folder answers only for the home folder when USERPROFILE is missing.

#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include <optional>

#include "base/win32.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

namespace win = base::win;

namespace {

// A variable's value; nullopt when it is unset or empty.
std::optional<std::wstring> _variable(const wchar_t* name) {
  for (DWORD size = 260;;) {
    std::wstring value(size, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), size);
    if (got == 0) return std::nullopt;
    if (got < size) {
      value.resize(got);
      return value;
    }
    size = got;  // too small: `got` is the size needed, the final null included
  }
}

std::filesystem::path _variable_or_home(const wchar_t* name) {
  if (auto value = _variable(name)) return std::filesystem::path(*value) / L"Brimlet";
  return home_dir() / L"Brimlet";
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto profile = _variable(L"USERPROFILE")) return *profile;
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(result) && path) found = std::filesystem::path(path);
  CoTaskMemFree(path);
  if (!found) throw win::os_error("no home folder for this user", static_cast<DWORD>(result));
  return *found;
}

std::filesystem::path config_dir() {
  return _variable_or_home(L"APPDATA");
}

std::filesystem::path local_data_dir() {
  return _variable_or_home(L"LOCALAPPDATA");
}

std::string computer_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size + 1, L'\0');
  DWORD length = static_cast<DWORD>(name.size());
  if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length))
    return "localhost";
  name.resize(length);
  return win::to_utf8(name);
}

}  // namespace brimlet::desktop::platform
