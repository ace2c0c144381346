#pragma once
// The API recipe: a declarative document that says which JSON endpoint to call, where the
// item list sits in its response, which values form the fields, the roles and the item key,
// and how pages are requested. `from_dict` validates a stored document into an ApiRecipe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace brimlet::core::apirecipe {

class ApiRecipeError : public ValueError {
 public:
  explicit ApiRecipeError(std::string message) : ValueError("ApiRecipeError", std::move(message)) {}
};

struct ApiField {
  std::string name;
  std::string path;           // JSON path inside one item; absent or null: ""
  std::string type = "text";  // carried only; absent or null: "text"
};

// Paging paths are kept as given (an empty text included); nullopt when absent or null.
struct ApiPaging {
  std::optional<std::string> page_path;  // where the page number goes in the body
  std::int64_t start = 1;
  std::int64_t size = 10;
  std::optional<std::string> size_path;   // where the page size goes in the body
  std::optional<std::string> total_path;  // total item count in the response
  std::int64_t max_pages = 3;
};

struct ApiRecipe {
  std::string url;
  std::string list_path;
  std::vector<ApiField> fields;
  // A document's explicit null stays nullopt; requests read nullopt and "" as "POST".
  std::optional<std::string> method = "POST";
  // Header name → value in document order (names unique, as in a JSON object).
  std::vector<std::pair<std::string, std::string>> headers;
  Json body = Json::object();  // always a JSON object
  // Role → field name or null, all entries in document order, not checked against fields.
  std::vector<std::pair<std::string, std::optional<std::string>>> map;
  std::vector<std::string> key_paths;
  ApiPaging pagination;
  std::int64_t version = 1;

  // The field name for a role; nullopt for an absent entry, null or the empty text.
  std::optional<std::string> map_field(std::string_view role) const;
};

// True only for a JSON object whose `source` is exactly the text "api".
bool is_api(const Json& document);

// Validates an API recipe document.
//
// Fails with ApiRecipeError when `url` is absent, null or empty, when `list_path` is absent
// or null (the empty text is the response itself, for APIs that answer with a list), or when
// no `fields` entry has a non-empty name. Values of the wrong JSON type fail with a plain
// ValueError naming the member ("api recipe.headers.Accept must be a text, got number"):
// a document that is not an object; `url`, `list_path`, `method`, a field's `name`, `path`
// or `type`, or a paging path that is not a text; `headers`, `body`, `map`, `key` or
// `pagination` that is not an object; `fields` or `key.paths` that is not a list; a
// `fields` entry that is not an object; a header value that is not a text (null included,
// since it cannot be sent); a `map` value or `key.paths` entry that is neither a text nor
// null. Numbers that cannot be read as integers (`pagination.start`, `size`, `max_pages`,
// `version`) also fail with a ValueError naming the member.
ApiRecipe from_dict(const Json& document);

}  // namespace brimlet::core::apirecipe
