#include "core/jsonpath.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"

namespace brimlet::core::jsonpath {
namespace {

// Calls `step` with each part of `path` split at ".", and whether it is the last one.
// Stops early when `step` returns false.
template <typename Step>
void for_each_part(std::string_view path, Step&& step) {
  while (true) {
    std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      // The text after the last dot is a part even when empty, so "a." gives "a" and then "". The
      // result of `step` no longer matters here.
      step(path, true);
      return;
    }
    if (!step(path.substr(0, dot), false)) return;
    path.remove_prefix(dot + 1);
  }
}

// A list index: an optional "-" followed by ASCII digits. Values beyond 64 bits cannot
// address any list, so they read as no index at all.
std::optional<std::int64_t> parse_index(std::string_view part) noexcept {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t index = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
  // The digit check has already passed, so what fails here is a number too large for 64 bits, such
  // as twenty nines.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return index;
}

const Json* step_into(const Json& current, std::string_view part) noexcept {
  if (current.is_object()) {
    auto it = current.find(part);
    return it == current.end() ? nullptr : &*it;
  }
  if (current.is_array()) {
    auto index = parse_index(part);
    if (!index) return nullptr;
    const auto n = static_cast<std::int64_t>(current.size());
    // With three entries, -1 becomes 2 and -3 becomes 0, while -4 is refused below. The sum cannot
    // overflow, as a negative index is added to a size that is not negative.
    std::int64_t i = *index < 0 ? *index + n : *index;
    if (*index < -n || i < 0 || i >= n) return nullptr;
    return &current[static_cast<std::size_t>(i)];
  }
  return nullptr;  // null, text, number, true/false
}

}  // namespace

const Json* find_path(const Json& value, std::string_view path) noexcept {
  // Many APIs answer with their list at the top: the empty path reaches it.
  if (path.empty() && value.is_array()) return &value;
  const Json* current = &value;
  for_each_part(path, [&](std::string_view part, bool) {
    current = current->is_null() ? nullptr : step_into(*current, part);
    return current != nullptr;
  });
  return current == nullptr || current->is_null() ? nullptr : current;
}

Json get_path(const Json& value, std::string_view path) {
  const Json* found = find_path(value, path);
  return found == nullptr ? Json() : *found;
}

Json set_path(const Json& object, std::string_view path, const Json& value) {
  if (!object.is_object() && !object.is_null()) {
    throw ValueError(fmt::format("cannot write the path '{}' into a {}; an object is needed", path,
                                 base::type_name(object)));
  }
  Json copy = object.is_null() ? Json::object() : object;
  Json* current = &copy;
  for_each_part(path, [&](std::string_view part, bool last) {
    std::string key(part);
    if (last) {
      (*current)[key] = value;
      return false;
    }
    // A missing member is inserted as null by operator[] and turned into an object on the next
    // line. The pointer stays valid because later insertions happen only inside this member, not
    // beside it.
    Json& member = (*current)[key];
    if (!member.is_object()) member = Json::object();
    current = &member;
    return true;
  });
  return copy;
}

}  // namespace brimlet::core::jsonpath
