// The public Page and ElementHandle calls: each runs one operation on the page's state
// with its time limit (see page_state.hpp for where the work is done).

#include <boost/asio.hpp>

#include "automation/browser.hpp"
#include "automation/page_state.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::automation {

using detail::Clock;
using detail::DeadlineExpired;
using detail::ids;
using detail::list_of;
using detail::no_args;
using detail::Op;
using detail::PageState;

// The match is exact and case-sensitive, so "Load" and an empty name both end in the ValueError.
LoadState load_state_from(std::string_view name) {
  if (name == "domcontentloaded") return LoadState::domcontentloaded;
  if (name == "load") return LoadState::load;
  if (name == "networkidle") return LoadState::networkidle;
  throw ValueError("load state must be \"domcontentloaded\", \"load\" or \"networkidle\", got \"" +
                   std::string(name) + "\"");
}

// Both sides are lowered before comparing, so "Content-Type" finds "content-type". A matching
// header whose value is not a string is passed over, and the search goes on.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = base::ascii_lower(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::ascii_lower(it.key()) == wanted && it.value().is_string()) {
      return it.value().get<std::string>();
    }
  }
  return std::nullopt;
}

// ---- Page

namespace {

// Presence decides, not the value: an explicit zero is kept and gives an operation whose deadline
// is already reached, while nullopt takes the page's default.
Millis limit_of(const PageState& page, std::optional<Millis> timeout) {
  return timeout ? *timeout : page.default_timeout;
}

// Runs one page operation: a passed deadline becomes a TimeoutError naming it.
template <class T, class Body>
Task<T> run_op(std::shared_ptr<PageState> page, Op op, Body body) {
  // The coroutine frame owns page, op and body, so the references handed to the body stay valid
  // while it is suspended. The closed check comes first so that the body is not started on a
  // closed page.
  if (page->closed) page->throw_closed(op);
  try {
    // The body has to be awaited inside the try; if its task were handed back unawaited,
    // DeadlineExpired would pass by the catch below.
    co_return co_await body(*page, op);
  } catch (const DeadlineExpired&) {
    // The body worked on this same op, so whatever it last wrote to op.waiting appears in the
    // text. Other exceptions leave run_op unchanged.
    throw op.timeout();
  }
}

// Describes how to find the element instead of finding it: the selector is resolved anew whenever
// the function is called. The page is held by reference, so the caller must keep it alive as long
// as the target; the selector is copied. The flag is false here and true in handle_target, where
// the id is fixed.
PageState::Target selector_target(PageState& page, const std::string& selector) {
  return {[&page, selector](Op& op) { return page.resolve(selector, false, op); }, false};
}

PageState::Target text_target(PageState& page, const std::string& text) {
  return {[&page, text](Op& op) { return page.resolve_text(text, op); }, false};
}

}  // namespace

Page::Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}

// A destructor cannot await, so the command is only posted; Page::close is the way to wait for the
// result. After close() the closed flag is set and no second command goes out.
Page::~Page() {
  if (state_ && !state_->closed) {
    state_->conn->post("Target.closeTarget", Json{{"targetId", state_->target_id}});
  }
}

// Affects operations started afterwards. A running one keeps the deadline that its Op computed at
// the start.
void Page::set_default_timeout(Millis timeout) {
  state_->default_timeout = timeout;
}
Millis Page::default_timeout() const {
  return state_->default_timeout;
}
bool Page::is_closed() const {
  return state_->closed;
}
const std::string& Page::target_id() const {
  return state_->target_id;
}

Task<std::optional<int>> Page::navigate(std::string url, LoadState until,
                                        std::optional<Millis> timeout) {
  // This copy lives in the coroutine frame and keeps the state alive even if the Page is destroyed
  // while the call is suspended. The other coroutines of Page begin the same way. The lambda may
  // capture locals by reference because this frame waits until run_op has ended.
  auto page = state_;
  co_return co_await run_op<std::optional<int>>(
      page, Op("page.navigate", url, limit_of(*page, timeout)),
      [&](PageState& p, Op& op) { return p.navigate(url, until, op); });
}

Task<void> Page::wait_for_load_state(LoadState state, std::optional<Millis> timeout) {
  auto page = state_;
  co_await run_op<void>(
      page, Op("page.wait_for_load_state", detail::state_name(state), limit_of(*page, timeout)),
      [&](PageState& p, Op& op) { return p.wait_state(state, op); });
}

Task<Json> Page::evaluate(std::string expression, std::string_view name,
                          std::optional<Millis> timeout) {
  auto page = state_;
  // The view may point at a buffer that the caller drops during the wait, so the name is copied
  // before the first suspension.
  std::string script(name);
  co_return co_await run_op<Json>(
      page, Op("page.evaluate", script, limit_of(*page, timeout)),
      [&](PageState& p, Op& op) { return p.evaluate_main(expression, script, op); });
}

