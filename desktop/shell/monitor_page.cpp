#include "desktop/shell/monitor_page.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::desktop::shell::monitor_page {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_utf8(const fs::path& file) {
  std::error_code code;
  // The error-code overload turns a failed lookup into "not a file" instead of an exception.
  if (!fs::is_regular_file(file, code)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(file, code);
  if (code || size > MAX_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size is checked again because the file may have grown since file_size().
  if (in.bad() || text.size() > MAX_BYTES || !base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::vector<fs::path> folders() {
  std::vector<fs::path> out;
  const fs::path program = base::settings::program_path();
  if (program.empty()) return out;
  out.push_back(program.parent_path());
  out.push_back(program.parent_path().parent_path() / "share" / "brimlet");
  if (base::settings::in_build_tree(program)) {
    out.push_back(base::settings::source_tree() / "desktop" / "shell");
  }
  return out;
}

std::string load_from(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (auto text = read_utf8(folder / FILE_NAME)) return std::move(*text);
  }
  return std::string(MISSING);
}

std::string load() {
  return load_from(folders());
}

}  // namespace brimlet::desktop::shell::monitor_page
