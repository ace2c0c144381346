#include <algorithm>
#include <boost/asio.hpp>
#include <cmath>

#include "automation/browser.hpp"
#include "automation/injected.hpp"
#include "automation/state.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::automation {

namespace detail {

using namespace std::chrono_literals;

namespace {

// No request in flight for this long counts as network idle.
constexpr auto IDLE_TIME = 500ms;
// Pauses between attempts of an action whose element is not ready.
constexpr int BACKOFF_MS[] = {0, 20, 50, 100, 100, 250};

const char* state_name(LoadState s) {
  switch (s) {
    case LoadState::domcontentloaded:
      return "domcontentloaded";
    case LoadState::load:
      return "load";
    case LoadState::networkidle:
      return "networkidle";
  }
  return "load";
}

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_same_document(const std::string& navigation_type) {
  return navigation_type == "sameDocument" || navigation_type == "historySameDocument";
}

// What a thrown script exception says: its description's first line, or the thrown value.
std::string exception_text(const Json& details) {
  const Json empty = Json::object();
  const Json& exc = details.contains("exception") ? details["exception"] : empty;
  std::string text = text_of(exc, "description");
  if (text.empty() && exc.contains("value")) {
    text = exc["value"].is_string() ? exc["value"].get<std::string>() : exc["value"].dump();
  }
  if (text.empty()) text = text_of(details, "text");
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "exception" : text;
}

// A RemoteObject by value: undefined and values JSON cannot hold become null.
Json value_of(const Json& remote) {
  if (auto v = remote.find("value"); v != remote.end()) return *v;
  std::string special = text_of(remote, "unserializableValue");
  if (special == "-0") return 0.0;
  if (!special.empty() && special.back() == 'n') {
    try {
      return std::stoll(special.substr(0, special.size() - 1));
    } catch (...) {
      return special.substr(0, special.size() - 1);
    }
  }
  return nullptr;
}

struct KeyDef {
  const char* key;
  const char* code;
  int vk;
  const char* text;
};

constexpr KeyDef KEYS[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Space", "Space", 32, " "},
};

}  // namespace

std::string describe_closed(const PageState& page) {
  return page.close_reason.empty() ? "page has been closed" : page.close_reason;
}

PageState::PageState(std::shared_ptr<Connection> c, asio::any_io_executor ex)
    : conn(std::move(c)), executor(ex), signal(ex), idle_timer(ex) {}

void PageState::throw_closed(const Op& op) const {
  throw BrowserError(op.name + ": " + describe_closed(*this));
}

asio::awaitable<void> PageState::attach(Op& op) {
  auto self = shared_from_this();
  Json attach_params{{"targetId", target_id}, {"flatten", true}};
  Json attached =
      co_await conn->call("Target.attachToTarget", std::move(attach_params), "", op.deadline);
  session_id = text_of(attached, "sessionId");
  std::weak_ptr<PageState> weak = weak_from_this();
  conn->set_handler(session_id, [weak](std::string_view method, Json& params) {
    if (auto page = weak.lock()) page->on_event(method, params);
  });
  conn->on_close([weak] {
    if (auto page = weak.lock()) page->mark_closed("browser has been closed");
  });

  // Everything is sent at once; the answers are awaited together.
  std::vector<std::shared_ptr<Connection::Pending>> calls;
  auto send = [&](std::string method, Json params) {
    calls.push_back(conn->start_call(std::move(method), std::move(params), session_id));
  };
  send("Page.enable", Json::object());
  send("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
  send("Runtime.enable", Json::object());
  if (internal) {
    send("Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
  } else {
    send("Network.enable", Json{{"maxPostDataSize", 1 << 20}});
    send("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}});
    if (auto ctx = context.lock()) {
      if (const auto& vp = ctx->options.viewport) {
        send("Emulation.setDeviceMetricsOverride", Json{{"width", vp->width},
                                                        {"height", vp->height},
                                                        {"deviceScaleFactor", 1},
                                                        {"mobile", false},
                                                        {"screenWidth", vp->width},
                                                        {"screenHeight", vp->height}});
      }
      if (const auto& ua = ctx->options.user_agent) {
        send("Emulation.setUserAgentOverride", Json{{"userAgent", *ua}});
      }
      for (const auto& [name, fn] : ctx->functions) {
        send("Runtime.addBinding", Json{{"name", std::string(BINDING_PREFIX) + name}});
        send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", binding_wrapper(name)}});
      }
      for (const auto& source : ctx->init_scripts) {
        send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", source}});
      }
    }
  }
  for (auto& c : calls)
    co_await conn->wait(c, op.deadline);
}

void PageState::mark_closed(const std::string& why) {
  if (closed) return;
  closed = true;
  close_reason = why;
  ++idle_generation;
  idle_timer.cancel();
  signal.notify();
  auto listeners = close_listeners;
  for (auto& listener : listeners) {
    try {
      listener();
    } catch (...) {
    }
  }
}

void PageState::new_document(const std::string& loader) {
  ++document;
  loader_id = loader;
  committed_loaders.insert(loader);
  dom_loaded = loaded = network_idle = quiet = false;
  navigation_pending = false;
  // Requests of the old document no longer count; the new one's own request may still
  // be finishing.
  std::erase_if(inflight, [&](const auto& entry) { return entry.second != loader; });
  helper_id.clear();
  utility_context = 0;
  ++idle_generation;
  idle_timer.cancel();
  if (inflight.empty()) arm_idle();
  signal.notify();
}

void PageState::arm_idle() {
  auto generation = ++idle_generation;
  quiet = false;
  idle_timer.expires_after(IDLE_TIME);
  idle_timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->idle_generation != generation) return;
    self->quiet = true;
    self->check_idle();
  });
}

void PageState::check_idle() {
  if (quiet && loaded && !network_idle) {
    network_idle = true;
    signal.notify();
  }
}

void PageState::on_event(std::string_view method, Json& params) {
  if (method == "Page.lifecycleEvent") {
    if (text_of(params, "frameId") != target_id) return;
    std::string name = text_of(params, "name");
    std::string loader = text_of(params, "loaderId");
    if (name == "init" || name == "commit") {
      if (loader != loader_id) new_document(loader);
      return;
    }
    if (loader != loader_id) return;
    if (name == "DOMContentLoaded") {
      dom_loaded = true;
    } else if (name == "load") {
      dom_loaded = loaded = true;
      check_idle();
    } else if (name == "networkIdle" && loaded) {
      network_idle = true;
    } else {
      return;
    }
    signal.notify();
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params["frame"];
    if (!frame.is_object() || frame.contains("parentId") || text_of(frame, "id") != target_id) {
      return;
    }
    std::string loader = text_of(frame, "loaderId");
    if (!loader.empty() && loader != loader_id) new_document(loader);
    url = text_of(frame, "url") + text_of(frame, "urlFragment");
    if (!internal) {
      if (auto ctx = context.lock()) ctx->note_origin(text_of(frame, "securityOrigin"));
    }
    navigation_pending = false;
    signal.notify();
  } else if (method == "Page.navigatedWithinDocument") {
    if (text_of(params, "frameId") != target_id) return;
    url = text_of(params, "url");
    navigation_pending = false;
    signal.notify();
  } else if (method == "Page.frameRequestedNavigation") {
    if (text_of(params, "frameId") != target_id) return;
    std::string disposition = text_of(params, "disposition");
    if (!disposition.empty() && disposition != "currentTab") return;
    ++navigations_requested;
    navigation_pending = true;
  } else if (method == "Page.frameStartedNavigating") {
    if (text_of(params, "frameId") != target_id) return;
    if (is_same_document(text_of(params, "navigationType"))) return;
    ++navigations_requested;
    navigation_pending = true;
  } else if (method == "Page.frameStoppedLoading") {
    if (text_of(params, "frameId") != target_id) return;
    navigation_pending = false;
    signal.notify();
  } else if (method == "Page.javascriptDialogOpening") {
    // Nobody is there to answer: dismiss, but let pages be left.
    bool leave = text_of(params, "type") == "beforeunload";
    conn->post("Page.handleJavaScriptDialog", Json{{"accept", leave}}, session_id);
  } else if (method == "Network.requestWillBeSent") {
    request_started(params);
  } else if (method == "Network.responseReceived") {
    std::string id = text_of(params, "requestId");
    const Json& r = params["response"];
    if (!r.is_object()) return;
    int status = r.value("status", 0);
    if (text_of(params, "type") == "Document" && id == text_of(params, "loaderId")) {
      document_status[id] = status;
    }
    Response response;
    if (auto it = requests.find(id); it != requests.end()) {
      response.request = it->second;
    } else {
      response.request.id = id;
      response.request.url = text_of(r, "url");
      response.request.resource_type = base::ascii_lower(text_of(params, "type"));
    }
    response.url = text_of(r, "url");
    response.status = status;
    response.status_text = text_of(r, "statusText");
    if (r.contains("headers") && r["headers"].is_object()) response.headers = r["headers"];
    response.mime_type = text_of(r, "mimeType");
    emit_response(response);
  } else if (method == "Network.loadingFinished") {
    request_ended(text_of(params, "requestId"), "");
  } else if (method == "Network.loadingFailed") {
    std::string id = text_of(params, "requestId");
    std::string error = text_of(params, "errorText");
    if (text_of(params, "type") == "Document") {
      failed_loaders[id] = error.empty() ? "net::ERR_FAILED" : error;
      navigation_pending = false;
    }
    request_ended(id, error.empty() ? "net::ERR_FAILED" : error);
  } else if (method == "Runtime.bindingCalled") {
    answer_binding(params);
  } else if (method == "Runtime.executionContextsCleared") {
    helper_id.clear();
    utility_context = 0;
  } else if (method == "Runtime.executionContextDestroyed") {
    if (params.value("executionContextId", -1) == utility_context) {
      helper_id.clear();
      utility_context = 0;
    }
  } else if (method == "Fetch.requestPaused") {
    if (internal) {
      conn->post("Fetch.fulfillRequest",
                 Json{{"requestId", text_of(params, "requestId")},
                      {"responseCode", 200},
                      {"responseHeaders",
                       Json::array({Json{{"name", "Content-Type"}, {"value", "text/html"}}})},
                      {"body", ""}},
                 session_id);
    }
  } else if (method == "Target.detachedFromTarget" || method == "Inspector.detached") {
    mark_closed("page has been closed");
  } else if (method == "Inspector.targetCrashed") {
    mark_closed("page crashed");
  }
}

void PageState::request_started(Json& params) {
  std::string id = text_of(params, "requestId");
  const Json& r = params["request"];
  if (id.empty() || !r.is_object()) return;
  if (params.contains("redirectResponse")) {
    // The previous hop of this request ended with a redirect.
    const Json& rr = params["redirectResponse"];
    Response hop;
    if (auto it = requests.find(id); it != requests.end()) hop.request = it->second;
    hop.url = text_of(rr, "url");
    hop.status = rr.value("status", 0);
    hop.status_text = text_of(rr, "statusText");
    if (rr.contains("headers") && rr["headers"].is_object()) hop.headers = rr["headers"];
    hop.mime_type = text_of(rr, "mimeType");
    hop.is_redirect = true;
    emit_response(hop);
  }
  std::string loader = text_of(params, "loaderId");
  Request request;
  request.id = id;
  request.url = text_of(r, "url") + text_of(r, "urlFragment");
  request.method = text_of(r, "method");
  request.resource_type = base::ascii_lower(text_of(params, "type"));
  if (request.resource_type.empty()) request.resource_type = "other";
  if (r.contains("headers") && r["headers"].is_object()) request.headers = r["headers"];
  if (r.contains("postData") && r["postData"].is_string()) {
    request.post_data = r["postData"].get<std::string>();
  } else if (r.contains("postDataEntries") && r["postDataEntries"].is_array()) {
    std::string body;
    for (const auto& entry : r["postDataEntries"]) {
      try {
        body += base::base64_decode(text_of(entry, "bytes"));
      } catch (const ValueError&) {
      }
    }
    request.post_data = std::move(body);
  }
  request.is_navigation = id == loader && request.resource_type == "document" &&
                          text_of(params, "frameId") == target_id;
  requests[id] = request;
  if (inflight.empty()) {
    ++idle_generation;
    idle_timer.cancel();
    quiet = false;
  }
  inflight[id] = loader;
  emit_request(request);
}

void PageState::request_ended(const std::string& id, const std::string& error) {
  if (id.empty()) return;
  finished[id] = error;
  requests.erase(id);
  if (inflight.erase(id) > 0 && inflight.empty() && !closed) arm_idle();
  signal.notify();
}

void PageState::emit_request(const Request& request) {
  auto listeners = request_listeners;
  for (auto& l : listeners) {
    try {
      l(request);
    } catch (...) {
    }
  }
}

void PageState::emit_response(const Response& response) {
  auto listeners = response_listeners;
  for (auto& l : listeners) {
    try {
      l(response);
    } catch (...) {
    }
  }
}

void PageState::answer_binding(Json& params) {
  std::string binding = text_of(params, "name");
  if (binding.rfind(BINDING_PREFIX, 0) != 0) return;
  std::string name = binding.substr(BINDING_PREFIX.size());
  std::shared_ptr<ExposedFunction> fn;
  if (auto it = functions.find(name); it != functions.end()) fn = it->second;
  if (!fn) {
    if (auto ctx = context.lock()) {
      for (const auto& [n, f] : ctx->functions) {
        if (n == name) fn = f;
      }
    }
  }
  Json payload = Json::parse(text_of(params, "payload"), nullptr, false);
  if (!payload.is_object() || !payload.contains("seq") || !payload["seq"].is_number_integer()) {
    return;
  }
  long long seq = payload["seq"].get<long long>();
  Json args =
      payload.contains("args") && payload["args"].is_array() ? payload["args"] : Json::array();
  std::string result = "undefined";
  std::optional<std::string> error;
  if (!fn) {
    error = "function " + name + " is gone";
  } else {
    try {
      result = (*fn)(args).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Error& e) {
      error = describe(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  Json call{{"expression", binding_answer(seq, result, error ? &*error : nullptr)}};
  if (params.contains("executionContextId")) call["contextId"] = params["executionContextId"];
  conn->post("Runtime.evaluate", std::move(call), session_id);
}

// ---- calls

asio::awaitable<Json> PageState::call(const std::string& method, Json params, Op& op) {
  if (closed) throw_closed(op);
  bool failed_closed = false;
  try {
    co_return co_await conn->call(method, std::move(params), session_id, op.deadline);
  } catch (const BrowserError&) {
    if (!closed) throw;
    failed_closed = true;
  }
  if (failed_closed) throw_closed(op);
  co_return Json();
}

asio::awaitable<Json> PageState::evaluate_main(const std::string& expression, std::string_view name,
                                               Op& op) {
  auto self = shared_from_this();
  Json r;
  std::string failure;
  Json params{{"expression", expression},
              {"returnByValue", true},
              {"awaitPromise", true},
              {"userGesture", true}};
  try {
    r = co_await call("Runtime.evaluate", std::move(params), op);
  } catch (const EvaluationError&) {
    throw;
  } catch (const BrowserError& e) {
    if (closed) throw;
    // e.g. the document went away during the evaluation
    std::string text = e.message();
    if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
    failure = text;
  }
  if (!failure.empty()) throw EvaluationError(std::string(name) + ": " + failure);
  if (r.contains("exceptionDetails")) {
    throw EvaluationError(std::string(name) + ": " + exception_text(r["exceptionDetails"]));
  }
  co_return value_of(r.value("result", Json::object()));
}

asio::awaitable<std::pair<int, std::string>> PageState::helper(Op& op) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!helper_id.empty() && helper_document == document)
      co_return std::make_pair(utility_context, helper_id);
    auto doc = document;
    Json world_params{
        {"frameId", target_id}, {"worldName", UTILITY_WORLD}, {"grantUniveralAccess", false}};
    Json world = co_await call("Page.createIsolatedWorld", std::move(world_params), op);
    int context_id = world.value("executionContextId", 0);
    Json made;
    bool lost = false;
    Json make{{"expression", helper_source()}, {"contextId", context_id}};
    try {
      made = co_await call("Runtime.evaluate", std::move(make), op);
    } catch (const BrowserError&) {
      if (closed) throw;
      lost = true;  // the document changed under us; try in the new one
    }
    if (lost || doc != document) continue;
    if (made.contains("exceptionDetails")) {
      throw BrowserError(op.name +
                         ": page helper failed: " + exception_text(made["exceptionDetails"]));
    }
    utility_context = context_id;
    helper_id = text_of(made.value("result", Json::object()), "objectId");
    helper_document = doc;
  }
  throw BrowserError(op.name + ": the page kept replacing its document");
}

namespace {

Json helper_arguments(const std::vector<std::string>& objects, const Json& args) {
  Json out = Json::array();
  for (const auto& id : objects)
    out.push_back(Json{{"objectId", id}});
  for (const auto& a : args)
    out.push_back(Json{{"value", a}});
  return out;
}

std::string helper_declaration(const std::string& function) {
  return "function(...a) { return this." + function + "(...a); }";
}

}  // namespace

asio::awaitable<Json> PageState::helper_call(const std::string& function,
                                             const std::vector<std::string>& objects, Json args,
                                             Op& op) {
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

asio::awaitable<std::vector<std::string>> PageState::array_items(const std::string& array_id,
                                                                 Op& op) {
  std::vector<std::pair<long, std::string>> items;
  if (!array_id.empty()) {
    Json params{{"objectId", array_id}, {"ownProperties", true}};
    Json props = co_await call("Runtime.getProperties", std::move(params), op);
    for (const auto& p : props.value("result", Json::array())) {
      std::string name = text_of(p, "name");
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string id = text_of(p.value("value", Json::object()), "objectId");
      if (!id.empty()) items.emplace_back(std::stol(name), id);
    }
  }
  std::sort(items.begin(), items.end());
  std::vector<std::string> out;
  for (auto& [i, id] : items)
    out.push_back(std::move(id));
  co_return out;
}

// ---- waiting

asio::awaitable<void> PageState::wait_state(LoadState state, Op& op) {
  auto self = shared_from_this();
  auto reached = [this, state] {
    switch (state) {
      case LoadState::domcontentloaded:
        return dom_loaded;
      case LoadState::load:
        return loaded;
      case LoadState::networkidle:
        return network_idle;
    }
    return false;
  };
  // A navigation under way (a script set location, a form was sent) is about to
  // replace this document: the state asked for is the new document's.
  if (navigation_pending) {
    op.waiting = "waiting for the pending navigation";
    co_await signal.wait([&] { return closed || !navigation_pending; }, op.deadline);
  }
  op.waiting = std::string("waiting for \"") + state_name(state) + "\"";
  co_await signal.wait([&] { return closed || reached(); }, op.deadline);
  if (closed) throw_closed(op);
  op.waiting.clear();
}

asio::awaitable<std::optional<int>> PageState::navigate(const std::string& target, LoadState until,
                                                        Op& op) {
  auto self = shared_from_this();
  Json params{{"url", target}, {"frameId", target_id}};
  Json r = co_await call("Page.navigate", std::move(params), op);
  std::string error = text_of(r, "errorText");
  if (!error.empty()) throw NavigationError(error, target);
  std::string loader = text_of(r, "loaderId");
  if (loader.empty()) {
    // Same document: nothing loads. The page reports its new address before it answers
    // this round trip.
    Json ask{{"expression", "location.href"}, {"returnByValue", true}};
    Json here = co_await call("Runtime.evaluate", std::move(ask), op);
    std::string href = text_of(here.value("result", Json::object()), "value");
    if (!href.empty()) url = href;
    co_return std::nullopt;
  }
  op.waiting = "waiting for the navigation to commit";
  co_await signal.wait(
      [&] { return closed || committed_loaders.count(loader) || failed_loaders.count(loader); },
      op.deadline);
  if (closed) throw_closed(op);
  if (!committed_loaders.count(loader)) throw NavigationError(failed_loaders[loader], target);
  co_await wait_state(until, op);
  auto status = document_status.find(loader);
  if (status == document_status.end()) co_return std::nullopt;
  co_return status->second;
}

asio::awaitable<void> PageState::settle_navigation(std::uint64_t requested_before, Op& op) {
  auto self = shared_from_this();
  // Navigations that the action posted as tasks (form submissions) are requested once the
  // page has run its pending tasks; a zero-delay timer in the page waits for them.
  if (!helper_id.empty() && helper_document == document) {
    Json params{{"expression", "new Promise(r => setTimeout(r, 0))"},
                {"awaitPromise", true},
                {"contextId", utility_context}};
    try {
      co_await call("Runtime.evaluate", std::move(params), op);
    } catch (const BrowserError&) {
      // The document is already gone: a navigation is under way.
    }
  }
  if (navigations_requested == requested_before || closed) co_return;
  op.waiting = "waiting for the navigation it started";
  co_await signal.wait([&] { return closed || !navigation_pending; }, op.deadline);
  op.waiting.clear();
}

namespace {

asio::awaitable<void> pause(PageState& page, int& attempt, Op& op) {
  int ms = BACKOFF_MS[std::min<int>(attempt, std::size(BACKOFF_MS) - 1)];
  ++attempt;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  bool last = until >= op.deadline;
  if (last) until = op.deadline;
  try {
    co_await page.signal.wait([&] { return page.closed; }, until);
  } catch (const DeadlineExpired&) {
  }
  if (page.closed) page.throw_closed(op);
  if (last) throw DeadlineExpired{};
}

}  // namespace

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
    co_await pause(*this, attempt, op);
  }
}

