/*
 * Reduces script results of unknown shape to small values of known shape. Each reader checks the
 * outer shape first and falls back to an empty list, null, nullopt or a default record; inside a
 * list, unusable entries are skipped and the rest still read. Candidates and columns pass through
 * _bounded, which recurses by way of bounded_list and bounded_object and hands one budget down by
 * reference, so all parts of an entry draw on the same count. Selectors and URLs are kept whole or
 * dropped, while other texts are cut.
 */
#include "agent/analyze/page_results.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace brimlet::analyze {

namespace {

// The list under `key` of an object; nullptr for any other shape.
const Json* list_member(const Json& result, std::string_view key) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return nullptr;
  // Points into `result`, so it is good only as long as the caller's value lives unchanged.
  return &*it;
}

// A text no longer than `max` code points; nullptr for anything else.
const std::string* short_text(const Json& value, std::size_t max) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  // Bytes first: a long text is not walked to be measured.
  if (text.size() > max && base::code_point_length(text) > max) return nullptr;
  return &text;
}

// The member `key` of an object as a text no longer than `max` code points, or nullptr.
const std::string* short_text_member(const Json& object, std::string_view key, std::size_t max) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : short_text(*it, max);
}

// With 5 left, a text of 9 code points keeps 5 and leaves 0. The inner min keeps the unsigned
// budget from wrapping below zero.
Json bounded_text(const std::string& text, std::size_t& budget) {
  const std::string_view kept = base::code_point_prefix(text, std::min(ENTRY_MAX_TEXT, budget));
  budget -= std::min(budget, base::code_point_length(kept));
  return std::string(kept);
}

Json bounded_list(const Json& list, std::size_t& budget, int depth) {
  Json out = Json::array();
  for (const Json& item : list) {
    // Each item costs at least one, so the budget also limits the length: with 3 left, a list of
    // ten numbers keeps three.
    if (budget == 0) break;
    out.push_back(_bounded(item, budget, depth - 1));
  }
  return out;
}

Json bounded_object(const Json& object, std::size_t& budget, int depth) {
  Json out = Json::object();
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (budget == 0) break;
    const std::string& key = member.key();
    // An overlong name loses only its own member and costs nothing, whereas a name beyond the
    // remaining budget ends the object. What is left then still serves later values of the parent.
    if (key.size() > ENTRY_MAX_TEXT && base::code_point_length(key) > ENTRY_MAX_TEXT) continue;
    const std::size_t cost = base::code_point_length(key);
    if (cost > budget) break;
    budget -= cost;
    // The name may have used up the budget: a number still goes in, but a text comes out empty.
    out[key] = _bounded(member.value(), budget, depth - 1);
  }
  return out;
}

std::string utf16_cut(const Json& value, std::size_t units) {
  if (!value.is_string()) return {};
  return std::string(base::utf16_prefix(value.get_ref<const std::string&>(), units));
}

// `link` must be an object, as value() throws on other types; _paging checks that. A missing href
// becomes null, a missing text or onclick an empty text.
Json paging_record(const Json& link) {
  Json record = Json::object();
  record["text"] = utf16_cut(link.value("text", Json()), PAGING_TEXT_UNITS);
  const Json href = link.value("href", Json());
  record["href"] = href.is_string() ? Json(utf16_cut(href, PAGING_HREF_UNITS)) : Json(nullptr);
  record["onclick"] = utf16_cut(link.value("onclick", Json()), PAGING_ONCLICK_UNITS);
  return record;
}

}  // namespace

Json _bounded(const Json& value, std::size_t& budget, int depth) {
  if (budget > 0) --budget;
  if (value.is_string()) return bounded_text(value.get_ref<const std::string&>(), budget);
  if (value.is_array() || value.is_object()) {
    // Counting down from 6, a list or object six levels below the entry becomes null, while a
    // number or text there is kept. This also bounds the recursion.
    if (depth <= 0) return nullptr;
    return value.is_array() ? bounded_list(value, budget, depth)
                            : bounded_object(value, budget, depth);
  }
  // Passed on, it would bring in bytes of any length for a cost of one.
  if (value.is_binary()) return nullptr;
  return value;
}

Json _candidates(const Json& result) {
  Json out = Json::array();
  const Json* list = list_member(result, "patterns");
  if (!list) return out;
  for (const Json& candidate : *list) {
    // Counts what was kept, so skipped entries take no places.
    if (out.size() >= MAX_CANDIDATES) break;
    if (!candidate.is_object()) continue;
    const std::string* selector = short_text_member(candidate, "rowSelector", MAX_SELECTOR_CHARS);
    if (!selector) continue;
    std::size_t budget = ENTRY_BUDGET;
    Json bounded = _bounded(candidate, budget);
    bounded["rowSelector"] = *selector;  // whole, whatever the budget left over
    out.push_back(std::move(bounded));
  }
  return out;
}

double _col_count(const Json& candidate) {
  if (!candidate.is_object()) return 0;
  const auto it = candidate.find("colCount");
  if (it == candidate.end() || !it->is_number()) return 0;
  return it->get<double>();
}

Json _columns(const Json& result) {
  Json out = Json::array();
  const Json* list = list_member(result, "fields");
  if (!list) return out;
  for (const Json& field : *list) {
    if (out.size() >= MAX_COLUMNS) break;
    if (!field.is_object()) continue;
    // A new budget for each column, so a huge one cannot starve those after it.
    std::size_t budget = ENTRY_BUDGET;
    out.push_back(_bounded(field, budget));
  }
  return out;
}

std::optional<RowUrls> _row_urls(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto ok = result.find("ok");
  // The type is tested before get<bool>(), which throws on other types; 1 or "true" does not count
  // as ok.
  if (ok == result.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const Json* urls = list_member(result, "urls");
  if (!urls) return std::nullopt;
  RowUrls out;
  const std::string* selector = short_text_member(result, "selector", MAX_SELECTOR_CHARS);
  // An unusable selector becomes null and the URLs are still read.
  out.selector = selector ? Json(*selector) : Json(nullptr);
  for (const Json& url : *urls) {
    if (out.urls.size() >= MAX_ROW_URLS) break;
    if (const std::string* text = short_text(url, MAX_URL_CHARS)) out.urls.push_back(*text);
  }
  return out;
}

Json _paging(const Json& result) {
  Json links = Json::array();
  std::string guess = "none";
  if (const Json* list = list_member(result, "links")) {
    for (const Json& link : *list) {
      if (links.size() >= PAGING_MAX_LINKS) break;
      if (link.is_object()) links.push_back(paging_record(link));
    }
    // Read only when `links` is a list, so a guess without links stays "none". The comparison also
    // proves it is a text before get().
    const Json given = result.value("guess", Json());
    if (given == "url" || given == "js") guess = given.get<std::string>();
  }
  Json out = Json::object();
  out["links"] = std::move(links);
  out["guess"] = std::move(guess);
  return out;
}

Json _row_html(const Json& result) {
  if (!result.is_string()) return nullptr;
  return std::string(base::utf16_prefix(result.get_ref<const std::string&>(), ROW_HTML_UNITS));
}

}  // namespace brimlet::analyze
