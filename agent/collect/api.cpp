#include "agent/collect/api.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/collect/browser.hpp"
#include "agent/collect/dates.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/itemkey.hpp"
#include "core/jsonpath.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::collect::api {

namespace {

using core::apirecipe::ApiRecipe;

// ---------------------------------------------------------------------------------------
// The query of a GET request

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return base::percent_decode(spaced);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// Sets a parameter in place, or appends it: a repeated name keeps its first place.
void set_pair(Pairs& pairs, std::string name, std::string value) {
  for (auto& pair : pairs) {
    if (pair.first == name) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::move(name), std::move(value));
}

// Form pairs of a query: empty pieces are skipped, a piece without "=" has the empty value,
// and when a name repeats, the last value wins.
Pairs read_query(std::string_view query) {
  Pairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    set_pair(pairs, form_decode(piece.substr(0, eq)),
             eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

bool goes_into_query(const Json& value) {
  return value.is_string() || value.is_number() || value.is_boolean() ||
         base::big_integer_digits(value);
}

// The URL with the body's texts, numbers and true/false set in its query; everything but
// the query stays as written.
std::string url_with_query(std::string_view url, const Json& body) {
  if (body.empty()) return std::string(url);
  const auto hash = url.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const std::string_view before = url.substr(0, hash);
  const auto question = before.find('?');
  const std::string_view head = before.substr(0, question);
  Pairs pairs = read_query(question == std::string_view::npos ? std::string_view()
                                                              : before.substr(question + 1));
  for (const auto& [name, value] : body.items()) {
    if (goes_into_query(value)) set_pair(pairs, name, *text_form(value));
  }
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_encode(name) + '=' + form_encode(value);
  }
  std::string out(head);
  if (!query.empty()) out += '?' + query;
  out += fragment;
  return out;
}

// ---------------------------------------------------------------------------------------
// Items

// Values with nothing to show as a title or a link: false, zero (0.0 and -0.0 too), empty
// lists and objects. Empty texts are blank and never get this far.
bool is_empty_value(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// A role's value: nullptr without a mapping, for a missing or null value, and for a value
// whose text form is blank.
const Json* role_value(const Json& row, const ApiRecipe& recipe, std::string_view role) {
  const auto name = recipe.map_field(role);
  if (!name) return nullptr;
  const auto it = row.find(*name);
  if (it == row.end()) return nullptr;
  const auto text = text_form(*it);
  if (!text || base::is_blank(*text)) return nullptr;
  return &*it;
}

// The text of a role value for the item, or nullopt for a value with nothing to show.
std::optional<std::string> shown_text(const Json* value) {
  if (!value || is_empty_value(*value)) return std::nullopt;
  return text_form(*value);
}

// An empty path means no path: writing at "" would only add a stray member.
const std::optional<std::string>& usable(const std::optional<std::string>& path) {
  static const std::optional<std::string> none;
  return path && !path->empty() ? path : none;
}

std::optional<std::int64_t> readable_total(const Json& total) {
  try {
    return base::to_int(total, "total");
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::nullopt;
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return base::number_text(value);
    default:
      // Lists, objects and big integers (binary values, written as their digits).
      return base::dumps(value);
  }
}

Headers headers_from_json(const Json& headers, std::string_view field) {
  Headers out;
  if (headers.is_null()) return out;
  if (!headers.is_object()) {
    throw ValueError(fmt::format("{} must be an object, got {}", field, base::type_name(headers)));
  }
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) {
      throw ValueError(
          fmt::format("{}.{} must be a text, got {}", field, name, base::type_name(value)));
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

Json _request(const ApiRecipe& recipe, const Json& body, const Headers& extra_headers) {
  core::urlsafe::assert_safe_url(recipe.url);

  std::string method = recipe.method.value_or("");
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method.empty()) method = "POST";

  base::http::Request request;
  request.method = method;
  request.headers = {{"Accept", "application/json"}};
  if (method == "GET") {
    request.url = url_with_query(recipe.url, body);
  } else {
    request.url = recipe.url;
    request.body = base::dumps(body);
    base::http::set_header(request.headers, "Content-Type", "application/json");
  }
  for (const auto& [name, value] : recipe.headers)
    base::http::set_header(request.headers, name, value);
  // Extra headers are the channel's secrets: they go to the recipe URL's origin only.
  for (const auto& [name, value] : extra_headers) {
    base::http::set_header(request.headers, name, value);
    request.sensitive_headers.push_back(name);
  }
  request.connect_timeout = REQUEST_TIMEOUT;
  request.read_timeout = REQUEST_TIMEOUT;
  request.max_body_bytes = RESPONSE_MAX_BYTES;
  request.gate = [](const sockaddr& address) { core::urlsafe::assert_public_address(address); };
  request.before_redirect = [](const std::string& url) { core::urlsafe::assert_safe_url(url); };

  const base::http::Response response = base::http::perform(request);
  if (!base::is_valid_utf8(response.body)) {
    throw AnswerError("the API response from " + request.url + " is not UTF-8 text");
  }
  try {
    return base::parse_json_exact(response.body, "the API response from " + request.url);
  } catch (const ValueError& e) {
    throw AnswerError(e.message());
  }
}

boost::asio::awaitable<Gathered> _fetch_all(ApiRecipe recipe, Headers extra_headers,
                                            std::int64_t max_pages, Progress on_progress,
                                            Pause pause, BeforeRequest before_request) {
  // Shared with the pool threads, which must not depend on this frame staying alive.
  const auto shared_recipe = std::make_shared<const ApiRecipe>(std::move(recipe));
  const auto shared_headers = std::make_shared<const Headers>(std::move(extra_headers));
  const ApiRecipe& r = *shared_recipe;
  const auto& page_path = usable(r.pagination.page_path);
  const auto& size_path = usable(r.pagination.size_path);
  const auto& total_path = usable(r.pagination.total_path);

  const bool capped = max_pages > API_MAX_PAGES;
  max_pages = std::min(max_pages, API_MAX_PAGES);
  std::vector<Json> items;
  Budget budget;
  // Whether paging ended by itself (an empty page, the total reached, page numbers run out)
  // rather than at the page limit.
  bool ended = false;
  for (std::int64_t done = 0; done < max_pages && !ended; ++done) {
    std::int64_t page = 0;
    if (__builtin_add_overflow(r.pagination.start, done, &page)) {
      ended = true;
      break;
    }
    Json body = r.body;
    if (page_path) body = core::jsonpath::set_path(body, *page_path, page);
    if (size_path) body = core::jsonpath::set_path(body, *size_path, r.pagination.size);

    // Named, not a temporary inside co_await: GCC 12 destroys closure temporaries there
    // twice.
    auto call = [shared_recipe, shared_headers, body = std::move(body)] {
      return _request(*shared_recipe, body, *shared_headers);
    };
    if (before_request) co_await before_request(r.url);
    auto request = base::run_blocking(std::move(call));
    const Json response = co_await std::move(request);

    const Json* list = core::jsonpath::find_path(response, r.list_path);
    if (!list || !list->is_array() || list->empty()) {
      ended = true;
      break;
    }
    const std::size_t taken = budget.add_list(*list, done + 1);
    items.insert(items.end(), list->begin(), list->begin() + static_cast<std::ptrdiff_t>(taken));

    if (on_progress) {
      try {
        on_progress(done + 1, max_pages, items.size());
      } catch (...) {
        // A broken progress display must not end the collection.
        base::log::debug_error("collect", "the progress display failed");
      }
    }
    if (budget.cut()) co_return Gathered{std::move(items), budget.cut()};
    if (total_path) {
      if (const auto total = readable_total(core::jsonpath::get_path(response, *total_path))) {
        const std::int64_t size = std::max<std::int64_t>(1, r.pagination.size);
        const std::int64_t pages = *total / size + (*total % size > 0 ? 1 : 0);
        if (done + 1 >= pages) ended = true;
      }
    }
    if (!ended && done + 1 < max_pages) {
      if (pause) {
        co_await pause();
      } else {
        co_await browser::polite_delay(browser::DEFAULT_DELAY);
      }
    }
  }
  std::optional<Cut> cut;
  if (capped && !ended) cut = Cut{"pages", API_MAX_PAGES, API_MAX_PAGES};
  co_return Gathered{std::move(items), std::move(cut)};
}

PreparedItem _to_item(const Json& given_raw, const ApiRecipe& recipe, Timestamp now) {
  const Json raw = _without_nul(given_raw);
  Json row = Json::object();
  for (const auto& field : recipe.fields)
    row[field.name] = core::jsonpath::get_path(raw, field.path);

  const Json* url = role_value(row, recipe, "url");
  const Json* title = role_value(row, recipe, "title");
  const Json* thumbnail = role_value(row, recipe, "thumbnail");
  const Json* published = role_value(row, recipe, "published");

  std::vector<std::optional<std::string>> key_values;
  if (!recipe.key_paths.empty()) {
    for (const auto& path : recipe.key_paths) {
      const Json* value = core::jsonpath::find_path(raw, path);
      key_values.push_back(value ? text_form(*value) : std::nullopt);
    }
  } else {
    for (const auto& [name, value] : row.items())
      key_values.push_back(text_form(value));
  }

  PreparedItem item;
  item.item_key = core::itemkey::compute(key_values);
  item.title = _trim(shown_text(title), TITLE_MAX);
  item.source_url = _trim(_web_link(shown_text(url)), URL_MAX);
  item.published_at = dates::parse_published(shown_text(published).value_or(""), now);
  item.thumbnail_url = _trim(_web_link(shown_text(thumbnail)), URL_MAX);
  item.data = Json::object();
  for (const auto& [name, value] : row.items()) {
    const auto text = _trim(text_form(value), VALUE_MAX);
    item.data[name] = text ? Json(*text) : Json(nullptr);
  }
  return item;
}

}  // namespace brimlet::collect::api
