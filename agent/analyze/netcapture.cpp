#include "agent/analyze/netcapture.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "agent/collect/urlgate.hpp"
#include "automation/browser.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::analyze::netcapture {

namespace asio = boost::asio;
using automation::Page;
using automation::Request;
using automation::Response;

namespace {

// ---- Lists inside a JSON value

// The object keys from the root to the value being searched. Views into the value itself,
// so that a deep document costs no copies of its keys per level.
using KeyChain = std::vector<std::string_view>;

// Calls found(chain, list) for every list of at least MIN_ITEMS elements whose first
// element is an object, depth first in key order.
template <class Found>
void walk(const Json& value, KeyChain& chain, Found& found) {
  if (value.is_array()) {
    if (value.size() >= MIN_ITEMS && value.front().is_object()) found(chain, value);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, child] : value.items()) {
    chain.push_back(key);
    walk(child, chain, found);
    chain.pop_back();
  }
}

std::string joined_path(std::string_view prefix, const KeyChain& chain) {
  std::string path(prefix);
  for (std::string_view key : chain) {
    path += '.';
    path += key;
  }
  const std::size_t first = path.find_first_not_of('.');
  return first == std::string::npos ? std::string() : path.substr(first);
}

ArrayFound described(std::string_view prefix, const KeyChain& chain, const Json& list) {
  Json keys = Json::array();
  for (const auto& [key, unused] : list.front().items()) {
    if (keys.size() == KEYS_SHOWN) break;
    keys.push_back(key);
  }
  return ArrayFound{joined_path(prefix, chain), list.size(), std::move(keys)};
}

// ---- Request records

std::size_t bytes_of(const Json& headers) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers.items()) {
    bytes += name.size() +
             (value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size());
  }
  return bytes;
}

// At most `limit` bytes of valid UTF-8, ending on a whole code point.
std::string bounded_text(std::string_view bytes, std::size_t limit) {
  std::string text = base::to_valid_utf8(bytes.substr(0, limit + 4));
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
  return text;
}

// ---- One detection

bool is_background(const Request& request) {
  return request.resource_type == "xhr" || request.resource_type == "fetch";
}

bool skipped_url(const std::string& url) {
  const std::string lowered = base::ascii_lower(url);
  return std::any_of(SKIP.begin(), SKIP.end(), [&](std::string_view part) {
    return lowered.find(part) != std::string::npos;
  });
}

// A declared length over the limit spares reading the body at all.
bool declared_too_long(const Response& response) {
  const auto length = response.header("content-length");
  if (!length) return false;
  try {
    return std::stoull(*length) > RESPONSE_MAX_BYTES;
  } catch (const std::exception&) {
    return false;
  }
}

// The state that capture, the listeners and the body readers share. All of them run on
// the page's one loop thread, so it needs no lock. Listeners and readers hold it by
// shared pointer; once `closed` is set they add nothing and touch no page.
class Detection : public std::enable_shared_from_this<Detection> {
 public:
  explicit Detection(asio::any_io_executor executor)
      : executor_(executor), drained_(std::move(executor)) {}

  void listen(Page& page) {
    page_ = &page;
    page.on_request([self = shared_from_this()](const Request& request) {
      if (!self->closed_ && is_background(request)) self->records_.put(request);
    });
    page.on_response(
        [self = shared_from_this()](const Response& response) { self->on_response(response); });
  }

  bool found() const { return !shortlist_.empty(); }

  // Bodies being read get up to SETTLE_LIMIT to arrive: the last answer of a page, often
  // its list, may have landed just before the network went quiet.
  Task<void> settle() {
    co_await wait_for_readers(asio::steady_timer::clock_type::now() + SETTLE_LIMIT);
  }

  // Ends the detection: nothing is added from here on. Readers still waiting for a body
  // are woken by closing the page, and end at once.
  Task<void> close(Page& page) {
    closed_ = true;
    page_ = nullptr;
    waiting_.clear();
    waiting_bytes_ = 0;
    if (readers_ > 0) {
      try {
        co_await page.close();
      } catch (const Error&) {
        // Closed or gone either way.
      }
    }
    co_await wait_for_readers(asio::steady_timer::time_point::max());
  }

  Json result(const std::string& url) {
    Json candidates = Json::array();
    for (Json& candidate : shortlist_.take()) {
      if (candidate.contains("body") && candidate["body"].is_string()) {
        try {
          candidate["body_json"] =
              base::parse_json(candidate["body"].get_ref<const std::string&>(), "a request body");
        } catch (const ValueError&) {
          candidate["body_json"] = nullptr;
        }
      }
      candidates.push_back(std::move(candidate));
    }
    Json out = Json::object();
    out["url"] = url;
    out["api_found"] = !candidates.empty();
    out["candidates"] = std::move(candidates);
    return out;
  }

