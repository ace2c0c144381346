#pragma once
// What the application fixes at start: the service it talks to, how its web views present
// themselves and where they keep their data.

#include <filesystem>
#include <optional>
#include <string>

namespace brimlet::desktop::shell {

inline constexpr char APP_TITLE[] = "Brimlet";
inline constexpr char MUTEX_NAME[] = "BrimletDesktopMutex";
inline constexpr char SERVER_URL_VARIABLE[] = "BRIMLET_SERVER_URL";
// The service of a program run from its build tree.
inline constexpr char DEVELOPMENT_SERVER_URL[] = "http://127.0.0.1:9999";

// The service base URL built into the packaged application (a build setting).
std::string production_server_url();

// Whether `program` is an installed copy: anything that does not lie inside the build
// tree it was built in. An unknown program path (empty) counts as installed, so that a
// released copy never falls back to a development address.
bool packaged(const std::filesystem::path& program);

// The service base URL: BRIMLET_SERVER_URL when set (and not empty), else the production
// URL when packaged, else DEVELOPMENT_SERVER_URL; trailing "/" removed.
std::string server_url();
// The same for the variable's value as base::settings::get reads it, and a given program
// (tests).
std::string server_url(const std::optional<std::string>& variable,
                       const std::filesystem::path& program);

// "Mozilla/5.0 BrimletDesktop/{version}".
std::string user_agent();

// The web views' cookies and storage: the machine-local data folder's "webview".
std::filesystem::path webview_storage();

}  // namespace brimlet::desktop::shell
