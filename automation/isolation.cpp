#include "automation/isolation.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"

namespace brimlet::automation::detail {

std::vector<std::string> browser_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& own,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  auto in = [](const Vars& vars, std::string_view name) {
    return std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
  };
  const bool own_home = in(own, "HOME");
  std::vector<std::string> out;
  for (const std::string& e : inherited) {
    const std::string_view entry(e);
    const auto eq = entry.find('=');
    // Skips entries without a name, such as the ones starting with = that Windows keeps for drive
    // folders.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    // If PATH is in both inherited and extra, only the one from extra is written.
    if (passes_to_browser(name, own_home) && !in(own, name) && !in(extra, name))
      out.emplace_back(entry);
  }
  for (const auto& [name, value] : own) {
    if (!in(extra, name)) out.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : extra)
    out.push_back(name + "=" + value);
  return out;
}

void warn_no_sandbox(const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::log::warn("", "brimlet: browsers run without their sandbox (--no-sandbox): " + why);
  });
}

}  // namespace brimlet::automation::detail
