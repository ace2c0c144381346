/*
 * Reads keys from item links in two directions: one half takes the key out of a single link under
 * a given rule, the other compares many links to propose such a rule. A proposal tries query
 * parameters first and path segments second, then falls back to the plain-fields rule. Its mode,
 * parameter and expression are what extraction takes as arguments, and both halves read parameters
 * through the same function, so they agree on what a parameter's value is. Nothing is kept between
 * calls.
 */
#include "core/urlkey.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace brimlet::core::urlkey {

using itemkey::ItemKeyMode;

const Suggestion NO_KEY{ItemKeyMode::FIELDS, std::nullopt, std::nullopt, ""};

namespace {

// Characters that `suggest` escapes in a path segment before it goes into an expression.
constexpr std::string_view SPECIAL_CHARACTERS = R"([\t\n\x0b\f\r #$&()*+\-.?\[\\\]^{|}~])";
constexpr std::string_view DIGITS_ONLY = R"(\d+)";
constexpr std::string_view NUMERIC_SEGMENT = R"(^(\d+)(?:\.\w+)?$)";
// The digits must end at one of ". / ? #" or at the end of the link, so "/12345.html" gives 12345
// while "/2024-05" gives nothing.
constexpr std::string_view ANY_NUMERIC_SEGMENT = R"(/(\d+)(?:[./?#]|$))";

// Calls `visit` with every piece of `text` between "&" separators.
template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  // Empty pieces are visited too: "a=1&" gives "a=1" and then "", and empty text gives one empty
  // piece. Visitors have to skip them.
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('&', start);
    visit(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// At least `share` tenths of `whole`, in exact integer arithmetic.
bool at_least_tenths(std::size_t part, std::size_t whole, std::size_t share) noexcept {
  // With a share of 8, 4 of 5 passes (40 >= 40) and 3 of 4 does not (30 < 32).
  return part * 10 >= whole * share;
}

// The comparison is case-sensitive, so names must arrive in lower case, as candidate_names
// delivers them. "isn" earns 100, "pid" 84, an unlisted name 0.
int known_name_bonus(std::string_view name) noexcept {
  auto it = std::find(KNOWN_NAMES.begin(), KNOWN_NAMES.end(), name);
  if (it == KNOWN_NAMES.end()) return 0;
  return 100 - static_cast<int>(it - KNOWN_NAMES.begin());
}

// The replacement is a literal backslash followed by the whole match, so "view.do" becomes
// "view\.do".
std::string escape_segment(std::string_view segment) {
  return base::regex_replace(SPECIAL_CHARACTERS, segment, R"(\\\0)");
}

// Lower-cased query-parameter names of the links, each once, in the order first seen.
std::vector<std::string> candidate_names(const std::vector<std::string_view>& links) {
  std::vector<std::string> names;
  for (std::string_view link : links) {
    // The fragment is not cut off here. A name that occurs only behind "#" gets no value from
    // query_value and so drops out at the first share test in suggest_param.
    std::size_t q = link.find('?');
    if (q == std::string_view::npos) continue;
    for_each_piece(link.substr(q + 1), [&](std::string_view piece) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0) return;
      std::string name = base::ascii_lower(piece.substr(0, eq));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    });
  }
  return names;
}

std::optional<Suggestion> suggest_param(const std::vector<std::string_view>& links) {
  std::optional<Suggestion> best;
  int best_score = 0;
  for (std::string& name : candidate_names(links)) {
    std::vector<std::string> values;
    for (std::string_view link : links) {
      if (auto v = query_value(link, name)) values.push_back(std::move(*v));
    }
    if (!at_least_tenths(values.size(), links.size(), 8)) continue;
    // The set holds views into `values`, which must stay unchanged while the set is in use.
    std::unordered_set<std::string_view> distinct(values.begin(), values.end());
    if (!at_least_tenths(distinct.size(), values.size(), 9) || distinct.size() < 2) continue;
    bool numeric = std::all_of(values.begin(), values.end(), [](const std::string& v) {
      return base::regex_fullmatch(DIGITS_ONLY, v).has_value();
    });
    // A known name outweighs digits: a non-numeric "pid" scores 184, an unlisted numeric name 150.
    int score = 100 + (numeric ? 50 : 0) + known_name_bonus(name);
    // The strict comparison lets the name seen first win a tie.
    if (!best || score > best_score) {
      best_score = score;
      best = Suggestion{ItemKeyMode::URL_PARAM, std::move(name), std::nullopt, values.front()};
    }
  }
  return best;
}

