#pragma once
// Drives Chromium-family browsers over the DevTools protocol: launch (headless or with a
// window), contexts with their own cookies and storage, pages with navigation, script
// evaluation, selectors, input, network events and exposed functions.
//
// A Browser and everything opened from it live on the executor of the coroutine that
// launched it, on one thread; several browsers may run side by side. Every page operation
// has a time limit (the page's default unless given) and fails with brimlet::TimeoutError
// naming the operation and the limit; a page or browser that closes makes operations in
// flight fail at once with BrowserError.
//
//   auto browser = co_await Browser::launch();
//   auto context = co_await browser->new_context({.viewport = Viewport{}});
//   auto page = co_await context->new_page();
//   std::optional<int> status = co_await page->navigate(url, LoadState::domcontentloaded);
//   Json rows = co_await page->evaluate(script, "extract.js");
//   co_await browser->close();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/errors.hpp"
#include "automation/guard_proxy.hpp"
#include "automation/locate.hpp"
#include "base/json.hpp"

namespace brimlet::automation {

using Millis = std::chrono::milliseconds;
template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
class BrowserState;
class ContextState;
class PageState;
}  // namespace detail

class Context;
class Page;

// Each browser lives in a folder of its own in TMPDIR (or /tmp) named this and six random
// characters: its profile, its temporary files and its error output, removed when it closes.
inline constexpr std::string_view BROWSER_FOLDER_PREFIX = "brimlet-browser-";

// Removes the browser folders of this user that no living process holds any more: what a
// program killed outright left behind. Returns how many; never throws.
int remove_abandoned_browser_folders() noexcept;

struct LaunchOptions {
  bool headless = true;
  // "chromium" (the full build), "chrome" or "msedge"; none: the default build (the
  // headless shell when headless).
  std::optional<std::string> channel;
  // An executable to use instead of searching; channel and locator are then ignored.
  std::optional<std::string> executable;
  std::vector<std::string> args;  // extra command-line flags
  // The browser sees only the agent's search path, home, locale, time zone, display, XDG
  // and fontconfig variables (TMPDIR, and HOME when it runs as another user, name folders
  // of its own), plus these (replacing one of the same name), e.g. DISPLAY.
  std::vector<std::pair<std::string, std::string>> env;
  Millis timeout{30000};  // per executable tried, until it answers
  // Where to look for executables; the process environment when absent.
  std::optional<BrowserLocator> locator;
  // When set, every connection the browser makes goes through a GuardProxy that asks this
  // gate about each address first (QUIC off, WebRTC kept to proxied UDP, loopback not
  // exempt). A navigation the gate refuses fails with the gate's own exception; a refused
  // subrequest fails only inside the page.
  AddressGate gate;
};

struct Viewport {
  int width = 1366;
  int height = 900;
};

struct ContextOptions {
  std::optional<std::string> user_agent;
  std::optional<Viewport> viewport;  // none: pages take the window's size
  // A session document to start from: {"cookies": [...], "origins": [{"origin",
  // "localStorage": [{"name", "value"}]}]}. Members of the wrong type fail with ValueError.
  std::optional<Json> storage_state;
};

// A function offered to page scripts; receives the call's arguments as a JSON list and
// answers with a JSON value (the page's promise resolves with it; a thrown exception
// rejects it with the exception's text).
using ExposedFunction = std::function<Json(const Json& args)>;

class Browser {
 public:
  // Starts a browser and connects to it. Without an explicit executable, tries the
  // locator's candidates in order; fails with BrowserError listing every executable
  // tried and why it failed (or where it looked when none was found). The browser keeps
  // its sandbox: an agent running as root starts it as the unprivileged user
  // brimlet-browser (and refuses when that user does not exist).
  static Task<std::unique_ptr<Browser>> launch(LaunchOptions options = {});

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Without close(): kills the browser's processes, reaps them and deletes the profile.
  ~Browser();

  Task<std::unique_ptr<Context>> new_context(ContextOptions options = {});
  // Ends the browser and its helper processes, reaps them and deletes the profile (which
  // is temporary, so nothing is lost by not shutting down in order). Idempotent; pages
  // and contexts of this browser are closed with it.
  Task<void> close();

  // The product name and version, e.g. "HeadlessChrome/156.0.8078.149".
  const std::string& version() const;
  // What the launch's gate refused so far, oldest first; empty without a gate.
  std::vector<GuardProxy::Refusal> guard_refusals() const;
  const std::string& executable() const;
  int pid() const;
  const std::string& profile_dir() const;
  bool is_connected() const;
  // A raw browser-level DevTools command, for what the classes here do not offer.
  Task<Json> send(std::string method, Json params = Json::object());

 private:
  explicit Browser(std::shared_ptr<detail::BrowserState> state);
  std::shared_ptr<detail::BrowserState> state_;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Without close(): disposes of the browser context without waiting.
  ~Context();

  Task<std::unique_ptr<Page>> new_page();
  // Runs `source` in every document of every page of this context, before the
  // document's own scripts (also in pages that already exist, from their next document).
  Task<void> add_init_script(std::string source);
  // Offers `name` to the scripts of every page of this context (see Page::expose_function).
  Task<void> expose_function(std::string name, ExposedFunction function);
  // The session document: cookies of the context and the localStorage of every origin
  // its pages have shown (and of the origins it was started with).
  Task<Json> storage_state();
  Task<void> close();

 private:
  friend class Browser;
  explicit Context(std::shared_ptr<detail::ContextState> state);
  std::shared_ptr<detail::ContextState> state_;
};

enum class LoadState { domcontentloaded, load, networkidle };

// "domcontentloaded", "load", "networkidle"; other texts fail with ValueError.
LoadState load_state_from(std::string_view name);

