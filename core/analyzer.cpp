/*
 * Builds the text of a page script: a producer encodes its argument as JSON, and load_filled reads
 * the script through _load and substitutes that JSON for the token.
 */
#include "core/analyzer.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "base/settings.hpp"

namespace brimlet::core::analyzer {
namespace {

std::string load_filled(std::string_view script, std::string_view token, std::string_view json) {
  return base::replace_all(_load(script), token, json);
}

}  // namespace

std::string _js_dir() {
  return base::settings::js_dir().string();
}

std::string _load(std::string_view name) {
  std::string path = _js_dir();
  // The separator is added only when the folder lacks one; an empty folder leaves the bare name,
  // which is then looked up in the working directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path and a folder both
  // end in the RuntimeError below.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw RuntimeError("cannot read page script " + path + ": not a readable file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RuntimeError("cannot read page script " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  // For an empty script this sets failbit on the string stream only, and the result is the empty
  // text.
  text << in.rdbuf();
  if (in.bad()) throw RuntimeError("cannot read page script " + path);
  return std::move(text).str();
}

std::string patterns_js(std::string_view area_selector) {
  return load_filled("patterns.js", "__AREA__", base::quote(area_selector, /*ascii=*/true));
}

std::string columns_js(std::string_view row_selector) {
  return load_filled("columns.js", "__ROW__", base::quote(row_selector, /*ascii=*/true));
}

std::string rowurls_js(std::string_view row_selector) {
  return load_filled("rowurls.js", "__ROW__", base::quote(row_selector, /*ascii=*/true));
}

std::string extract_js(const Json& payload) {
  return load_filled("extract.js", "__RECIPE__", base::dumps(payload));
}

}  // namespace brimlet::core::analyzer
