/*
 * Cleans and bounds the values a collection gathers, and turns prepared items into JSON. The text
 * helpers work on one value at a time and share no state. Budget does keep state: it measures
 * values with _text_bytes, and its first refusal records a Cut after which every add fails.
 * log_cut words such a Cut for the operator, and CollectResult::to_json includes it when set.
 * Samples are built from _sample_view up through sample_of to unstored_result.
 */
#include "agent/collect/prepared.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::collect {

namespace {
// Only an absent text becomes null; an empty one stays an empty string.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

std::optional<std::string> _trim(std::optional<std::string_view> text, std::size_t n) {
  if (!text) return std::nullopt;
  // The cut counts code points, not bytes, and the result is an owned copy because the argument is
  // only a view.
  return std::string(base::code_point_prefix(*text, n));
}

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of a URL as a browser's URL parser reads it, lower-cased; empty when the
// text is a relative reference.
std::string scheme_of(std::string_view text) {
  std::size_t i = 0;
  // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative
  // and skip them as blanks.
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20)
    ++i;
  std::string scheme;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped rather than ending the scheme, so "h\ttt\nps:" reads as "https".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    // The first character must be a letter, so "1http:" fails at once, while "https-evil:" yields
    // the whole "https-evil", which matches neither accepted scheme.
    const bool allowed =
        is_alpha(c) ||
        (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!allowed) return {};
    scheme += base::ascii_lower(c);
  }
  // No colon was met: a bare "https" is a relative reference.
  return {};
}

}  // namespace

std::optional<std::string> _web_link(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string scheme = scheme_of(*text);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return text;
}

Json _without_nul(Json value) {
  // A list rather than recursion: nesting depth is the sender's choice.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json& v = *todo.back();
    todo.pop_back();
    if (v.is_string()) {
      auto& text = v.get_ref<std::string&>();
      if (base::has_nul(text)) text = base::replace_nul(text);
    } else if (v.is_array()) {
      for (Json& element : v)
        todo.push_back(&element);
    } else if (v.is_object()) {
      // An object is rebuilt only when some name holds a NUL. If two names become equal after the
      // replacement, the value that comes later wins.
      bool renamed = false;
      for (auto it = v.begin(); it != v.end() && !renamed; ++it)
        renamed = base::has_nul(it.key());
      if (renamed) {
        Json rebuilt = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
          rebuilt[base::replace_nul(it.key())] = std::move(it.value());
        v = std::move(rebuilt);
      }
      // The pointers are taken after the rebuild, which moves the members into new storage; taken
      // earlier they would dangle.
      for (auto it = v.begin(); it != v.end(); ++it)
        todo.push_back(&it.value());
    }
  }
  return value;
}

// Arrays and objects cost nothing themselves: {"k": ["가"]} is 1 byte of name plus 3 of UTF-8 text,
// 4 in all, and an empty object is 0.
std::size_t _text_bytes(const Json& value) {
  constexpr std::size_t SCALAR = 8;
  std::size_t bytes = 0;
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json& v = *todo.back();
    todo.pop_back();
    if (v.is_string()) {
      bytes += v.get_ref<const std::string&>().size();
    } else if (v.is_array()) {
      for (const Json& element : v)
        todo.push_back(&element);
    } else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bytes += it.key().size();
        todo.push_back(&it.value());
      }
    } else {
      bytes += SCALAR;
    }
  }
  return bytes;
}

bool Budget::add(const Json& value, std::int64_t page) {
  if (cut_) return false;
  if (items_ + 1 > COLLECTION_ITEMS_MAX) {
    cut_ = Cut{"items", static_cast<std::int64_t>(COLLECTION_ITEMS_MAX), page};
    return false;
  }
  const std::size_t bytes = _text_bytes(value);
  // bytes_ stays at or below the maximum, so the subtraction cannot wrap, as a sum of the two
  // sizes might. A value that exactly fills the rest still fits.
  if (bytes > COLLECTION_BYTES_MAX - bytes_) {
    cut_ = Cut{"bytes", static_cast<std::int64_t>(COLLECTION_BYTES_MAX), page};
    return false;
  }
  ++items_;
  bytes_ += bytes;
  return true;
}

std::size_t Budget::add_list(const Json& list, std::int64_t page) {
  // add checks the item bound before it reads a text: past the items left, the rest of
  // the list is not even looked at.
  std::size_t taken = 0;
  for (const Json& value : list) {
    // Stopping at the first refusal makes the accepted values a prefix of the list, so the count
    // alone tells the caller which to keep.
    if (!add(value, page)) break;
    ++taken;
  }
  return taken;
}

Json Cut::to_json() const {
  Json out = Json::object();
  out["bound"] = bound;
  out["limit"] = limit;
  out["page"] = page;
  return out;
}

void log_cut(std::string_view what, const Cut& cut, std::size_t kept) {
  std::string text;
  // At the item bound the limit is itself the number kept, so `kept` goes unused here.
  if (cut.bound == "items") {
    text = fmt::format(
        "the collection stopped at page {}: {} items are the most one collection takes; those "
        "are kept",
        cut.page, cut.limit);
  } else if (cut.bound == "bytes") {
    // The limit is in bytes; the shift turns 25165824 into 24 MiB.
    text = fmt::format(
        "the collection stopped at page {}: {} MiB of text is the most one collection takes; "
        "the {} items before it are kept",
        cut.page, cut.limit >> 20, kept);
  } else {
    // Every other bound is worded as the page cap, with the limit as a number of pages.
    text = fmt::format(
        "the collection stopped after {} pages, the most one API collection reads; the {} "
        "items read are kept",
        cut.limit, kept);
  }
  base::log::warn("collect", fmt::format("{}: {}; lower the recipe's max_pages", what, text));
}

Json _sample_view(const PreparedItem& item) {
  Json view = Json::object();
  view["item_key"] = item.item_key;
  view["title"] = text_or_null(item.title);
  view["source_url"] = text_or_null(item.source_url);
  view["published_at"] =
      item.published_at ? Json(base::iso8601(*item.published_at)) : Json(nullptr);
  view["thumbnail_url"] = text_or_null(item.thumbnail_url);
  view["data"] = item.data;
  return view;
}

std::vector<Json> sample_of(const std::vector<PreparedItem>& items) {
  std::vector<Json> sample;
  const std::size_t n = std::min(items.size(), SAMPLE_SIZE);
  sample.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    sample.push_back(_sample_view(items[i]));
  return sample;
}

CollectResult unstored_result(const std::vector<PreparedItem>& items) {
  // new_count, skipped, pages and cut keep their defaults: zeros, and no cut.
  CollectResult result;
  result.total = static_cast<std::int64_t>(items.size());
  result.sample = sample_of(items);
  return result;
}

Json CollectResult::to_json() const {
  Json out = Json::object();
  out["total"] = total;
  out["new"] = new_count;
  out["skipped"] = skipped;
  // Set before the loop so that an empty sample still appears, as [].
  out["sample"] = Json::array();
  for (const auto& view : sample)
    out["sample"].push_back(view);
  if (cut) out["cut"] = cut->to_json();
  return out;
}

}  // namespace brimlet::collect
