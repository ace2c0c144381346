// Dotted paths against documents: the first line is the path, the rest a JSON document.
// Reading never fails; writing fails only with ValueError for a document that is not an
// object, and what was written reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/jsonpath.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view path = input.substr(0, line_end);
  Json document;
  try {
    document = base::parse_json(input.substr(line_end + 1));
  } catch (const ValueError&) {
    return 0;
  }
  (void)core::jsonpath::get_path(document, path);
  Json written;
  try {
    written = core::jsonpath::set_path(document, path, Json("marker"));
  } catch (const ValueError&) {
    if (document.is_object() || document.is_null()) __builtin_trap();
    return 0;
  }
  const Json* found = core::jsonpath::find_path(written, path);
  // A part that reads as a list index may step into a list where writing made a member,
  // so only paths of plain member names must read back.
  const bool plain = path.find_first_of("-0123456789") == std::string_view::npos;
  if (plain && (found == nullptr || *found != Json("marker"))) __builtin_trap();
  return 0;
}
