// Session documents a member imports (cookies and localStorage): any JSON either reads or
// fails with ValueError; what reads is in the DevTools form the browser is given, and the
// document written from it reads again to the same session.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "automation/storage.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

using namespace brimlet;
using automation::detail::OriginStorage;
using automation::detail::StorageImport;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_text(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string();
}

void check_cookie(const Json& cookie) {
  check(cookie.is_object() && is_text(cookie, "name") && is_text(cookie, "value"));
  check(is_text(cookie, "path") && !cookie["path"].get<std::string>().empty());
  const bool url = is_text(cookie, "url") && !cookie["url"].get<std::string>().empty();
  const bool domain = is_text(cookie, "domain") && !cookie["domain"].get<std::string>().empty();
  check(url || domain);
  if (cookie.contains("expires")) check(cookie["expires"].is_number() && cookie["expires"] > 0);
  if (cookie.contains("sameSite")) {
    const Json& same_site = cookie["sameSite"];
    check(same_site == "Strict" || same_site == "Lax" || same_site == "None");
  }
  for (const char* flag : {"httpOnly", "secure"}) {
    if (cookie.contains(flag)) check(cookie[flag].is_boolean());
  }
}

void check_origin(const OriginStorage& origin) {
  check(origin.origin.starts_with("http://") || origin.origin.starts_with("https://"));
  check(origin.local_storage.is_array() && !origin.local_storage.empty());
  for (const Json& item : origin.local_storage) {
    check(item.size() == 2 && is_text(item, "name") && is_text(item, "value"));
  }
}

// The session as the browser hands it back: cookies set by domain (one set by URL gets
// its domain from the browser, which this cannot know).
Json saved(const StorageImport& read) {
  Json cookies = Json::array();
  for (const Json& cookie : read.cookies) {
    if (cookie.contains("domain")) cookies.push_back(cookie);
  }
  return automation::detail::make_storage_state(cookies, read.origins);
}

bool same_origins(const std::vector<OriginStorage>& a, const std::vector<OriginStorage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].origin != b[i].origin || a[i].local_storage != b[i].local_storage) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StorageImport read;
  try {
    read = automation::detail::read_storage_state(base::parse_json(text));
  } catch (const ValueError&) {
    return 0;
  }
  for (const Json& cookie : read.cookies)
    check_cookie(cookie);
  for (const OriginStorage& origin : read.origins)
    check_origin(origin);

  // Written and read back, the session stays as it is from the first round on.
  const StorageImport once = automation::detail::read_storage_state(saved(read));
  check(same_origins(once.origins, read.origins));
  const StorageImport twice = automation::detail::read_storage_state(saved(once));
  check(twice.cookies == once.cookies && same_origins(twice.origins, once.origins));
  return 0;
}
