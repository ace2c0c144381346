// The injected helper: an object made once per document in an isolated world, out of
// reach of the page's own scripts, that answers element lookups and checks.

#include <algorithm>
#include <boost/asio.hpp>

#include "automation/injected.hpp"
#include "automation/page_state.hpp"

namespace brimlet::automation::detail {

namespace {

// Pauses between attempts of an action whose element is not ready.
constexpr int BACKOFF_MS[] = {0, 20, 50, 100, 100, 250};

// Each entry is one CallArgument for Runtime.callFunctionOn. Order matters, since the helper's
// functions take their parameters by position: ids {"7"} with args ["a", true] give [{objectId:
// "7"}, {value: "a"}, {value: true}].
Json helper_arguments(const std::vector<std::string>& objects, const Json& args) {
  Json out = Json::array();
  for (const auto& id : objects)
    out.push_back(Json{{"objectId", id}});
  for (const auto& a : args)
    out.push_back(Json{{"value", a}});
  return out;
}

// The call runs with the helper object as `this`, so the wrapper only forwards its arguments. The
// name is pasted in as script source and must be a plain identifier; caller data goes through the
// arguments instead.
std::string helper_declaration(const std::string& function) {
  return "function(...a) { return this." + function + "(...a); }";
}

}  // namespace

// Answers from the cached world while its document number is still current. Otherwise it makes a
// new isolated world, evaluates the helper source there and lets the next pass of the loop return
// the stored ids.
asio::awaitable<std::pair<int, std::string>> PageState::helper(Op& op) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (world.ready(document.number)) co_return std::make_pair(world.context_id, world.helper_id);
    // Taken before the first await, because events may bump the number during either call.
    auto doc = document.number;
    Json world_params{
        {"frameId", target_id}, {"worldName", UTILITY_WORLD}, {"grantUniveralAccess", false}};
    Json made_world = co_await call("Page.createIsolatedWorld", std::move(world_params), op);
    int context_id = made_world.value("executionContextId", 0);
    Json made;
    bool lost = false;
    Json make{{"expression", helper_source()}, {"contextId", context_id}};
    try {
      made = co_await call("Runtime.evaluate", std::move(make), op);
    } catch (const BrowserError&) {
      if (closed) throw;
      lost = true;  // the document changed under us; try in the new one
    }
    // Checked before the exception details: an answer from a replaced document says nothing about
    // the current one, so it leads to another attempt and not to an error.
    if (lost || doc != document.number) continue;
    if (made.contains("exceptionDetails")) {
      throw BrowserError(op.name +
                         ": page helper failed: " + exception_text(made["exceptionDetails"]));
    }
    world.context_id = context_id;
    world.helper_id = text_of(made.value("result", Json::object()), "objectId");
    world.document = doc;
  }
  throw BrowserError(op.name + ": the page kept replacing its document");
}

asio::awaitable<Json> PageState::helper_call(const std::string& function,
                                             const std::vector<std::string>& objects, Json args,
                                             Op& op) {
  // Keeps the page alive while the coroutine is suspended, even if the last outside owner lets go.
  auto self = shared_from_this();
  auto [context_id, helper_object_id] = co_await helper(op);
  Json params{{"functionDeclaration", helper_declaration(function)},
              {"objectId", helper_object_id},
              {"arguments", helper_arguments(objects, args)},
              {"returnByValue", true},
              {"awaitPromise", true}};
  Json r = co_await call("Runtime.callFunctionOn", std::move(params), op);
  if (r.contains("exceptionDetails")) {
    throw BrowserError(op.name + ": " + exception_text(r["exceptionDetails"]));
  }
  co_return value_of(r.value("result", Json::object()));
}

// With returnByValue off the result stays in the page and only its id comes back, which is how
// elements and arrays of elements are passed on to later calls.
asio::awaitable<std::string> PageState::helper_object(const std::string& function, Json args,
                                                      Op& op) {
  auto self = shared_from_this();
  auto [context_id, helper_object_id] = co_await helper(op);
  Json params{{"functionDeclaration", helper_declaration(function)},
              {"objectId", helper_object_id},
              {"arguments", helper_arguments({}, args)},
              {"returnByValue", false},
              {"awaitPromise", true}};
  Json r = co_await call("Runtime.callFunctionOn", std::move(params), op);
  if (r.contains("exceptionDetails")) {
    throw BrowserError(op.name + ": " + exception_text(r["exceptionDetails"]));
  }
  co_return text_of(r.value("result", Json::object()), "objectId");
}

// Reads the elements of a remote array through its own properties. An empty id gives an empty list
// without a call.
asio::awaitable<std::vector<std::string>> PageState::array_items(const std::string& array_id,
                                                                 Op& op) {
  std::vector<std::pair<long, std::string>> items;
  if (!array_id.empty()) {
    Json params{{"objectId", array_id}, {"ownProperties", true}};
    Json props = co_await call("Runtime.getProperties", std::move(params), op);
    for (const auto& p : props.value("result", Json::array())) {
      std::string name = text_of(p, "name");
      // Own properties include "length" as well; only names made of digits are indexes.
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string id = text_of(p.value("value", Json::object()), "objectId");
      if (!id.empty()) items.emplace_back(std::stol(name), id);
    }
  }
  // Sorts by the numeric index, so item 10 comes after item 2, which sorting the names as text
  // would reverse.
  std::sort(items.begin(), items.end());
  std::vector<std::string> out;
  for (auto& [i, id] : items)
    out.push_back(std::move(id));
  co_return out;
}

// The attempt number picks the delay and stays at the last one: attempt 1 waits 20 ms, attempt 5
// and later ones 250 ms.
asio::awaitable<void> PageState::pause(int& attempt, Op& op) {
  int ms = BACKOFF_MS[std::min<int>(attempt, std::size(BACKOFF_MS) - 1)];
  ++attempt;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  // A delay that would reach the deadline is cut to it, and the operation then expires here
  // without another attempt.
  bool last = until >= op.deadline;
  if (last) until = op.deadline;
  try {
    // Running into the time limit is the normal end of a pause. The signal ends it early only when
    // the page closes.
    co_await signal.wait([&] { return closed; }, until);
  } catch (const DeadlineExpired&) {
  }
  // Closing is reported ahead of an expired deadline, as it is the more telling cause.
  if (closed) throw_closed(op);
  if (last) throw DeadlineExpired{};
}

// Queries afresh on each pass, so an element the page has swapped meanwhile is found in its new
// form. op.waiting keeps the latest reason for the wait.
asio::awaitable<std::string> PageState::resolve(const std::string& selector, bool visible, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    if (closed) throw_closed(op);
    std::string id = co_await helper_object("query", list_of(selector), op);
    if (!id.empty()) {
      if (!visible) co_return id;
      Json shown = co_await helper_call("visible", ids(id), no_args(), op);
      if (shown.is_boolean() && shown.get<bool>()) co_return id;
      op.waiting = "element is not visible";
    } else {
      op.waiting = "no element matches";
    }
    co_await pause(attempt, op);
  }
}

asio::awaitable<std::string> PageState::resolve_text(const std::string& text, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    if (closed) throw_closed(op);
    std::string list = co_await helper_object("byText", list_of(text), op);
    auto items = co_await array_items(list, op);
    // The items are in array order, so this is the first element the helper listed.
    if (!items.empty()) co_return items.front();
    op.waiting = "no element has that text";
    co_await pause(attempt, op);
  }
}

}  // namespace brimlet::automation::detail
