#pragma once
// A fresh folder in the temporary directory (mkdtemp), removed with all it holds when the
// object goes.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brimlet::testkit {

class TempDir {
 public:
  // `reachable`: others may pass through it (not list it), for a browser that runs as a
  // user of its own and must reach files inside.
  explicit TempDir(std::string_view prefix = "brimlet-test", bool reachable = false) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
    if (reachable && !path_.empty()) {
      std::error_code ignored;
      std::filesystem::permissions(
          path_, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
          std::filesystem::perm_options::add, ignored);
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brimlet::testkit
