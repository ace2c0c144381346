// Stands in for the browser in the Windows checks: speaks the DevTools pipe protocol on
// the C runtime's descriptors 3 (commands in) and 4 (answers out), NUL-terminated JSON.
// Browser.getVersion answers a product name; Echo.start answers the arguments it was
// started with, the variables the checks look at and whether descriptors 0-2 are open.
// It ends when the pipe closes.

#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

nlohmann::json arguments() {
  nlohmann::json out = nlohmann::json::array();
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; args && i < count; ++i)
    out.push_back(utf8(args[i]));
  LocalFree(args);
  return out;
}

nlohmann::json variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? nlohmann::json(utf8(value)) : nlohmann::json(nullptr);
}

nlohmann::json answer(const nlohmann::json& command) {
  const std::string method = command.value("method", "");
  nlohmann::json result = nlohmann::json::object();
  if (method == "Browser.getVersion") {
    result["product"] = "PipeEcho/1.0";
  } else if (method == "Echo.start") {
    result["args"] = arguments();
    result["check"] = variable(L"BRIMLET_PIPE_CHECK");
    result["secret"] = variable(L"BRIMLET_PIPE_SECRET");
    result["temp"] = variable(L"TEMP");
    result["systemroot"] = variable(L"SystemRoot");
    result["standard_open"] =
        _get_osfhandle(0) != -1 && _get_osfhandle(1) != -1 && _get_osfhandle(2) != -1;
  }
  return {{"id", command.value("id", 0)}, {"result", result}};
}

}  // namespace

int main() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const int got = _read(3, chunk, sizeof chunk);
    if (got <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
      const auto command = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (command.is_discarded()) continue;
      std::string text = answer(command).dump();
      text += '\0';
      if (_write(4, text.data(), static_cast<unsigned>(text.size())) !=
          static_cast<int>(text.size()))
        return 1;
    }
  }
}