Task<bool> Page::exists(std::string selector) {
  auto page = state_;
  co_return co_await run_op<bool>(page, Op("page.exists", selector, page->default_timeout),
                                  [&](PageState& p, Op& op) -> Task<bool> {
                                    Json r =
                                        co_await p.helper_call("exists", {}, list_of(selector), op);
                                    // An answer that is not a JSON boolean counts as false.
                                    co_return r.is_boolean() && r.get<bool>();
                                  });
}

Task<std::optional<ElementHandle>> Page::query_selector(std::string selector) {
  auto page = state_;
  co_return co_await run_op<std::optional<ElementHandle>>(
      page, Op("page.query_selector", selector, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::optional<ElementHandle>> {
        // Read before the lookup, so that a navigation during the wait cannot give an old element
        // a new number. If it is 4 here and 5 when the id arrives, the handle carries 4 and
        // handle_target refuses it.
        auto doc = p.document.number;
        std::string id = co_await p.helper_object("query", list_of(selector), op);
        // An empty id is how the helper reports that nothing matched.
        if (id.empty()) co_return std::nullopt;
        co_return ElementHandle(page, id, doc);
      });
}

Task<std::vector<ElementHandle>> Page::query_selector_all(std::string selector) {
  auto page = state_;
  co_return co_await run_op<std::vector<ElementHandle>>(
      page, Op("page.query_selector_all", selector, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::vector<ElementHandle>> {
        // Taken before both awaits, for the same reason as in query_selector; the handles in the
        // list share this one number.
        auto doc = p.document.number;
        std::string list = co_await p.helper_object("queryAll", list_of(selector), op);
        std::vector<ElementHandle> out;
        // The helper returns one object id for the whole list, which a second step turns into an
        // id for each item.
        for (auto& id : co_await p.array_items(list, op))
          out.push_back(ElementHandle(page, id, doc));
        co_return out;
      });
}

Task<ElementHandle> Page::wait_for_selector(std::string selector, bool visible,
                                            std::optional<Millis> timeout) {
  auto page = state_;
  co_return co_await run_op<ElementHandle>(
      page, Op("page.wait_for_selector", selector, limit_of(*page, timeout)),
      [&](PageState& p, Op& op) -> Task<ElementHandle> {
        // This wait may span a navigation, so the document number is read after it. A number taken
        // beforehand would make handle_target refuse an element found in the newer document.
        std::string id = co_await p.resolve(selector, visible, op);
        co_return ElementHandle(page, id, p.document.number);
      });
}

Task<std::vector<ElementHandle>> Page::find_by_text(std::string text) {
  auto page = state_;
  co_return co_await run_op<std::vector<ElementHandle>>(
      page, Op("page.find_by_text", text, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::vector<ElementHandle>> {
        // A navigation during either await leaves these handles with the earlier number, and they
        // are then refused as stale.
        auto doc = p.document.number;
        std::string list = co_await p.helper_object("byText", list_of(text), op);
        std::vector<ElementHandle> out;
        for (auto& id : co_await p.array_items(list, op))
          out.push_back(ElementHandle(page, id, doc));
        co_return out;
      });
}

Task<void> Page::click(std::string selector, ActionOptions options) {
  auto page = state_;
  // Building the target looks nothing up. The lookup runs when the action calls it inside run_op,
  // so its time counts against the deadline and its failures are reported under this operation.
  auto target = selector_target(*page, selector);
  co_await run_op<void>(page, Op("page.click", selector, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.click(target, op); });
}

Task<void> Page::click_text(std::string text, ActionOptions options) {
  auto page = state_;
  // Differs from click only in the target: the element is looked up by its text, and the text is
  // also the subject in a timeout message.
  auto target = text_target(*page, text);
  co_await run_op<void>(page, Op("page.click_text", text, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.click(target, op); });
}

Task<void> Page::fill(std::string selector, std::string value, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
  // The subject is the selector alone, so the value being filled in does not become part of it.
  co_await run_op<void>(
      page, Op("page.fill", selector, limit_of(*page, options.timeout)),
      [&](PageState& p, Op& op) { return p.fill(target, value, options.force, op); });
}

Task<void> Page::select_option(std::string selector, std::string value, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
  co_await run_op<void>(page, Op("page.select_option", selector, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.select_option(target, value, op); });
}

Task<void> Page::check(std::string selector, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
  co_await run_op<void>(page, Op("page.check", selector, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.check(target, op); });
}

Task<void> Page::press(std::string selector, std::string key, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
  co_await run_op<void>(page, Op("page.press", selector, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.press(target, key, op); });
}

Task<bool> Page::is_visible(std::string selector) {
  auto page = state_;
  co_return co_await run_op<bool>(page, Op("page.is_visible", selector, page->default_timeout),
                                  [&](PageState& p, Op& op) -> Task<bool> {
                                    Json r = co_await p.helper_call("visibleBySelector", {},
                                                                    list_of(selector), op);
                                    co_return r.is_boolean() && r.get<bool>();
                                  });
}

// Sends nothing to the browser: the answer is the address last recorded by the event handlers. It
// therefore has no time limit and also works on a closed page.
Task<std::string> Page::url() {
  auto page = state_;
  co_return page->document.url;
}

Task<std::string> Page::title() {
  auto page = state_;
  co_return co_await run_op<std::string>(
      page, Op("page.title", "", page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::string> {
        Json r = co_await p.helper_call("title", {}, no_args(), op);
        // A missing or non-string answer becomes an empty title, not an error.
        co_return r.is_string() ? r.get<std::string>() : std::string();
      });
}

Task<std::string> Page::screenshot() {
  auto page = state_;
  co_return co_await run_op<std::string>(
      page, Op("page.screenshot", "", page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::string> {
        Json params = Json::object();
        params["format"] = "png";
        // The command goes straight to the connection, so the session id and the operation's
        // deadline have to be passed along by hand.
        Json r = co_await p.conn->call("Page.captureScreenshot", std::move(params), p.session_id,
                                       op.deadline);
        // On a reply that is not an object find() gives end(), so such a reply ends in the
        // BrowserError too.
        const auto data = r.find("data");
        if (data == r.end() || !data->is_string()) {
          throw BrowserError("page.screenshot: the browser sent no picture");
        }
        // The protocol sends the picture as base64 text. The returned string holds raw PNG bytes
        // and may contain zero bytes, so use its size and not a C string.
        co_return base::base64_decode(data->get<std::string>());
      });
}

Task<std::string> Page::content() {
  auto page = state_;
  co_return co_await run_op<std::string>(
      page, Op("page.content", "", page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::string> {
        Json r = co_await p.helper_call("content", {}, no_args(), op);
        co_return r.is_string() ? r.get<std::string>() : std::string();
      });
}

Task<void> Page::add_init_script(std::string source) {
  auto page = state_;
  co_await run_op<void>(page, Op("page.add_init_script", "", page->default_timeout),
                        [&](PageState& p, Op& op) { return p.add_init_script(source, op); });
}

Task<void> Page::expose_function(std::string name, ExposedFunction function) {
  auto page = state_;
  // Stored before the browser learns of the name, so that a call arriving right after finds its
  // function. A second call with the same name replaces the first function; the shared pointer
  // lets answer_binding finish one that is running. The entry stays even if the command below
  // fails.
  page->hooks.functions[name] = std::make_shared<ExposedFunction>(std::move(function));
  co_await run_op<void>(page, Op("page.expose_function", name, page->default_timeout),
                        [&](PageState& p, Op& op) { return p.expose(name, op); });
}

// Registration is local and needs no browser call. Events that came before it are not replayed.
void Page::on_request(std::function<void(const Request&)> listener) {
  state_->hooks.on_request.push_back(std::move(listener));
}

void Page::on_response(std::function<void(const Response&)> listener) {
  state_->hooks.on_response.push_back(std::move(listener));
}

// mark_closed runs these the first time it is called, so a listener added to an already closed
// page is not called by it.
void Page::on_close(std::function<void()> listener) {
  state_->hooks.on_close.push_back(std::move(listener));
}

Task<std::string> Page::response_body(const Response& response, std::optional<Millis> timeout) {
  auto page = state_;
  // Copied out so that the lambda does not depend on the caller's response object during the wait.
  std::string id = response.request.id;
  bool redirect = response.is_redirect;
  co_return co_await run_op<std::string>(
      page, Op("page.response_body", response.url, limit_of(*page, timeout)),
      [&](PageState& p, Op& op) -> Task<std::string> {
        // The hops of a redirect share one request id, so asking by id could return the body of a
        // later response.
        if (redirect) throw BrowserError(op.name + ": a redirect response has no body");
        co_return co_await p.response_body(id, op);
      });
}

Task<void> Page::close() {
  auto page = state_;
  // Makes a repeated close harmless: it returns without a command.
  if (page->closed) co_return;
  // The limit is a fixed 10 seconds, whatever the page's default timeout is.
  Op op("page.close", "", Millis(10000));
  page->conn->post("Target.closeTarget", Json{{"targetId", page->target_id}});
  try {
    // The detach event sets closed and wakes this wait. A lost connection ends it as well, since
    // that event could then no longer arrive.
    co_await page->signal.wait([&] { return page->closed || page->conn->closed(); }, op.deadline);
  } catch (const DeadlineExpired&) {
  }
  // Reached after the detach event, a lost connection or the timeout, so the page counts as closed
  // in all three cases. After the event this call does nothing, because the first reason is kept.
  page->mark_closed("page has been closed");
}

// ---- ElementHandle

ElementHandle::ElementHandle(std::shared_ptr<PageState> page, std::string object_id,
                             std::uint64_t document)
    : page_(std::move(page)), object_id_(std::move(object_id)), document_(document) {}

namespace {

// Yields a known id instead of searching. The document check runs at each call of the function, so
// a navigation between two attempts of an action is noticed as well.
PageState::Target handle_target(PageState& page, const std::string& id, std::uint64_t document) {
  return {[&page, id, document](Op& op) -> Task<std::string> {
            if (page.document.number != document) {
              throw BrowserError(op.name + ": the element belongs to a previous document");
            }
            co_return id;
          },
          true};
}

}  // namespace

// The handle has its own share of the page state and does not need the Page object. A stale handle
// is reported from inside run_op, with "element.click" in the text.
Task<void> ElementHandle::click(ActionOptions options) {
  auto page = page_;
  auto target = handle_target(*page, object_id_, document_);
  co_await run_op<void>(page, Op("element.click", "", limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.click(target, op); });
}

Task<void> ElementHandle::fill(std::string value, ActionOptions options) {
  auto page = page_;
  auto target = handle_target(*page, object_id_, document_);
  co_await run_op<void>(
      page, Op("element.fill", "", limit_of(*page, options.timeout)),
      [&](PageState& p, Op& op) { return p.fill(target, value, options.force, op); });
}

Task<void> ElementHandle::select_option(std::string value, ActionOptions options) {
  auto page = page_;
  auto target = handle_target(*page, object_id_, document_);
  co_await run_op<void>(page, Op("element.select_option", "", limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.select_option(target, value, op); });
}

Task<void> ElementHandle::check(ActionOptions options) {
  auto page = page_;
  auto target = handle_target(*page, object_id_, document_);
  co_await run_op<void>(page, Op("element.check", "", limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.check(target, op); });
}

Task<void> ElementHandle::press(std::string key, ActionOptions options) {
  auto page = page_;
  auto target = handle_target(*page, object_id_, document_);
  // A handle has no selector to name, so the key serves as the subject. The other handle actions
  // pass an empty one, and the timeout text then has brackets only if a waiting reason is set.
  co_await run_op<void>(page, Op("element.press", key, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.press(target, key, op); });
}

Task<bool> ElementHandle::is_visible() {
  auto page = page_;
  // The members are copied because the handle itself may be destroyed while this call is
  // suspended.
  std::string id = object_id_;
  auto document = document_;
  co_return co_await run_op<bool>(page, Op("element.is_visible", "", page->default_timeout),
                                  [&](PageState& p, Op& op) -> Task<bool> {
                                    // An element of an earlier document is simply not visible;
                                    // unlike the actions and evaluate, this does not throw.
                                    if (p.document.number != document) co_return false;
                                    Json r =
                                        co_await p.helper_call("visible", ids(id), no_args(), op);
                                    co_return r.is_boolean() && r.get<bool>();
                                  });
}

Task<Json> ElementHandle::evaluate(std::string function, std::string_view name) {
  auto page = page_;
  std::string id = object_id_;
  std::string script(name);
  auto document = document_;
  co_return co_await run_op<Json>(
      page, Op("element.evaluate", script, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<Json> {
        if (p.document.number != document) {
          throw BrowserError(op.name + ": the element belongs to a previous document");
        }
        // The element is passed twice, as "this" through objectId and as the first argument, so
        // both "function() { return this.value }" and "e => e.value" work. The result comes back
        // as JSON, after a returned promise has settled.
        Json params{{"functionDeclaration", function},
                    {"objectId", id},
                    {"arguments", Json::array({Json{{"objectId", id}}})},
                    {"returnByValue", true},
                    {"awaitPromise", true}};
        Json r = co_await p.call("Runtime.callFunctionOn", std::move(params), op);
        // An exception in the page arrives inside a successful reply, so it must be checked before
        // the result is read. The text begins with the script's name.
        if (r.contains("exceptionDetails")) {
          throw EvaluationError(script + ": " + detail::exception_text(r["exceptionDetails"]));
        }
        co_return detail::value_of(r.value("result", Json::object()));
      });
}

}  // namespace brimlet::automation
