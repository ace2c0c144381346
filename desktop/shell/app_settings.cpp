#include "desktop/shell/app_settings.hpp"

#include <cstdlib>

#include "base/settings.hpp"
#include "desktop/engine/version.hpp"
#include "desktop/platform/platform.hpp"

#if !defined(BRIMLET_BUILD_ROOT) || !defined(BRIMLET_PRODUCTION_SERVER_URL)
#error "BRIMLET_BUILD_ROOT and BRIMLET_PRODUCTION_SERVER_URL must be defined by the build"
#endif

namespace brimlet::desktop::shell {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

bool inside(const fs::path& file, const fs::path& folder) {
  const fs::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::string production_server_url() {
  return without_trailing_slashes(BRIMLET_PRODUCTION_SERVER_URL);
}

bool packaged(const fs::path& program) {
  return program.empty() || !inside(program, BRIMLET_BUILD_ROOT);
}

std::string server_url(const char* variable, const fs::path& program) {
  if (variable && *variable) return without_trailing_slashes(variable);
  return packaged(program) ? production_server_url() : std::string(DEVELOPMENT_SERVER_URL);
}

std::string server_url() {
  return server_url(std::getenv(SERVER_URL_VARIABLE), base::settings::program_path());
}

std::string user_agent() {
  return "Mozilla/5.0 " + engine::version::product_token();
}

fs::path webview_storage() {
  return platform::local_data_dir() / "webview";
}

}  // namespace brimlet::desktop::shell