struct Request {
  std::string id;  // the browser's request id (redirect hops share it)
  std::string url;
  std::string method;
  std::string resource_type;  // lower case: "document", "xhr", "fetch", "script", ...
  Json headers = Json::object();
  std::optional<std::string> post_data;
  bool is_navigation = false;  // the main document's own request
};

struct Response {
  Request request;
  std::string url;
  int status = 0;
  std::string status_text;
  Json headers = Json::object();  // names as the server wrote them
  std::string mime_type;
  bool is_redirect = false;  // a 3xx hop; it has no body

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct ActionOptions {
  std::optional<Millis> timeout;  // the page's default when absent
  // fill: also an input or textarea that is not visible, whose value is then set
  // directly (with input and change events), since it can take neither focus nor keys.
  bool force = false;
};

class ElementHandle;

class Page {
 public:
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  // Without close(): closes the tab without waiting.
  ~Page();

  void set_default_timeout(Millis timeout);
  Millis default_timeout() const;

  // Loads `url` and waits for `until`; answers the main response's HTTP status (nullopt
  // when there was none, e.g. a same-document navigation). A failed load fails with
  // NavigationError (net::ERR_...).
  Task<std::optional<int>> navigate(std::string url, LoadState until = LoadState::load,
                                    std::optional<Millis> timeout = {});
  // At once when the current document has reached `state`; while a navigation is under
  // way (a script set location.href, say), the new document's. "networkidle": no request
  // of the page in flight for 500 ms, after the load event.
  Task<void> wait_for_load_state(LoadState state, std::optional<Millis> timeout = {});

  // Evaluates a script expression in the page and answers its value as JSON (promises are
  // awaited; undefined and values JSON cannot hold give null). A thrown exception fails
  // with EvaluationError naming `name`.
  Task<Json> evaluate(std::string expression, std::string_view name = "script",
                      std::optional<Millis> timeout = {});

  // Selectors are CSS plus :has-text("text"): the element's text contains it, case- and
  // whitespace-insensitively (ancestors of a match match too).
  Task<bool> exists(std::string selector);
  Task<std::optional<ElementHandle>> query_selector(std::string selector);
  Task<std::vector<ElementHandle>> query_selector_all(std::string selector);
  // Waits until the selector matches (and, when `visible`, a visible element).
  Task<ElementHandle> wait_for_selector(std::string selector, bool visible = false,
                                        std::optional<Millis> timeout = {});
  // The smallest elements whose text contains `text` (case- and whitespace-insensitively),
  // in document order, without waiting.
  Task<std::vector<ElementHandle>> find_by_text(std::string text);

  // Waits for the first match to be visible, stable, enabled and not covered, then clicks
  // its centre. When the click starts a navigation, waits until it commits.
  Task<void> click(std::string selector, ActionOptions options = {});
  // Clicks the first element that find_by_text finds, waiting for one to appear.
  Task<void> click_text(std::string text, ActionOptions options = {});
  // Replaces the content of an input, textarea or contenteditable element.
  Task<void> fill(std::string selector, std::string value, ActionOptions options = {});
  // Chooses the option whose value or label is `value`.
  Task<void> select_option(std::string selector, std::string value, ActionOptions options = {});
  // Ticks a checkbox or radio button (nothing when already ticked).
  Task<void> check(std::string selector, ActionOptions options = {});
  // Focuses the element and presses a key: "Enter", "Tab", "Escape", "Backspace",
  // "Delete", arrows, "Home", "End", or a single character.
  Task<void> press(std::string selector, std::string key, ActionOptions options = {});
  // Whether the first match is visible now (false when nothing matches).
  Task<bool> is_visible(std::string selector);

  Task<std::string> url();
  Task<std::string> title();
  Task<std::string> content();  // the document's markup
  // A PNG picture of the page as it is drawn now, the viewport's size.
  Task<std::string> screenshot();

  // Runs `source` in every later document of this page, before the document's own
  // scripts (in frames too).
  Task<void> add_init_script(std::string source);
  // Offers `name(...args)` to the page's scripts, returning a promise of `function`'s
  // answer; in every later document and the current one.
  Task<void> expose_function(std::string name, ExposedFunction function);

  void on_request(std::function<void(const Request&)> listener);
  void on_response(std::function<void(const Response&)> listener);
  void on_close(std::function<void()> listener);
  // The body of a response (waits until it has been received); bytes as sent.
  Task<std::string> response_body(const Response& response, std::optional<Millis> timeout = {});

  bool is_closed() const;
  const std::string& target_id() const;
  Task<void> close();

 private:
  friend class Context;
  explicit Page(std::shared_ptr<detail::PageState> state);
  std::shared_ptr<detail::PageState> state_;
};

// An element of a page's current document; it goes stale when the page navigates
// (operations then fail with BrowserError).
class ElementHandle {
 public:
  Task<void> click(ActionOptions options = {});
  Task<void> fill(std::string value, ActionOptions options = {});
  Task<void> select_option(std::string value, ActionOptions options = {});
  Task<void> check(ActionOptions options = {});
  Task<void> press(std::string key, ActionOptions options = {});
  Task<bool> is_visible();
  // Evaluates `function` (a JavaScript function text) with the element as its argument.
  Task<Json> evaluate(std::string function, std::string_view name = "script");

 private:
  friend class Page;
  friend class detail::PageState;
  ElementHandle(std::shared_ptr<detail::PageState> page, std::string object_id,
                std::uint64_t document);
  std::shared_ptr<detail::PageState> page_;
  std::string object_id_;
  std::uint64_t document_ = 0;
};

}  // namespace brimlet::automation