asio::awaitable<std::string> PageState::resolve_text(const std::string& text, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    if (closed) throw_closed(op);
    std::string list = co_await helper_object("byText", list_of(text), op);
    auto items = co_await array_items(list, op);
    if (!items.empty()) co_return items.front();
    op.waiting = "no element has that text";
    co_await pause(*this, attempt, op);
  }
}

// ---- actions

asio::awaitable<void> PageState::retry(const Target& target, const Json& answer, int& attempt,
                                       Op& op) {
  op.waiting = text_of(answer, "retry");
  if (target.fixed && answer.value("detached", false)) {
    throw BrowserError(op.name + ": element is not attached to the DOM");
  }
  co_await pause(*this, attempt, op);
}

asio::awaitable<void> PageState::click(const Target& target, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json point = co_await helper_call("clickPoint", ids(element), no_args(), op);
    if (point.contains("retry")) {
      co_await retry(target, point, attempt, op);
      continue;
    }
    double x = point.value("x", 0.0), y = point.value("y", 0.0);
    auto before = navigations_requested;
    Json common{{"x", x}, {"y", y}};
    Json move = common, press = common, release = common;
    move["type"] = "mouseMoved";
    press["type"] = "mousePressed";
    press["button"] = "left";
    press["buttons"] = 1;
    press["clickCount"] = 1;
    release["type"] = "mouseReleased";
    release["button"] = "left";
    release["buttons"] = 0;
    release["clickCount"] = 1;
    auto c1 = conn->start_call("Input.dispatchMouseEvent", move, session_id);
    auto c2 = conn->start_call("Input.dispatchMouseEvent", press, session_id);
    auto c3 = conn->start_call("Input.dispatchMouseEvent", release, session_id);
    bool gone = false;
    try {
      for (auto* c : {&c1, &c2, &c3})
        co_await conn->wait(*c, op.deadline);
    } catch (const BrowserError&) {
      if (!closed) throw;
      gone = true;  // the click closed the page
    }
    if (gone) co_return;
    co_await settle_navigation(before, op);
    co_return;
  }
}