 private:
  void on_response(const Response& response) {
    if (closed_ || response.is_redirect || !is_background(response.request)) return;
    if (skipped_url(response.url)) return;
    if (response.header("content-type").value_or("").find("json") == std::string::npos) return;
    if (declared_too_long(response)) return;
    if (readers_ < MAX_BODIES_AT_ONCE) {
      ++readers_;
      asio::co_spawn(executor_, read_bodies(shared_from_this(), slim(response)), asio::detached);
    } else if (waiting_.size() < MAX_BODIES_WAITING &&
               waiting_bytes_ + bytes_of(response) <= BODIES_WAITING_MAX_BYTES) {
      waiting_bytes_ += bytes_of(response);
      waiting_.push_back(slim(response));
    }
  }

  static std::size_t bytes_of(const Response& response) {
    return response.request.id.size() + response.request.url.size() +
           response.request.method.size() + response.url.size();
  }

  // What reading a body and making a candidate need of a response; its headers and the
  // request's body (up to a megabyte) stay behind.
  static Response slim(const Response& response) {
    Response kept;
    kept.request.id = response.request.id;
    kept.request.url = response.request.url;
    kept.request.method = response.request.method;
    kept.request.resource_type = response.request.resource_type;
    kept.url = response.url;
    kept.status = response.status;
    kept.is_redirect = response.is_redirect;
    return kept;
  }

  Task<void> wait_for_readers(asio::steady_timer::time_point until) {
    while (readers_ > 0 && asio::steady_timer::clock_type::now() < until) {
      drained_.expires_at(until);
      boost::system::error_code ignored;  // woken early or not, the loop looks again
      auto waiting = drained_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
    }
  }

  // One reader: this response's body, then those waiting, until none wait or the page
  // closes.
  static Task<void> read_bodies(std::shared_ptr<Detection> self, Response response) {
    for (;;) {
      try {
        co_await self->read_body(response);
      } catch (...) {
        // A body that cannot be had adds nothing; the reader must still be counted out.
        base::log::debug_error("analyze", "a response body was not read");
      }
      if (self->closed_ || self->waiting_.empty()) break;
      response = std::move(self->waiting_.front());
      self->waiting_.pop_front();
      self->waiting_bytes_ -= bytes_of(response);
    }
    if (--self->readers_ == 0) self->drained_.cancel();
  }

  Task<void> read_body(const Response& response) {
    if (closed_ || !page_) co_return;
    auto reading = page_->response_body(response);
    std::string body = co_await std::move(reading);
    // A page that closed meanwhile ended the detection: nothing more is added.
    if (closed_ || body.size() > RESPONSE_MAX_BYTES) co_return;
    consider(response, body);
  }

  void consider(const Response& response, std::string_view body) {
    Json value;
    try {
      value = base::parse_json(body, "a response");
    } catch (const ValueError&) {
      return;
    }
    std::vector<ArrayFound> lists = _longest_arrays(value);
    if (lists.empty()) return;
    const Request& request = response.request;
    Json candidate = Json::object();
    if (const RequestRecord* record = records_.find(request.url, request.method)) {
      candidate["url"] = record->url;
      candidate["method"] = record->method;
      candidate["headers"] = record->headers;
      candidate["body"] = record->body ? Json(*record->body) : Json(nullptr);
    } else {
      candidate["url"] = request.url;
      candidate["method"] = request.method;
    }
    Json described = Json::array();
    for (ArrayFound& list : lists) {
      Json one = Json::object();
      one["path"] = std::move(list.path);
      one["count"] = list.count;
      one["keys"] = std::move(list.keys);
      described.push_back(std::move(one));
    }
    candidate["list_candidates"] = std::move(described);
    candidate["top_count"] = lists.front().count;
    shortlist_.add(std::move(candidate));
  }

  asio::any_io_executor executor_;
  Page* page_ = nullptr;
  bool closed_ = false;
  RequestRecords records_;
  Shortlist shortlist_;
  std::size_t readers_ = 0;
  std::deque<Response> waiting_;
  std::size_t waiting_bytes_ = 0;
  asio::steady_timer drained_;  // woken when the last reader ends
};

