#pragma once
// Network API detection: opens a listing page in the guarded headless browser, listens to
// the page's own background requests (XHR and fetch) and keeps the JSON responses that
// hold a list of objects, pressing a search button when loading brought none. The short
// ranked list of candidates is what the service's AI writes an API recipe from.
//
// Pages are hostile, so everything taken from them is bounded: bodies by size and by how
// many are read at once, request records by number and bytes, and the candidates by what
// can still make the result.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "automation/browser.hpp"
#include "automation/locate.hpp"
#include "base/json.hpp"

namespace brimlet::analyze::netcapture {

template <class T>
using Task = boost::asio::awaitable<T>;

// A list counts only with at least this many elements.
inline constexpr std::size_t MIN_ITEMS = 3;

// A response whose URL, lower-cased, contains any of these anywhere is ignored. A plain
// substring test: ".js" also drops .json and .jsp, "/log" also /login and /blog.
inline constexpr std::array<std::string_view, 12> SKIP = {
    ".js",  ".css", ".png",     ".jpg", ".gif", ".svg", ".woff", ".ico", "google-analytics",
    "gtag", "/log", "analytics"};

// Elements tried as search buttons, in this order.
inline constexpr std::array<std::string_view, 6> SEARCH_SELECTORS = {
    "button:has-text('검색')", "button:has-text('조회')", "a:has-text('검색')",
    "input[type=submit]",      "button[type=submit]",     "*[onclick*='search']"};

inline constexpr std::chrono::milliseconds CLICK_TIMEOUT{3000};
// For the requests a click starts.
inline constexpr std::chrono::milliseconds CLICK_PAUSE{2500};

// Bodies still being read when the detection is over get this long before the page closes;
// what arrives later adds nothing.
inline constexpr std::chrono::milliseconds SETTLE_LIMIT{1000};

inline constexpr std::size_t RESULT_SIZE = 5;          // candidates returned at most
inline constexpr std::size_t LISTS_PER_CANDIDATE = 3;  // list descriptions per candidate
inline constexpr std::size_t KEYS_SHOWN = 8;           // keys of a list's first element

// A larger response body is ignored (as one page of an API recipe).
inline constexpr std::size_t RESPONSE_MAX_BYTES = std::size_t{8} << 20;
// Bodies read at once; later responses wait in turn, in a queue of MAX_BODIES_WAITING
// holding at most BODIES_WAITING_MAX_BYTES of addresses, and those that find it full are
// skipped.
inline constexpr std::size_t MAX_BODIES_AT_ONCE = 4;
inline constexpr std::size_t MAX_BODIES_WAITING = 1000;
inline constexpr std::size_t BODIES_WAITING_MAX_BYTES = std::size_t{8} << 20;
// Request records kept, the oldest dropped first; a response whose record was dropped
// gives a candidate of URL and method only.
inline constexpr std::size_t MAX_REQUEST_RECORDS = 2000;
inline constexpr std::size_t REQUEST_RECORDS_MAX_BYTES = std::size_t{16} << 20;
// A longer request body is cut to this many bytes (whole code points).
inline constexpr std::size_t REQUEST_BODY_MAX_BYTES = std::size_t{64} << 10;

// Opens `url` (after the URL gate: UnsafeUrlError, nothing opened) with `storage_state`,
// records the page's XHR and fetch requests, waits for network idleness (30 s), tries the
// search buttons when `click_search` and nothing was found, and answers
// {"url", "api_found", "candidates"}: at most RESULT_SIZE candidates, the longest lists
// first. A failed navigation or no idleness ends it with that error. `browser_options`
// choose the browser the page opens in (see collect::browser::browser_page).
Task<Json> capture(std::string url, std::optional<Json> storage_state = {},
                   bool click_search = true, collect::browser::BrowserOptions browser_options = {});

// A list of objects inside a JSON value: the dot-joined keys from the root (leading dots
// removed; keys are not escaped), its length, and the first KEYS_SHOWN keys of its first
// element.
struct ArrayFound {
  std::string path;
  std::size_t count = 0;
  Json keys;

  bool operator==(const ArrayFound&) const = default;
};

// Every list of at least MIN_ITEMS elements whose first element is an object, depth first
// in key order, `path` leading. A reported list's elements are not searched further.
std::vector<ArrayFound> _find_arrays(const Json& value, std::string_view path = "");

// The LISTS_PER_CANDIDATE longest of those lists, longest first (equal lengths in the
// order found), without building the paths of the others.
std::vector<ArrayFound> _longest_arrays(const Json& value);

// The best RESULT_SIZE candidates so far by "top_count", the earlier first among equals:
// only these can still be returned, whatever comes later.
class Shortlist {
 public:
  void add(Json candidate);
  bool empty() const { return kept_.empty(); }
  const std::vector<Json>& kept() const { return kept_; }
  std::vector<Json> take() { return std::move(kept_); }

 private:
  std::vector<Json> kept_;
};

// What a candidate shows of the request behind a response.
struct RequestRecord {
  std::string url;
  std::string method;
  Json headers;
  std::optional<std::string> body;  // valid UTF-8, cut to REQUEST_BODY_MAX_BYTES
};

// Request records by URL and method: a later request replaces the record of the same URL
// and method, and the oldest records go once there are more than MAX_REQUEST_RECORDS or
// they hold more than REQUEST_RECORDS_MAX_BYTES.
class RequestRecords {
 public:
  void put(const automation::Request& request);
  const RequestRecord* find(const std::string& url, const std::string& method) const;
  std::size_t size() const { return by_key_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    RequestRecord record;
    std::size_t bytes = 0;
    std::list<std::string>::iterator age;  // its place in order_
  };
  void forget(const std::string& key);

  std::unordered_map<std::string, Entry> by_key_;
  std::list<std::string> order_;  // keys, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace brimlet::analyze::netcapture
