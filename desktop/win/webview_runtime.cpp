/*
 * Finds the installed WebView2 runtime in the registry and starts an environment through the
 * loader DLL. The WebViewLoader constructor checks for the runtime first, then loads the DLL and
 * looks up its entry point, so a constructed loader always has create_ set. Each failure is thrown
 * as a WebViewError carrying text for the user.
 */
#include "desktop/win/webview_runtime.hpp"

#include <cstdio>
#include <vector>

namespace brimlet::desktop::win {

namespace {

constexpr wchar_t CLIENT_KEY[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

const std::string NOT_INSTALLED =
    "Microsoft Edge WebView2 런타임이 설치되어 있지 않아 Brimlet 화면을 열 수 없어요. "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703 에서 설치한 뒤 다시 실행해 주세요.";
const std::string NO_LOADER =
    "WebView2Loader.dll 을 찾지 못해 Brimlet 화면을 열 수 없어요. Brimlet 를 다시 설치해 주세요.";

std::optional<std::wstring> _version_at(HKEY hive, const std::wstring& key) {
  wchar_t value[128];
  DWORD size = sizeof value;
  // RegGetValueW ends the string with a null even if the stored value lacks one. A value too long
  // for the buffer fails and counts as absent.
  if (RegGetValueW(hive, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring version(value);
  if (version.empty() || version == L"0.0.0.0") return std::nullopt;
  return version;
}

}  // namespace

std::optional<std::wstring> installed_webview_version() {
  const std::wstring client = CLIENT_KEY;
  // Machine-wide places come before the user's own, and the first usable version is returned.
  const std::pair<HKEY, std::wstring> places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + client},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + client},
      {HKEY_CURRENT_USER, L"Software\\" + client}};
  for (const auto& [hive, key] : places)
    if (auto version = _version_at(hive, key)) return version;
  return std::nullopt;
}

std::filesystem::path program_folder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::filesystem::current_path();
    // A length equal to the buffer's means the path was cut off, so the buffer doubles, 260 to 520
    // and on, until the path fits or the size reaches 32768.
    if (length < path.size())
      return std::filesystem::path(std::wstring(path.data(), length)).parent_path();
    if (path.size() >= 32768) return std::filesystem::current_path();
    path.resize(path.size() * 2);
  }
}

std::string hresult_text(HRESULT code) {
  char text[16];
  // Eight digits, padded with zeros: E_FAIL gives 0x80004005.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

WebViewLoader::WebViewLoader(const std::filesystem::path& folder) {
  if (!installed_webview_version()) throw WebViewError(NOT_INSTALLED);
  std::filesystem::path dll = (folder.empty() ? program_folder() : folder) / L"WebView2Loader.dll";
  // The full path, so that no other folder's copy is ever loaded.
  module_ = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module_) throw WebViewError(NO_LOADER);
  create_ = reinterpret_cast<wv2::CreateEnvironmentWithOptions>(
      reinterpret_cast<void*>(GetProcAddress(module_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create_) {
    // The destructor does not run when a constructor throws, so the DLL is released here.
    FreeLibrary(module_);
    module_ = nullptr;
    throw WebViewError(NO_LOADER);
  }
}

WebViewLoader::~WebViewLoader() {
  // Kept loaded: the runtime's objects may still call into it while the process ends.
}

void WebViewLoader::create_environment(
    const std::filesystem::path& user_data,
    ComRef<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done) {
  std::error_code ignored;
  // An error here is ignored; if the folder is unusable, making the environment reports it.
  std::filesystem::create_directories(user_data, ignored);
  HRESULT result =
      create_(nullptr, user_data.empty() ? nullptr : user_data.c_str(), nullptr, done.get());
  if (FAILED(result))
    throw WebViewError("Brimlet 화면(WebView2)을 열지 못했어요 (" + hresult_text(result) +
                       "). Brimlet 를 다시 실행해 주세요.");
}

}  // namespace brimlet::desktop::win