// Tries the search buttons in order; a click that worked is followed by the pause, and a
// candidate found by then ends the trying.
Task<void> click_search(Page& page, const Detection& detection) {
  for (std::string_view selector : SEARCH_SELECTORS) {
    bool clicked = false;
    try {
      auto finding = page.query_selector(std::string(selector));
      std::optional<automation::ElementHandle> element = co_await std::move(finding);
      if (element) {
        automation::ActionOptions options;
        options.timeout = CLICK_TIMEOUT;
        auto clicking = element->click(options);
        co_await std::move(clicking);
        clicked = true;
      }
    } catch (const Error&) {
      // Gone, covered or too slow: the next selector may do.
    }
    if (!clicked) continue;
    co_await base::sleep_for(CLICK_PAUSE);
    if (detection.found()) break;
  }
}

Task<void> detect(Page& page, std::shared_ptr<Detection> detection, std::string url, bool search) {
  detection->listen(page);
  std::exception_ptr failure;
  try {
    auto loading = page.navigate(url, automation::LoadState::networkidle);
    co_await std::move(loading);
    if (search && !detection->found()) {
      auto clicking = click_search(page, *detection);
      co_await std::move(clicking);
    }
    co_await detection->settle();
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the handler: a coroutine cannot suspend inside one.
  co_await detection->close(page);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<ArrayFound> _find_arrays(const Json& value, std::string_view path) {
  std::vector<ArrayFound> out;
  KeyChain chain;
  auto found = [&](const KeyChain& keys, const Json& list) {
    out.push_back(described(path, keys, list));
  };
  walk(value, chain, found);
  return out;
}

std::vector<ArrayFound> _longest_arrays(const Json& value) {
  struct Kept {
    std::size_t count;
    KeyChain chain;
    const Json* list;
  };
  std::vector<Kept> kept;
  KeyChain chain;
  auto found = [&](const KeyChain& keys, const Json& list) {
    const std::size_t count = list.size();
    if (kept.size() == LISTS_PER_CANDIDATE && kept.back().count >= count) return;
    auto at =
        std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.count < count; });
    kept.insert(at, Kept{count, keys, &list});
    if (kept.size() > LISTS_PER_CANDIDATE) kept.pop_back();
  };
  walk(value, chain, found);
  std::vector<ArrayFound> out;
  for (const Kept& k : kept)
    out.push_back(described("", k.chain, *k.list));
  return out;
}

void Shortlist::add(Json candidate) {
  const auto count = candidate.value("top_count", std::size_t{0});
  if (kept_.size() == RESULT_SIZE && kept_.back().value("top_count", std::size_t{0}) >= count) {
    return;
  }
  auto at = std::find_if(kept_.begin(), kept_.end(), [&](const Json& k) {
    return k.value("top_count", std::size_t{0}) < count;
  });
  kept_.insert(at, std::move(candidate));
  if (kept_.size() > RESULT_SIZE) kept_.pop_back();
}

void RequestRecords::put(const Request& request) {
  std::string key = request.url + "|" + request.method;
  forget(key);
  Entry entry;
  entry.record.url = request.url;
  entry.record.method = request.method;
  entry.record.headers = request.headers;
  if (request.post_data) {
    entry.record.body = bounded_text(*request.post_data, REQUEST_BODY_MAX_BYTES);
  }
  entry.bytes = key.size() + entry.record.url.size() + entry.record.method.size() +
                bytes_of(entry.record.headers) +
                (entry.record.body ? entry.record.body->size() : 0);
  bytes_ += entry.bytes;
  order_.push_back(key);
  entry.age = std::prev(order_.end());
  by_key_.emplace(std::move(key), std::move(entry));
  while (!order_.empty() &&
         (by_key_.size() > MAX_REQUEST_RECORDS || bytes_ > REQUEST_RECORDS_MAX_BYTES)) {
    const std::string oldest = order_.front();
    forget(oldest);
  }
}

const RequestRecord* RequestRecords::find(const std::string& url, const std::string& method) const {
  auto it = by_key_.find(url + "|" + method);
  return it == by_key_.end() ? nullptr : &it->second.record;
}

void RequestRecords::forget(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  bytes_ -= it->second.bytes;
  order_.erase(it->second.age);
  by_key_.erase(it);
}

Task<Json> capture(std::string url, std::optional<Json> storage_state, bool click_search,
                   collect::browser::BrowserOptions browser_options) {
  auto checking = collect::urlgate::assert_safe_url(url);
  co_await std::move(checking);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto detection = std::make_shared<Detection>(std::move(executor));
  collect::browser::PageBody body = [detection, url, click_search](Page& page) {
    return detect(page, detection, url, click_search);
  };
  auto session = collect::browser::browser_page(std::move(storage_state), false, std::move(body),
                                                std::move(browser_options));
  co_await std::move(session);
  co_return detection->result(url);
}

}  // namespace brimlet::analyze::netcapture