std::optional<Suggestion> suggest_path(const std::vector<std::string_view>& links) {
  std::vector<std::vector<std::string>> segments;
  segments.reserve(links.size());
  // Ends up as the shortest link's segment count, so s[i] below exists in every link. One link
  // without a path makes it 0 and the loop never runs.
  std::size_t common = std::string_view::npos;
  for (std::string_view link : links) {
    segments.push_back(_path_segments(link));
    common = std::min(common, segments.back().size());
  }
  // Goes from the last shared position to the left, and the first column that qualifies is
  // returned.
  for (std::size_t i = common; i-- > 0;) {
    std::unordered_set<std::string_view> column;
    for (const auto& s : segments)
      column.insert(s[i]);
    if (!at_least_tenths(column.size(), links.size(), 9)) continue;
    std::vector<std::string> parts;
    for (const auto& s : segments) {
      parts.push_back(_numeric_part(s[i]));
      if (parts.back().empty()) break;
    }
    // The loop above stops at the first segment without a number, leaving an empty last part, so
    // one such link rules out the whole column.
    if (parts.size() < segments.size() || parts.back().empty()) continue;
    bool shared_parent = i > 0 && std::all_of(segments.begin(), segments.end(), [&](const auto& s) {
                           return s[i - 1] == segments.front()[i - 1];
                         });
    // For /article/12 and /article/34 this gives "/article/(\d+)". Without a common parent segment
    // the general expression is used.
    std::string regex = shared_parent ? "/" + escape_segment(segments.front()[i - 1]) + R"(/(\d+))"
                                      : std::string(ANY_NUMERIC_SEGMENT);
    return Suggestion{ItemKeyMode::URL_REGEX, std::nullopt, std::move(regex),
                      std::move(parts.front())};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string_view> raw;
  for_each_piece(query, [&](std::string_view piece) {
    // The first match counts even when its value is empty: "?id=&id=5" gives null, not 5.
    if (raw) return;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;  // also skips empty pieces
    if (base::equals_ci(piece.substr(0, eq), name)) raw = piece.substr(eq + 1);
  });
  if (!raw) return std::nullopt;
  // Decoding comes after splitting, so an escaped "%26" in a value is not taken for a separator.
  std::string value = base::percent_decode(*raw);
  if (base::is_blank(value)) return std::nullopt;
  return value;
}

std::optional<std::string> extract(std::optional<std::string_view> url, ItemKeyMode mode,
                                   std::optional<std::string_view> param,
                                   std::optional<std::string_view> regex,
                                   base::RegexBudget* budget) {
  if (!url || base::is_blank(*url)) return std::nullopt;
  switch (mode) {
    case ItemKeyMode::URL_PARAM:
      if (!param || base::is_blank(*param)) return std::nullopt;
      return query_value(*url, *param);
    case ItemKeyMode::URL_REGEX: {
      if (!regex || base::is_blank(*regex)) return std::nullopt;
      auto m = base::regex_search(*regex, *url, budget);
      if (!m) return std::nullopt;
      // An expression with groups yields its first group, one without groups the whole match. A
      // group that took no part in the match gives null.
      auto& value = m->groups[m->group_count() > 0 ? 1 : 0];
      if (!value || base::is_blank(*value)) return std::nullopt;
      return std::move(value);
    }
    default:
      return std::nullopt;
  }
}

Suggestion suggest(const std::vector<std::optional<std::string>>& urls) {
  std::vector<std::string_view> links;
  std::unordered_set<std::string_view> seen;
  for (const auto& url : urls) {
    // The views point into `urls`. Repeated links are dropped, since they would distort the shares
    // of distinct values.
    if (url && !base::is_blank(*url) && seen.insert(*url).second) links.push_back(*url);
  }
  if (links.size() < 2) return NO_KEY;
  if (auto s = suggest_param(links)) return std::move(*s);
  if (auto s = suggest_path(links)) return std::move(*s);
  return NO_KEY;
}

std::vector<std::string> _path_segments(std::string_view url) {
  if (std::size_t p = url.find("//"); p != std::string_view::npos) url.remove_prefix(p + 2);
  std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = url.substr(slash + 1);
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.find('#'));
  std::vector<std::string> segments;
  std::size_t start = 0;
  // After the last segment `start` becomes size + 1, which ends the loop. Empty segments are left
  // out: "a//b/" gives "a" and "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::string _numeric_part(std::string_view segment) {
  auto m = base::regex_fullmatch(NUMERIC_SEGMENT, segment);
  if (!m || !m->groups[1]) return "";
  return std::move(*m->groups[1]);
}

}  // namespace brimlet::core::urlkey