asio::awaitable<void> PageState::fill(const Target& target, const std::string& value, bool force,
                                      Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json args = list_of(value);
    args.push_back(force);
    Json r = co_await helper_call("prepareFill", ids(element), std::move(args), op);
    if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    if (r.contains("done")) co_return;
    if (value.empty()) {
      co_await key("Delete", op);
    } else {
      Json params{{"text", value}};
      co_await call("Input.insertText", std::move(params), op);
    }
    co_return;
  }
}

asio::awaitable<void> PageState::select_option(const Target& target, const std::string& value,
                                               Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json r = co_await helper_call("selectOption", ids(element), list_of(value), op);
    if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    co_return;
  }
}

asio::awaitable<void> PageState::check(const Target& target, Op& op) {
  auto self = shared_from_this();
  auto state = [&]() -> asio::awaitable<bool> {
    int attempt = 0;
    for (;;) {
      std::string element = co_await target.resolve(op);
      Json r = co_await helper_call("checked", ids(element), no_args(), op);
      if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
      if (r.contains("checked")) co_return r["checked"].get<bool>();
      co_await retry(target, r, attempt, op);
    }
  };
  if (co_await state()) co_return;
  co_await click(target, op);
  if (!co_await state()) {
    throw BrowserError(op.name + ": clicking the checkbox did not change its state");
  }
}

