#pragma once
// The shared state behind Browser, Context, Page and ElementHandle. Private to the
// library: the public objects hold these by shared pointer, so coroutines in flight and
// element handles keep what they use alive while the owner decides when to close.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "automation/browser.hpp"
#include "automation/connection.hpp"
#include "automation/process.hpp"
#include "automation/storage.hpp"

namespace brimlet::automation::detail {

// Building blocks for command arguments. GCC 12 miscompiles brace-initializer lists
// inside co_await expressions ("array used as initializer"), so coroutines build their
// lists through these functions or in statements of their own.
inline Json list_of(Json value) {
  Json out = Json::array();
  out.push_back(std::move(value));
  return out;
}
inline std::vector<std::string> ids(std::string id) {
  std::vector<std::string> out;
  out.push_back(std::move(id));
  return out;
}
inline Json no_args() {
  return Json::array();
}
inline Json no_params() {
  return Json::object();
}

// One public operation: its name and subject for error texts, its limit and deadline,
// and what it is waiting for at the moment.
struct Op {
  Op(std::string name, std::string subject, Millis limit);
  std::string name;
  std::string subject;
  Millis limit;
  Clock::time_point deadline;
  std::string waiting;  // the last reason for retrying, for the timeout text

  TimeoutError timeout() const;
};

class BrowserState : public std::enable_shared_from_this<BrowserState> {
 public:
  explicit BrowserState(asio::any_io_executor executor);
  ~BrowserState();  // kills, reaps and removes the profile if close() did not run

  asio::awaitable<void> close();
  // Waits until the process has ended (false when the deadline passes first).
  asio::awaitable<bool> wait_exit(Clock::time_point deadline);
  void watch_exit();
  void teardown_now() noexcept;

  asio::any_io_executor executor;
  std::shared_ptr<Connection> conn;
  ChildProcess process;
  std::optional<asio::posix::stream_descriptor> exit_watch;
  Signal exited;
  std::string root_dir;  // holds profile/ and stderr.log
  std::string profile_dir;
  std::string stderr_path;
  std::string executable;
  std::string version;
  BrowserKind kind = BrowserKind::chromium;
  bool headless = true;
  bool closed = false;
  bool torn_down = false;
};

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(std::shared_ptr<Connection> conn, asio::any_io_executor executor);
  ~ContextState();

  // Opens a tab in this context. Internal tabs carry no init scripts or functions and
  // answer every request with an empty page (for reading and writing localStorage).
  asio::awaitable<std::shared_ptr<PageState>> open_page(bool internal, Op& op);
  asio::awaitable<void> import_storage(const StorageImport& storage, Op& op);
  asio::awaitable<Json> export_storage(Op& op);
  void note_origin(const std::string& origin);
  void forget_closed_pages();

  std::shared_ptr<Connection> conn;
  asio::any_io_executor executor;
  std::string id;
  ContextOptions options;
  bool headless = true;
  bool closed = false;
  std::vector<std::string> init_scripts;
  std::vector<std::pair<std::string, std::shared_ptr<ExposedFunction>>> functions;
  std::vector<std::weak_ptr<PageState>> pages;
  std::vector<std::string> origins;  // http(s) origins its pages have shown, first seen first
};

class PageState : public std::enable_shared_from_this<PageState> {
 public:
  PageState(std::shared_ptr<Connection> conn, asio::any_io_executor executor);

  // Attaches to the target and prepares the session (domains, emulation, scripts).
  asio::awaitable<void> attach(Op& op);
  void on_event(std::string_view method, Json& params);
  void mark_closed(const std::string& why);
  [[noreturn]] void throw_closed(const Op& op) const;

  // Navigation and load states.
  asio::awaitable<std::optional<int>> navigate(const std::string& url, LoadState until, Op& op);
  asio::awaitable<void> wait_state(LoadState state, Op& op);
  // After an input action: when it started a navigation, wait until that commits.
  asio::awaitable<void> settle_navigation(std::uint64_t requested_before, Op& op);

  // Script calls.
  asio::awaitable<Json> call(const std::string& method, Json params, Op& op);
  asio::awaitable<Json> evaluate_main(const std::string& expression, std::string_view name, Op& op);
  // The helper object of the current document's utility world (created on first use).
  asio::awaitable<std::pair<int, std::string>> helper(Op& op);
  // helper.<function>(args...) by value; `objects` are remote object ids passed first.
  asio::awaitable<Json> helper_call(const std::string& function,
                                    const std::vector<std::string>& objects, Json args, Op& op);
  // helper.<function>(args...) as a remote object id (empty for null/undefined).
  asio::awaitable<std::string> helper_object(const std::string& function, Json args, Op& op);
  asio::awaitable<std::vector<std::string>> array_items(const std::string& array_id, Op& op);

  // Element lookups; each answers object ids in the utility world.
  asio::awaitable<std::string> resolve(const std::string& selector, bool visible, Op& op);
  asio::awaitable<std::string> resolve_text(const std::string& text, Op& op);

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

  // Scripts and functions.
  asio::awaitable<void> add_init_script(const std::string& source, Op& op);
  asio::awaitable<void> expose(const std::string& name, Op& op);
  void answer_binding(Json& params);

  // Network.
  void request_started(Json& params);
  void request_ended(const std::string& id, const std::string& error);
  void emit_request(const Request& request);
  void emit_response(const Response& response);
  void new_document(const std::string& loader);
  void arm_idle();
  void check_idle();

  std::shared_ptr<Connection> conn;
  asio::any_io_executor executor;
  std::weak_ptr<ContextState> context;
  std::string target_id;
  std::string session_id;
  Millis default_timeout{30000};
  bool internal = false;
  bool closed = false;
  std::string close_reason;
  Signal signal;
  std::unordered_map<std::string, std::shared_ptr<ExposedFunction>> functions;
  std::vector<std::function<void(const Request&)>> request_listeners;
  std::vector<std::function<void(const Response&)>> response_listeners;
  std::vector<std::function<void()>> close_listeners;

  // The current document of the main frame.
  std::uint64_t document = 0;  // bumps with every new document
  std::string loader_id;
  std::string url = "about:blank";
  bool dom_loaded = false;
  bool loaded = false;
  bool network_idle = false;
  bool quiet = false;                                     // no request in flight for the idle time
  std::unordered_map<std::string, std::string> inflight;  // request id -> loader id
  asio::steady_timer idle_timer;
  std::uint64_t idle_generation = 0;

  // Navigations.
  std::uint64_t navigations_requested = 0;
  bool navigation_pending = false;
  std::unordered_set<std::string> committed_loaders;
  std::unordered_map<std::string, std::string> failed_loaders;  // loader id -> net::ERR_...
  std::unordered_map<std::string, int> document_status;         // loader id -> HTTP status

  // Utility world of the current document.
  int utility_context = 0;
  std::string helper_id;
  std::uint64_t helper_document = 0;

  // Requests: in flight, and the outcome of finished ones ("" = received in full).
  std::unordered_map<std::string, Request> requests;
  std::unordered_map<std::string, std::string> finished;
};

// A failure of the browser while the page is closed becomes "page has been closed".
std::string describe_closed(const PageState& page);

}  // namespace brimlet::automation::detail
