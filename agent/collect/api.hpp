#pragma once
// Collection from a site's JSON API as an API recipe describes it: the API is called page
// by page over plain HTTP, without a browser, and every element of the item list in each
// response becomes a PreparedItem. Nothing is stored here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/prepared.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/apirecipe.hpp"

namespace brimlet::collect::api {

// An API answer that could not be read: not UTF-8 text, or not JSON. The recipe may be right
// and the site answering an error page for a while, so callers that retry can tell it from
// the recipe's own faults; its kind is ValueError all the same.
class AnswerError : public ValueError {
 public:
  using ValueError::ValueError;
};

using Headers = base::http::Headers;

// Longest wait for connecting and for each piece of data of one API request.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// The largest response body one request reads (decoded). A page of a listing API is tens or
// hundreds of kilobytes; 8 MiB leaves ample room for pages of hundreds of rich items while
// keeping the parsed page (several times the text) within tens of megabytes.
inline constexpr std::size_t RESPONSE_MAX_BYTES = std::size_t{8} << 20;

// No fetch requests more pages than this, whatever limit it is given: a stored API
// collection takes its recipe's max_pages without the HTML cap of 20, up to here. A safety
// bound far above real recipes (tens of pages) against a recipe that asks for millions;
// with the polite pause between pages, 1,000 pages take about 40 minutes.
inline constexpr std::int64_t API_MAX_PAGES = 1000;

// The text that stands for a value taken out of an API response, used for `data` values,
// item-key values and role values; nullopt for null.
//
// A text is itself; an integer its exact decimal digits (any size, see
// base::parse_json_exact); a number written with a fraction or an exponent the shortest
// decimal that reads back to the same double (100.0, 0.0001, 1e-05, 1e+16); true and false
// "True" and "False". A list or an object is its JSON text with ", " and ": " separators,
// non-ASCII characters as they are and the numbers written as above
// (["a", 1, true], {"k": "v"}).
std::optional<std::string> text_form(const Json& value);

// Header name → value from a JSON object of texts, such as a channel's stored secret
// headers; null gives no headers. Anything else fails with a ValueError naming `field`
// and the header, never the value.
Headers headers_from_json(const Json& headers, std::string_view field);

// One request of the recipe with `body` as its body (the query for GET), on this thread:
// the URL gate first, then the request with each connection passing the gate too, then
// the response decoded as UTF-8 and parsed as JSON (any JSON type). Redirects are followed
// (see base::http::perform), each target passing the URL gate before anything is sent.
//
// Headers, each source replacing the same name of an earlier one whatever its letter case:
// "Accept: application/json", "Content-Type: application/json" when a body is sent, the
// recipe's headers, `extra_headers` (which may hold secrets and never appear in errors).
// The extra headers, like Authorization, Cookie and Proxy-Authorization from any source,
// are not sent to a redirect target of another origin than the recipe's URL; the others are.
//
// Fails with UnsafeUrlError for a refused destination, TimeoutError, ConnectionError (also
// for a body larger than RESPONSE_MAX_BYTES), HTTPError for a status of 400 or more, and
// ValueError for a response that is not UTF-8 or not JSON (naming the URL).
Json _request(const core::apirecipe::ApiRecipe& recipe, const Json& body,
              const Headers& extra_headers);

// Called after each page with the page counted from 1, `max_pages` and the number of raw
// items so far. Whatever it throws is ignored. When awaiting _fetch_all, pass named
// callables, not lambdas written in the call (see base/async.hpp on GCC 12).
using Progress = std::function<void(std::int64_t page, std::int64_t max_pages, std::size_t items)>;
// The pause between two pages; an empty one is polite_delay over DEFAULT_DELAY.
using Pause = std::function<boost::asio::awaitable<void>()>;

// The raw items of up to `max_pages` pages (at most API_MAX_PAGES), in order. Each request
// runs on the shared pool while the calling task waits; the requests of one fetch never
// overlap. Paging stops early at a response without a non-empty list at `list_path`, and
// once the pages that `total_path` announces are read. Any failure ends the whole fetch.
// Cuts keep the items read before them: an item that would pass COLLECTION_ITEMS_MAX or
// COLLECTION_BYTES_MAX ends the fetch there (bound "items" or "bytes"), and a `max_pages`
// above API_MAX_PAGES whose last page did not end the paging gives the bound "pages".
// Awaited right before each request with the recipe's URL (after the pause, for the pages
// after the first): whoever runs the collection paces the site here. None: no wait.
using BeforeRequest = std::function<boost::asio::awaitable<void>(std::string url)>;

boost::asio::awaitable<Gathered> _fetch_all(core::apirecipe::ApiRecipe recipe,
                                            Headers extra_headers, std::int64_t max_pages,
                                            Progress on_progress = {}, Pause pause = {},
                                            BeforeRequest before_request = {});

// One raw item (any JSON value) to an item, against the collection's reference time. Every
// U+0000 in the item becomes U+FFFD first, so that the key is computed on what is stored;
// `data` values are cut to VALUE_MAX code points, and the link roles keep only http and
// https addresses (_web_link).
PreparedItem _to_item(const Json& raw, const core::apirecipe::ApiRecipe& recipe, Timestamp now);

}  // namespace brimlet::collect::api
