/*
 * Finds the user's home folder, derives the settings and local data folders from it or from named
 * settings, and names the computer.
 */
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

namespace {

std::filesystem::path _env_or_home(const char* name) {
  if (const auto value = base::settings::get(name))
    return std::filesystem::path(*value) / "Brimlet";
  return home_dir() / "Brimlet";
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto home = base::settings::get("HOME")) return std::move(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Success without an entry leaves found null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::filesystem::path config_dir() {
  return _env_or_home("APPDATA");
}

std::filesystem::path local_data_dir() {
  return _env_or_home("LOCALAPPDATA");
}

std::string computer_name() {
  // One byte is kept back and stays zero, so a name cut short still ends.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace brimlet::desktop::platform
