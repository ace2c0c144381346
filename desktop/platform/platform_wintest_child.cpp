// The program the platform check starts. Modes:
//   output CODE VARS HANDLE ARGS...  "out" on stdout, "err" on stderr, then each variable
//       of the comma-separated VARS as NAME=value (or NAME unset), whether HANDLE (a
//       number, "-" for none) is open in this process, each of ARGS in brackets; exits CODE
//   flood  writes to stdout until a write fails
//   report FILE HANDLE  writes to FILE what its standard handles are, whether it has a
//       console and whether HANDLE is open, then waits a moment and ends

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string _utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), needed,
                      nullptr, nullptr);
  return narrow;
}

std::vector<std::wstring> _arguments() {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> arguments(list, list + count);
  LocalFree(list);
  return arguments;
}

bool _write(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

std::string _handle_state(const std::wstring& number) {
  if (number == L"-") return "none";
  HANDLE handle = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::wcstoull(number.c_str(), nullptr, 10)));
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) ? "open" : "closed";
}

std::string _variable(const std::wstring& name) {
  wchar_t value[1024];
  DWORD got = GetEnvironmentVariableW(name.c_str(), value, 1024);
  if (got == 0 || got >= 1024) return _utf8(name) + " unset";
  return _utf8(name) + "=" + _utf8(std::wstring(value, got));
}

int _output(const std::vector<std::wstring>& arguments) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  _write(out, "out\n");
  _write(err, "err\n");
  std::string text;
  const std::wstring& names = arguments[3];
  for (std::size_t start = 0; start < names.size();) {
    std::size_t comma = names.find(L',', start);
    if (comma == std::wstring::npos) comma = names.size();
    text += _variable(names.substr(start, comma - start)) + "\n";
    start = comma + 1;
  }
  text += "handle " + _handle_state(arguments[4]) + "\n";
  for (std::size_t i = 5; i < arguments.size(); ++i)
    text += "[" + _utf8(arguments[i]) + "]\n";
  _write(out, text);
  return std::stoi(_utf8(arguments[2]));
}

int _flood() {
  std::string line(1000, 'y');
  line += '\n';
  while (_write(GetStdHandle(STD_OUTPUT_HANDLE), line)) {
  }
  return 0;
}

std::string _kind(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

int _report(const std::vector<std::wstring>& arguments) {
  std::wstring path = arguments[2];
  {
    std::ofstream file(std::filesystem::path(path + L".part"), std::ios::binary);
    file << "stdin " << _kind(STD_INPUT_HANDLE) << "\nstdout " << _kind(STD_OUTPUT_HANDLE)
         << "\nstderr " << _kind(STD_ERROR_HANDLE) << "\nconsole "
         << (GetConsoleWindow() ? "yes" : "no") << "\nhandle " << _handle_state(arguments[3])
         << "\n";
  }
  MoveFileExW((path + L".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  _write(GetStdHandle(STD_OUTPUT_HANDLE), "written to the null device\n");
  Sleep(500);
  return 0;
}

}  // namespace

int main() {
  std::vector<std::wstring> arguments = _arguments();
  std::wstring mode = arguments.size() > 1 ? arguments[1] : L"";
  if (mode == L"output" && arguments.size() >= 5) return _output(arguments);
  if (mode == L"flood") return _flood();
  if (mode == L"report" && arguments.size() == 4) return _report(arguments);
  return 100;
}
