#pragma once
// What the desktop needs from the operating system, one declaration for Linux and
// Windows. Texts are UTF-8; paths are std::filesystem paths (wide on Windows).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::desktop::platform {

// The user's home folder: HOME (USERPROFILE on Windows), else the account database.
std::filesystem::path home_dir();

// The roaming configuration folder: %APPDATA%\Brimlet, or Brimlet in the home folder when
// APPDATA is unset (on Linux it always is).
std::filesystem::path config_dir();

// The machine-local data folder: %LOCALAPPDATA%\Brimlet, or Brimlet in the home folder
// when LOCALAPPDATA is unset.
std::filesystem::path local_data_dir();

// The computer's network name as the system reports it (GetComputerNameExW with the DNS
// host name on Windows, gethostname elsewhere).
std::string computer_name();

// Seals a secret for the current user: DPAPI (CryptProtectData) on Windows; elsewhere
// AES-256-GCM under a random key of the user's own, kept in a file that only the user can
// read. The result is opaque bytes; an OSError (brimlet::Error) when the system refuses.
std::string protect(std::string_view secret);

// Opens what protect sealed for this user; nullopt for anything else (another user's or
// machine's data, damaged bytes, plain text).
std::optional<std::string> unprotect(std::string_view sealed);

// Whether this process may run as the one instance of the application. On Windows it takes
// the named mutex `mutex_name`, ending every other "Brimlet.exe" once (taskkill) so that a
// new launch takes over from one hidden in the tray, in up to 12 attempts half a second
// apart; the mutex is then held until the process ends. Only "already exists" counts as
// another instance: when the mutex cannot be made for any other reason, a warning line is
// written and the answer is true at once. Elsewhere it answers true at once.
bool acquire_single_instance(std::string_view mutex_name);

// The proxy the system's settings name for the http or https address `url`, as "host:port"
// (or "scheme://host:port"); empty for a direct connection. On Windows it reads the current
// user's Internet Options through WinHTTP, as the web view does: automatic detection or a
// configuration script first, then a fixed proxy with its bypass list. Loopback addresses
// always go direct. Answers are kept five minutes per scheme and host. Elsewhere empty.
std::string system_proxy(std::string_view url);
// For tests: forgets the kept answers.
void _forget_system_proxies();

}  // namespace brimlet::desktop::platform
