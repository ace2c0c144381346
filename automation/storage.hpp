#pragma once
// The session document ("storage state"): cookies and per-origin localStorage in the
// shape automation tools share, read from and written to the DevTools forms.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace brimlet::automation {

// Whether a session document holds a cookie: a "cookies" list that is not empty.
bool has_cookies(const Json& state) noexcept;

}  // namespace brimlet::automation

namespace brimlet::automation::detail {

struct OriginStorage {
  std::string origin;                  // "https://host[:port]"
  Json local_storage = Json::array();  // [{"name", "value"}]
};

struct StorageImport {
  Json cookies = Json::array();        // Storage.setCookies parameters
  std::vector<OriginStorage> origins;  // http(s) origins with entries
};

// Reads a session document; members of the wrong type fail with ValueError naming them
// ("storage_state.cookies[2].name must be a text, got null").
StorageImport read_storage_state(const Json& state);

// The document for the DevTools cookies of a context and the storage read from origins
// (origins without entries are left out).
Json make_storage_state(const Json& devtools_cookies, const std::vector<OriginStorage>& origins);

}  // namespace brimlet::automation::detail
