#pragma once
// Finding the WebView2 runtime and making its environment. The Evergreen runtime is found
// the documented way, by its version ("pv") under the EdgeUpdate client key, machine-wide
// or for the user; the environment is made by WebView2Loader.dll, which ships beside the
// program. (Microsoft documents no way to reach the runtime without that loader.)

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "desktop/win/com.hpp"
#include "desktop/win/webview2.hpp"

namespace brimlet::desktop::win {

// The runtime cannot be used; the message is the text shown to the user.
class WebViewError : public RuntimeError {
 public:
  explicit WebViewError(std::string message) : RuntimeError("WebViewError", std::move(message)) {}
};

// The installed Evergreen runtime's version, or nullopt when none is installed.
std::optional<std::wstring> installed_webview_version();

// WebView2Loader.dll from `folder` (the program's own when empty), once a runtime is known
// to be installed. WebViewError when either is missing.
class WebViewLoader {
 public:
  explicit WebViewLoader(const std::filesystem::path& folder = {});
  ~WebViewLoader();
  WebViewLoader(const WebViewLoader&) = delete;
  WebViewLoader& operator=(const WebViewLoader&) = delete;

  // Starts making an environment whose data stays in `user_data`; `done` gets it (or a
  // failure) later, on the calling thread's window loop. WebViewError when it cannot start.
  void create_environment(
      const std::filesystem::path& user_data,
      ComRef<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done);

 private:
  HMODULE module_ = nullptr;
  wv2::CreateEnvironmentWithOptions create_ = nullptr;
};

// The program's own folder.
std::filesystem::path program_folder();

// "... (0x80070002)": a failure code as the user may quote it to us.
std::string hresult_text(HRESULT code);

}  // namespace brimlet::desktop::win