asio::awaitable<void> PageState::press(const Target& target, const std::string& name, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json r = co_await helper_call("focus", ids(element), no_args(), op);
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    auto before = navigations_requested;
    co_await key(name, op);
    co_await settle_navigation(before, op);
    co_return;
  }
}

asio::awaitable<void> PageState::key(const std::string& name, Op& op) {
  KeyDef def{nullptr, "", 0, ""};
  std::string key_text = name, code, text;
  int vk = 0;
  for (const auto& k : KEYS) {
    if (name == k.key) def = k;
  }
  if (def.key != nullptr) {
    key_text = name == "Space" ? " " : def.key;
    code = def.code;
    vk = def.vk;
    text = def.text;
  } else if (base::code_point_length(name) == 1) {
    text = name;
    char c = name.size() == 1 ? name[0] : 0;
    if (c >= 'a' && c <= 'z') {
      code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
      vk = c - 'a' + 'A';
    } else if (c >= 'A' && c <= 'Z') {
      code = std::string("Key") + c;
      vk = c;
    } else if (c >= '0' && c <= '9') {
      code = std::string("Digit") + c;
      vk = c;
    }
  } else {
    throw ValueError(op.name + ": unknown key \"" + name + "\"");
  }
  Json down{{"type", text.empty() ? "rawKeyDown" : "keyDown"},
            {"key", key_text},
            {"code", code},
            {"windowsVirtualKeyCode", vk},
            {"nativeVirtualKeyCode", vk}};
  if (!text.empty()) {
    down["text"] = text;
    down["unmodifiedText"] = text;
  }
  Json up{{"type", "keyUp"},
          {"key", key_text},
          {"code", code},
          {"windowsVirtualKeyCode", vk},
          {"nativeVirtualKeyCode", vk}};
  auto c1 = conn->start_call("Input.dispatchKeyEvent", down, session_id);
  auto c2 = conn->start_call("Input.dispatchKeyEvent", up, session_id);
  bool gone = false;
  try {
    co_await conn->wait(c1, op.deadline);
    co_await conn->wait(c2, op.deadline);
  } catch (const BrowserError&) {
    if (!closed) throw;
    gone = true;
  }
  if (gone) co_return;
}

