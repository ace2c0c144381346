#include "desktop/shell/app_settings.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "desktop/engine/version.hpp"
#include "desktop/platform/platform.hpp"

#ifndef BRIMLET_PRODUCTION_SERVER_URL
#error "BRIMLET_PRODUCTION_SERVER_URL must be defined by the build"
#endif

namespace brimlet::desktop::shell {

namespace fs = std::filesystem;

std::string production_server_url() {
  return base::without_trailing_slashes(BRIMLET_PRODUCTION_SERVER_URL);
}

bool packaged(const fs::path& program) {
  return program.empty() || !base::settings::in_build_tree(program);
}

std::string server_url(const std::optional<std::string>& variable, const fs::path& program) {
  if (variable) return base::without_trailing_slashes(*variable);
  return packaged(program) ? production_server_url() : std::string(DEVELOPMENT_SERVER_URL);
}

std::string server_url() {
  return server_url(base::settings::get(SERVER_URL_VARIABLE), base::settings::program_path());
}

std::string user_agent() {
  return "Mozilla/5.0 " + engine::version::product_token();
}

fs::path webview_storage() {
  return platform::local_data_dir() / "webview";
}

}  // namespace brimlet::desktop::shell
