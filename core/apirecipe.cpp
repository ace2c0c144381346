/*
 * Turns a JSON document into an ApiRecipe. from_dict calls one reader per part of the document,
 * and the readers share a few helpers that settle whether a member is absent, null, empty or of
 * the wrong type. Two kinds of failure leave here: ApiRecipeError for a missing essential, and a
 * plain ValueError for a value of the wrong type. The first failing reader ends the work, so a
 * caller gets a whole recipe or an exception.
 */
#include "core/apirecipe.hpp"

#include <fmt/format.h>

namespace brimlet::core::apirecipe {
namespace {

constexpr std::string_view PREFIX = "api recipe";

[[noreturn]] void wrong_type(std::string_view field, std::string_view expected, const Json& value) {
  throw ValueError(fmt::format("{} must be {}, got {}", field, expected, base::type_name(value)));
}

// The member `key`, or nullptr when it is absent or null.
const Json* member(const Json& object, std::string_view key) {
  // The returned pointer leads into the document itself, so it is good only while the document
  // lives and stays unchanged.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An object member that may be absent or null; anything else but an object fails.
const Json* optional_object(const Json& object, std::string_view key, std::string_view field) {
  const Json* value = member(object, key);
  if (value != nullptr && !value->is_object()) wrong_type(field, "an object", *value);
  return value;
}

std::string text_or(const Json& object, std::string_view key, std::string_view field,
                    std::string fallback) {
  // Only an absent or null member takes the fallback. An empty text is kept, so a field with
  // "type": "" ends up with the type "" and not "text".
  return base::optional_text(object, key, field).value_or(std::move(fallback));
}

// A required text: absent, null or empty fails with `message`.
std::string required_text(const Json& document, std::string_view key, const char* message) {
  auto text = base::optional_text(document, key, fmt::format("{}.{}", PREFIX, key));
  // Only the empty text counts as missing; a url of two spaces passes, since nothing is trimmed.
  if (!text || text->empty()) throw ApiRecipeError(message);
  return *text;
}

// A path that must be given; the empty text is a path too (the whole response).
std::string required_path(const Json& document, std::string_view key, const char* message) {
  auto text = base::optional_text(document, key, fmt::format("{}.{}", PREFIX, key));
  if (!text) throw ApiRecipeError(message);
  return *text;
}

// An absent or null list gives an empty result here, which from_dict then reports as an
// ApiRecipeError; a value that is no list fails at once with a ValueError.
std::vector<ApiField> read_fields(const Json& document) {
  std::vector<ApiField> fields;
  const Json* list = member(document, "fields");
  if (list == nullptr) return fields;
  if (!list->is_array()) wrong_type("api recipe.fields", "a list", *list);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    // The index counts dropped entries too, so the name in an error matches the position in the
    // document.
    const std::string where = fmt::format("{}.fields[{}]", PREFIX, i);
    if (!entry.is_object()) wrong_type(where, "an object", entry);
    std::string name = text_or(entry, "name", where + ".name", "");
    // Skipping comes before path and type are read, so a wrong type in those two goes unreported
    // for a nameless entry.
    if (name.empty()) continue;  // nameless entries are dropped, not errors
    ApiField field{std::move(name), text_or(entry, "path", where + ".path", ""),
                   text_or(entry, "type", where + ".type", "text")};
    fields.push_back(std::move(field));
  }
  return fields;
}

// Paging numbers: an absent member takes the default, a present null does not convert.
std::int64_t paging_int(const Json& paging, std::string_view key, std::int64_t fallback) {
  // Uses find and not member(), because member() would hide a null behind the default; here the
  // null goes on to to_int and fails.
  auto it = paging.find(key);
  if (it == paging.end()) return fallback;
  return base::to_int(*it, fmt::format("{}.pagination.{}", PREFIX, key));
}

// max_pages: absent, null, zero and the empty text all mean the default.
std::int64_t max_pages(const Json& paging) {
  // Must equal the default of ApiPaging::max_pages, which applies when the document has no
  // pagination object at all.
  constexpr std::int64_t fallback = 3;
  const Json* value = member(paging, "max_pages");
  if (value == nullptr) return fallback;
  // Comparing as double catches 0 and 0.0 alike. The text "0" is not caught and converts to 0,
  // while a number such as 2.9 becomes 2.
  if (value->is_number() && value->get<double>() == 0.0) return fallback;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return fallback;
  return base::to_int(*value, "api recipe.pagination.max_pages");
}

ApiPaging read_paging(const Json& document) {
  ApiPaging paging;
  const Json* object = optional_object(document, "pagination", "api recipe.pagination");
  if (object == nullptr) return paging;
  // The struct's own initial values serve as fallbacks, so the defaults for start and size are
  // stated in one place, the header.
  paging.start = paging_int(*object, "start", paging.start);
  paging.size = paging_int(*object, "size", paging.size);
  paging.max_pages = max_pages(*object);
  paging.page_path = base::optional_text(*object, "page_path", "api recipe.pagination.page_path");
  paging.size_path = base::optional_text(*object, "size_path", "api recipe.pagination.size_path");
  paging.total_path =
      base::optional_text(*object, "total_path", "api recipe.pagination.total_path");
  return paging;
}

// Keeps the order of the document and any duplicates. Null and empty entries are dropped: ["id",
// "", null, "meta.seq"] gives "id" and "meta.seq".
std::vector<std::string> read_key_paths(const Json& document) {
  std::vector<std::string> paths;
  const Json* key = optional_object(document, "key", "api recipe.key");
  if (key == nullptr) return paths;
  const Json* list = member(*key, "paths");
  if (list == nullptr) return paths;
  if (!list->is_array()) wrong_type("api recipe.key.paths", "a list", *list);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (entry.is_null()) continue;
    if (!entry.is_string()) wrong_type(fmt::format("{}.key.paths[{}]", PREFIX, i), "a text", entry);
    if (!entry.get_ref<const std::string&>().empty()) paths.push_back(entry.get<std::string>());
  }
  return paths;
}

// Keeps three cases apart: an absent method is "POST", an explicit null is nullopt, and a text is
// returned as written, without a change of case.
std::optional<std::string> read_method(const Json& document) {
  auto it = document.find("method");
  if (it == document.end()) return "POST";
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type("api recipe.method", "a text", *it);
  return it->get<std::string>();
}

std::vector<std::pair<std::string, std::string>> read_headers(const Json& document) {
  std::vector<std::pair<std::string, std::string>> headers;
  const Json* object = optional_object(document, "headers", "api recipe.headers");
  if (object == nullptr) return headers;
  for (const auto& [name, value] : object->items()) {
    // Null is refused here too, unlike in read_map, where it is a valid value.
    if (!value.is_string()) wrong_type(fmt::format("{}.headers.{}", PREFIX, name), "a text", value);
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

std::vector<std::pair<std::string, std::optional<std::string>>> read_map(const Json& document) {
  std::vector<std::pair<std::string, std::optional<std::string>>> map;
  const Json* object = optional_object(document, "map", "api recipe.map");
  if (object == nullptr) return map;
  for (const auto& [role, value] : object->items()) {
    if (value.is_null()) {
      // A null role stays in the list as nullopt, so the recipe still shows that the document
      // named it; map_field answers the same for both cases.
      map.emplace_back(role, std::nullopt);
    } else if (value.is_string()) {
      map.emplace_back(role, value.get<std::string>());
    } else {
      wrong_type(fmt::format("{}.map.{}", PREFIX, role), "a text or null", value);
    }
  }
  return map;
}

}  // namespace

std::optional<std::string> ApiRecipe::map_field(std::string_view role) const {
  for (const auto& [name, field] : map) {
    // The first entry with the role decides, which is enough because a JSON object has unique
    // names. The comparison is exact, so "Title" does not find "title".
    if (name == role) return field && !field->empty() ? field : std::nullopt;
  }
  return std::nullopt;
}

bool is_api(const Json& document) {
  if (!document.is_object()) return false;
  auto it = document.find("source");
  // The type test must come before get_ref, which throws when the value is not a string.
  return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == "api";
}

ApiRecipe from_dict(const Json& document) {
  // Comes first because the readers below look members up by name, which only makes sense on an
  // object.
  if (!document.is_object()) wrong_type(PREFIX, "an object", document);
  ApiRecipe recipe;
  // The order of these calls decides which fault is reported when a document has several: url,
  // then list_path, then fields, and only then paging and the rest. With "fields": null and a bad
  // pagination.start, the error is about fields.
  recipe.url = required_text(document, "url", "api recipe.url is required");
  recipe.list_path =
      required_path(document, "list_path", "api recipe.list_path (결과 배열 경로) is required");
  recipe.fields = read_fields(document);
  if (recipe.fields.empty()) throw ApiRecipeError("api recipe.fields must have at least one");
  recipe.pagination = read_paging(document);
  recipe.key_paths = read_key_paths(document);
  recipe.method = read_method(document);
  recipe.headers = read_headers(document);
  if (const Json* body = optional_object(document, "body", "api recipe.body")) {
    // Copies the body, so the recipe does not depend on the document afterwards; an absent or null
    // body leaves the empty object.
    recipe.body = *body;
  }
  recipe.map = read_map(document);
  // As with the paging numbers, only an absent version takes the default; a null reaches to_int
  // and fails.
  if (auto it = document.find("version"); it != document.end()) {
    recipe.version = base::to_int(*it, "api recipe.version");
  }
  return recipe;
}

}  // namespace brimlet::core::apirecipe