asio::awaitable<void> PageState::add_init_script(const std::string& source, Op& op) {
  Json params{{"source", source}};
  co_await call("Page.addScriptToEvaluateOnNewDocument", std::move(params), op);
}

asio::awaitable<void> PageState::expose(const std::string& name, Op& op) {
  auto self = shared_from_this();
  std::string wrapper = binding_wrapper(name);
  auto c1 = conn->start_call("Runtime.addBinding",
                             Json{{"name", std::string(BINDING_PREFIX) + name}}, session_id);
  auto c2 = conn->start_call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", wrapper}},
                             session_id);
  // The current document gets the function at once.
  auto c3 = conn->start_call("Runtime.evaluate", Json{{"expression", wrapper}}, session_id);
  bool failed = false;
  try {
    co_await conn->wait(c1, op.deadline);
    co_await conn->wait(c2, op.deadline);
    co_await conn->wait(c3, op.deadline);
  } catch (const BrowserError&) {
    failed = true;
  }
  if (failed && closed) throw_closed(op);
}

}  // namespace detail

using detail::Clock;
using detail::DeadlineExpired;
using detail::ids;
using detail::list_of;
using detail::no_args;
using detail::Op;
using detail::PageState;

LoadState load_state_from(std::string_view name) {
  if (name == "domcontentloaded") return LoadState::domcontentloaded;
  if (name == "load") return LoadState::load;
  if (name == "networkidle") return LoadState::networkidle;
  throw ValueError("load state must be \"domcontentloaded\", \"load\" or \"networkidle\", got \"" +
                   std::string(name) + "\"");
}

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

