#pragma once
// The shared state behind a Page and its element handles: the DevTools session of one tab
// and what its events have told about the current document, navigations and requests.
// Private to the library; coroutines in flight and element handles hold it by shared
// pointer. Its work is split by concern:
//   page_state.cpp       attaching, raw calls, evaluation, response bodies, init scripts,
//                        exposed functions
//   page_events.cpp      DevTools events: load states, network idle, requests, bindings, close
//   page_helper.cpp      the injected helper in the utility world, element lookups
//   page_navigation.cpp  navigation and waiting for load states
//   page_input.cpp       actions (click, fill, select, check, press) and keys
//   page.cpp             the public Page and ElementHandle calls

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "automation/browser.hpp"
#include "automation/connection.hpp"
#include "automation/op.hpp"

namespace brimlet::automation::detail {

// "domcontentloaded", "load" or "networkidle" (page_navigation.cpp).
const char* state_name(LoadState state);

// Reading DevTools answers (page_state.cpp).
// A string member, or "" when absent or not a string.
std::string text_of(const Json& object, const char* key);
// What a thrown script exception says: its description's first line, or the thrown value.
std::string exception_text(const Json& details);
// A RemoteObject by value: undefined and values JSON cannot hold become null.
Json value_of(const Json& remote);

class PageState : public std::enable_shared_from_this<PageState> {
 public:
  // The current document of the main frame and how far it has loaded.
  struct Document {
    std::uint64_t number = 0;  // bumps with every new document
    std::string loader_id;
    std::string url = "about:blank";
    bool dom_loaded = false;
    bool loaded = false;
    bool network_idle = false;
  };
  // Navigations of the main frame and what became of each loader.
  struct Navigations {
    std::uint64_t requested = 0;
    bool pending = false;
    std::unordered_set<std::string> committed;            // loader ids
    std::unordered_map<std::string, std::string> failed;  // loader id -> net::ERR_...
    std::unordered_map<std::string, int> status;          // loader id -> HTTP status
    // Answers of the guard proxy instead of the site: loader id -> the refusal's number,
    // loader id -> the net::ERR_... it could not get past.
    std::unordered_map<std::string, std::uint64_t> refused;
    std::unordered_map<std::string, std::string> unreachable;
  };
  // Network idle: the requests in flight and the timer of the quiet time after the last.
  struct Idle {
    explicit Idle(asio::any_io_executor executor) : timer(executor) {}
    // A pending timer no longer counts.
    void cancel() {
      ++generation;
      timer.cancel();
    }
    std::unordered_map<std::string, std::string> inflight;  // request id -> loader id
    bool quiet = false;  // no request in flight for the idle time
    asio::steady_timer timer;
    std::uint64_t generation = 0;
  };
  // Requests: in flight, and the outcome of finished ones ("" = received in full). A page
  // can send requests without end, so only the latest MAX_FINISHED outcomes are kept.
  struct Requests {
    static constexpr std::size_t MAX_FINISHED = 10000;
    // Records the outcome of a request that is no longer in flight.
    void finish(const std::string& id, const std::string& error);
    std::unordered_map<std::string, Request> open;
    std::unordered_map<std::string, std::string> finished;
    std::deque<std::string> finished_order;  // oldest first
  };
  // The helper object in the utility world, valid for the document it was made in.
  struct HelperWorld {
    int context_id = 0;
    std::string helper_id;
    std::uint64_t document = 0;
    bool ready(std::uint64_t current) const { return !helper_id.empty() && document == current; }
    void forget() {
      helper_id.clear();
      context_id = 0;
    }
  };
  // What the page's owner hooked in: exposed functions and event listeners.
  struct Hooks {
    std::unordered_map<std::string, std::shared_ptr<ExposedFunction>> functions;
    std::vector<std::function<void(const Request&)>> on_request;
    std::vector<std::function<void(const Response&)>> on_response;
    std::vector<std::function<void()>> on_close;
  };

  PageState(std::shared_ptr<Connection> conn, asio::any_io_executor executor);

