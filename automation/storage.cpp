#include "automation/storage.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace brimlet::automation::detail {

namespace {

// Maps an absent key and an explicit null to nullptr, so callers handle both with one test. The
// pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Being noreturn, it lets callers use the value straight after their type check.
[[noreturn]] void wrong(const std::string& field, const char* expected, const Json& value) {
  throw ValueError(fmt::format("{} must be {}, got {}", field, expected, base::type_name(value)));
}

// An optional text that is absent, null or "" comes back as "", so callers cannot tell these
// apart. `required` rejects absent and null but accepts "", which a cookie value may be.
std::string text(const Json& object, const char* key, const std::string& where, bool required) {
  const Json* v = member(object, key);
  std::string field = where + "." + key;
  if (v == nullptr) {
    if (required) throw ValueError(field + " is required");
    return {};
  }
  if (!v->is_string()) wrong(field, "a text", *v);
  return v->get<std::string>();
}

const Json* list(const Json& object, const char* key, const std::string& where) {
  const Json* v = member(object, key);
  if (v != nullptr && !v->is_array()) wrong(where + "." + key, "a list", *v);
  return v;
}

// Builds a new object from the members it knows, so an unknown one is dropped instead of reaching
// the browser.
Json read_cookie(const Json& c, const std::string& where) {
  if (!c.is_object()) wrong(where, "an object", c);
  Json out = Json::object();
  out["name"] = text(c, "name", where, true);
  out["value"] = text(c, "value", where, true);
  std::string url = text(c, "url", where, false);
  std::string domain = text(c, "domain", where, false);
  std::string path = text(c, "path", where, false);
  // An empty text counts as missing here. When both are given, both are passed on.
  if (url.empty() && domain.empty()) throw ValueError(where + " needs a domain or a url");
  if (!url.empty()) out["url"] = url;
  if (!domain.empty()) out["domain"] = domain;
  out["path"] = path.empty() ? "/" : path;
  if (const Json* e = member(c, "expires")) {
    if (!e->is_number()) wrong(where + ".expires", "a number", *e);
    // -1 (and anything not in the future of 1970) marks a session cookie.
    if (e->get<double>() > 0) out["expires"] = e->get<double>();
  }
  // An absent flag stays absent in the result; it is not turned into false.
  for (const char* flag : {"httpOnly", "secure"}) {
    if (const Json* b = member(c, flag)) {
      if (!b->is_boolean()) wrong(where + "." + flag, "true or false", *b);
      out[flag] = b->get<bool>();
    }
  }
  std::string same_site = text(c, "sameSite", where, false);
  if (!same_site.empty()) {
    // The comparison is case-sensitive, so "lax" is refused.
    if (same_site != "Strict" && same_site != "Lax" && same_site != "None") {
      throw ValueError(where + ".sameSite must be \"Strict\", \"Lax\" or \"None\", got \"" +
                       same_site + "\"");
    }
    out["sameSite"] = same_site;
  }
  return out;
}

}  // namespace

StorageImport read_storage_state(const Json& state) {
  StorageImport out;
  // A null document means there is nothing to restore, which is no error.
  if (state.is_null()) return out;
  if (!state.is_object()) wrong("storage_state", "an object", state);
  if (const Json* cookies = list(state, "cookies", "storage_state")) {
    for (std::size_t i = 0; i < cookies->size(); ++i) {
      out.cookies.push_back(
          read_cookie((*cookies)[i], "storage_state.cookies[" + std::to_string(i) + "]"));
    }
  }
  if (const Json* origins = list(state, "origins", "storage_state")) {
    for (std::size_t i = 0; i < origins->size(); ++i) {
      std::string where = "storage_state.origins[" + std::to_string(i) + "]";
      const Json& o = (*origins)[i];
      if (!o.is_object()) wrong(where, "an object", o);
      OriginStorage entry;
      entry.origin = text(o, "origin", where, true);
      if (const Json* items = list(o, "localStorage", where)) {
        for (std::size_t k = 0; k < items->size(); ++k) {
          std::string item_where = where + ".localStorage[" + std::to_string(k) + "]";
          const Json& item = (*items)[k];
          if (!item.is_object()) wrong(item_where, "an object", item);
          entry.local_storage.push_back(Json{{"name", text(item, "name", item_where, true)},
                                             {"value", text(item, "value", item_where, true)}});
        }
      }
      // rfind with position 0 can match just at the start, which makes it a prefix test. It comes
      // after the entry has been read, so a malformed item fails even under an origin that would
      // be left out.
      bool web = entry.origin.rfind("http://", 0) == 0 || entry.origin.rfind("https://", 0) == 0;
      if (web && !entry.local_storage.empty()) out.origins.push_back(std::move(entry));
    }
  }
  return out;
}

Json make_storage_state(const Json& devtools_cookies, const std::vector<OriginStorage>& origins) {
  Json cookies = Json::array();
  // Any other type, null included, gives an empty cookie list.
  if (devtools_cookies.is_array()) {
    for (const auto& c : devtools_cookies) {
      if (!c.is_object()) continue;
      Json out = Json::object();
      out["name"] = c.value("name", std::string());
      out["value"] = c.value("value", std::string());
      out["domain"] = c.value("domain", std::string());
      out["path"] = c.value("path", std::string("/"));
      bool session = c.value("session", false);
      double expires =
          c.contains("expires") && c["expires"].is_number() ? c["expires"].get<double>() : -1.0;
      // The session flag wins over a positive expires, and an absent or non-numeric expires has
      // already become -1. Both cases write -1, which read_cookie later turns back into a cookie
      // without expires.
      if (session || expires <= 0) {
        out["expires"] = -1;
      } else {
        out["expires"] = expires;
      }
      out["httpOnly"] = c.value("httpOnly", false);
      out["secure"] = c.value("secure", false);
      std::string same_site = c.value("sameSite", std::string());
      // DevTools leaves sameSite out for a cookie that set none; writing "Lax" gives the member a
      // value that read_cookie accepts.
      out["sameSite"] = same_site.empty() ? "Lax" : same_site;
      cookies.push_back(std::move(out));
    }
  }
  Json origin_list = Json::array();
  for (const auto& o : origins) {
    if (o.local_storage.empty()) continue;
    origin_list.push_back(Json{{"origin", o.origin}, {"localStorage", o.local_storage}});
  }
  return Json{{"cookies", std::move(cookies)}, {"origins", std::move(origin_list)}};
}

}  // namespace brimlet::automation::detail

namespace brimlet::automation {

bool has_cookies(const Json& state) noexcept {
  if (!state.is_object()) return false;
  const auto cookies = state.find("cookies");
  return cookies != state.end() && cookies->is_array() && !cookies->empty();
}

}  // namespace brimlet::automation