Millis limit_of(const PageState& page, std::optional<Millis> timeout) {
  return timeout ? *timeout : page.default_timeout;
}

// Runs one page operation: a passed deadline becomes a TimeoutError naming it.
template <class T, class Body>
Task<T> run_op(std::shared_ptr<PageState> page, Op op, Body body) {
  if (page->closed) page->throw_closed(op);
  try {
    co_return co_await body(*page, op);
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

PageState::Target selector_target(PageState& page, const std::string& selector) {
  return {[&page, selector](Op& op) { return page.resolve(selector, false, op); }, false};
}

PageState::Target text_target(PageState& page, const std::string& text) {
  return {[&page, text](Op& op) { return page.resolve_text(text, op); }, false};
}

}  // namespace

Page::Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}

Page::~Page() {
  if (state_ && !state_->closed) {
    state_->conn->post("Target.closeTarget", Json{{"targetId", state_->target_id}});
  }
}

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
                                    co_return r.is_boolean() && r.get<bool>();
                                  });
}

Task<std::optional<ElementHandle>> Page::query_selector(std::string selector) {
  auto page = state_;
  co_return co_await run_op<std::optional<ElementHandle>>(
      page, Op("page.query_selector", selector, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::optional<ElementHandle>> {
        auto doc = p.document;
        std::string id = co_await p.helper_object("query", list_of(selector), op);
        if (id.empty()) co_return std::nullopt;
        co_return ElementHandle(page, id, doc);
      });
}

Task<std::vector<ElementHandle>> Page::query_selector_all(std::string selector) {
  auto page = state_;
  co_return co_await run_op<std::vector<ElementHandle>>(
      page, Op("page.query_selector_all", selector, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::vector<ElementHandle>> {
        auto doc = p.document;
        std::string list = co_await p.helper_object("queryAll", list_of(selector), op);
        std::vector<ElementHandle> out;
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
        std::string id = co_await p.resolve(selector, visible, op);
        co_return ElementHandle(page, id, p.document);
      });
}

Task<std::vector<ElementHandle>> Page::find_by_text(std::string text) {
  auto page = state_;
  co_return co_await run_op<std::vector<ElementHandle>>(
      page, Op("page.find_by_text", text, page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::vector<ElementHandle>> {
        auto doc = p.document;
        std::string list = co_await p.helper_object("byText", list_of(text), op);
        std::vector<ElementHandle> out;
        for (auto& id : co_await p.array_items(list, op))
          out.push_back(ElementHandle(page, id, doc));
        co_return out;
      });
}

Task<void> Page::click(std::string selector, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
  co_await run_op<void>(page, Op("page.click", selector, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.click(target, op); });
}

Task<void> Page::click_text(std::string text, ActionOptions options) {
  auto page = state_;
  auto target = text_target(*page, text);
  co_await run_op<void>(page, Op("page.click_text", text, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.click(target, op); });
}

Task<void> Page::fill(std::string selector, std::string value, ActionOptions options) {
  auto page = state_;
  auto target = selector_target(*page, selector);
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

Task<std::string> Page::url() {
  auto page = state_;
  co_return page->url;
}

Task<std::string> Page::title() {
  auto page = state_;
  co_return co_await run_op<std::string>(
      page, Op("page.title", "", page->default_timeout),
      [&](PageState& p, Op& op) -> Task<std::string> {
        Json r = co_await p.helper_call("title", {}, no_args(), op);
        co_return r.is_string() ? r.get<std::string>() : std::string();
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
  page->functions[name] = std::make_shared<ExposedFunction>(std::move(function));
  co_await run_op<void>(page, Op("page.expose_function", name, page->default_timeout),
                        [&](PageState& p, Op& op) { return p.expose(name, op); });
}

void Page::on_request(std::function<void(const Request&)> listener) {
  state_->request_listeners.push_back(std::move(listener));
}

void Page::on_response(std::function<void(const Response&)> listener) {
  state_->response_listeners.push_back(std::move(listener));
}

void Page::on_close(std::function<void()> listener) {
  state_->close_listeners.push_back(std::move(listener));
}

Task<std::string> Page::response_body(const Response& response, std::optional<Millis> timeout) {
  auto page = state_;
  std::string id = response.request.id;
  bool redirect = response.is_redirect;
  co_return co_await run_op<std::string>(
      page, Op("page.response_body", response.url, limit_of(*page, timeout)),
      [&](PageState& p, Op& op) -> Task<std::string> {
        if (redirect) throw BrowserError(op.name + ": a redirect response has no body");
        op.waiting = "waiting for the response to finish";
        co_await p.signal.wait([&] { return p.closed || p.finished.count(id) > 0; }, op.deadline);
        if (p.closed) p.throw_closed(op);
        op.waiting.clear();
        if (const auto& error = p.finished[id]; !error.empty()) {
          throw BrowserError(op.name + ": the request failed (" + error + ")");
        }
        Json params{{"requestId", id}};
        Json r = co_await p.call("Network.getResponseBody", std::move(params), op);
        std::string body = r.value("body", std::string());
        if (r.value("base64Encoded", false)) body = base::base64_decode(body);
        co_return body;
      });
}

Task<void> Page::close() {
  auto page = state_;
  if (page->closed) co_return;
  Op op("page.close", "", Millis(10000));
  page->conn->post("Target.closeTarget", Json{{"targetId", page->target_id}});
  try {
    co_await page->signal.wait([&] { return page->closed || page->conn->closed(); }, op.deadline);
  } catch (const DeadlineExpired&) {
  }
  page->mark_closed("page has been closed");
}

// ---- ElementHandle

ElementHandle::ElementHandle(std::shared_ptr<PageState> page, std::string object_id,
                             std::uint64_t document)
    : page_(std::move(page)), object_id_(std::move(object_id)), document_(document) {}

namespace {

PageState::Target handle_target(PageState& page, const std::string& id, std::uint64_t document) {
  return {[&page, id, document](Op& op) -> Task<std::string> {
            if (page.document != document) {
              throw BrowserError(op.name + ": the element belongs to a previous document");
            }
            co_return id;
          },
          true};
}

}  // namespace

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
  co_await run_op<void>(page, Op("element.press", key, limit_of(*page, options.timeout)),
                        [&](PageState& p, Op& op) { return p.press(target, key, op); });
}

Task<bool> ElementHandle::is_visible() {
  auto page = page_;
  std::string id = object_id_;
  auto document = document_;
  co_return co_await run_op<bool>(page, Op("element.is_visible", "", page->default_timeout),
                                  [&](PageState& p, Op& op) -> Task<bool> {
                                    if (p.document != document) co_return false;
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
        if (p.document != document) {
          throw BrowserError(op.name + ": the element belongs to a previous document");
        }
        Json params{{"functionDeclaration", function},
                    {"objectId", id},
                    {"arguments", Json::array({Json{{"objectId", id}}})},
                    {"returnByValue", true},
                    {"awaitPromise", true}};
        Json r = co_await p.call("Runtime.callFunctionOn", std::move(params), op);
        if (r.contains("exceptionDetails")) {
          throw EvaluationError(script + ": " + detail::exception_text(r["exceptionDetails"]));
        }
        co_return detail::value_of(r.value("result", Json::object()));
      });
}

}  // namespace brimlet::automation