  // Session (page_state.cpp).
  // Attaches to the target and prepares the session (domains, emulation, scripts).
  asio::awaitable<void> attach(Op& op);
  [[noreturn]] void throw_closed(const Op& op) const;
  asio::awaitable<Json> call(const std::string& method, Json params, Op& op);
  asio::awaitable<Json> evaluate_main(const std::string& expression, std::string_view name, Op& op);
  // The body of a response (waits until it has been received in full).
  asio::awaitable<std::string> response_body(const std::string& id, Op& op);
  asio::awaitable<void> add_init_script(const std::string& source, Op& op);
  asio::awaitable<void> expose(const std::string& name, Op& op);

  // DevTools events (page_events.cpp).
  void on_event(std::string_view method, Json& params);
  void lifecycle_event(Json& params);
  void frame_navigated(Json& params);
  void new_document(const std::string& loader);
  void arm_idle();
  void check_idle();
  void request_started(Json& params);
  void response_received(Json& params);
  // A document answered by the guard proxy rather than the site (its marker headers on
  // a plain-http response; the proxy never sees inside a tunnel).
  void note_guard_answer(const std::string& loader, const std::string& url, int status,
                         const Json& headers);
  void request_ended(const std::string& id, const std::string& error);
  void answer_binding(Json& params);
  void answer_auth(Json& params);
  // The browser's guard proxy, if it has one and it still runs.
  std::shared_ptr<GuardProxy> guard() const;
  // The credential this page's context answers the guard proxy with.
  GuardProxy::Credential guard_credential() const;
  void mark_closed(const std::string& why);

  // The helper world (page_helper.cpp).
  // The helper object of the current document's utility world (created on first use).
  asio::awaitable<std::pair<int, std::string>> helper(Op& op);
  // helper.<function>(args...) by value; `objects` are remote object ids passed first.
  asio::awaitable<Json> helper_call(const std::string& function,
                                    const std::vector<std::string>& objects, Json args, Op& op);
  // helper.<function>(args...) as a remote object id (empty for null/undefined).
  asio::awaitable<std::string> helper_object(const std::string& function, Json args, Op& op);
  asio::awaitable<std::vector<std::string>> array_items(const std::string& array_id, Op& op);
  // Element lookups that wait for a match; each answers object ids in the utility world.
  asio::awaitable<std::string> resolve(const std::string& selector, bool visible, Op& op);
  asio::awaitable<std::string> resolve_text(const std::string& text, Op& op);
  // The pause before the next attempt of a lookup or action whose element is not ready.
  asio::awaitable<void> pause(int& attempt, Op& op);

  // Navigation and load states (page_navigation.cpp).
  asio::awaitable<std::optional<int>> navigate(const std::string& url, LoadState until, Op& op);
  asio::awaitable<void> wait_state(LoadState state, Op& op);
  // After an input action: when it started a navigation, wait until that commits.
  asio::awaitable<void> settle_navigation(std::uint64_t requested_before, Op& op);

  // Input (page_input.cpp).
  // What an action works on: a lookup run before each attempt, or a fixed element.
  struct Target {
    std::function<asio::awaitable<std::string>(Op&)> resolve;
    bool fixed = false;  // an element handle: detached means failed, not looked up again
  };
  asio::awaitable<void> click(const Target& target, Op& op);
  asio::awaitable<void> fill(const Target& target, const std::string& value, bool force, Op& op);
  asio::awaitable<void> select_option(const Target& target, const std::string& value, Op& op);
  asio::awaitable<void> check(const Target& target, Op& op);
  asio::awaitable<void> press(const Target& target, const std::string& key, Op& op);
  // A retry answer of the page helper: records why and pauses, or fails for a detached
  // element handle.
  asio::awaitable<void> retry(const Target& target, const Json& answer, int& attempt, Op& op);
  asio::awaitable<void> key(const std::string& key, Op& op);

  std::shared_ptr<Connection> conn;
  asio::any_io_executor executor;
  std::weak_ptr<ContextState> context;
  std::string target_id;
  std::string session_id;
  Millis default_timeout{30000};
  bool internal = false;
  bool closed = false;
  std::string close_reason;
  Signal signal;  // wakes the waits of this page

  Document document;
  Navigations nav;
  Idle idle;
  Requests requests;
  HelperWorld world;
  Hooks hooks;
};

// A failure of the browser while the page is closed becomes "page has been closed".
std::string describe_closed(const PageState& page);

}  // namespace brimlet::automation::detail
