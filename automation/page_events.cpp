// The DevTools events of a page: load states of the current document, network idle,
// navigations, request and response events, calls of exposed functions, and closing.

#include <boost/asio.hpp>

#include "automation/browser_state.hpp"
#include "automation/injected.hpp"
#include "automation/page_state.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::automation::detail {

using namespace std::chrono_literals;

namespace {

// No request in flight for this long counts as network idle.
constexpr auto IDLE_TIME = 500ms;

// These navigations move within the current document, so no new document will be committed for
// them.
bool is_same_document(const std::string& navigation_type) {
  return navigation_type == "sameDocument" || navigation_type == "historySameDocument";
}

// Runs the owner's listeners from a copy (a listener may add more); what they throw stays
// with them.
template <class Listeners, class... Args>
void call_each(const Listeners& listeners, const Args&... args) {
  auto copy = listeners;
  for (auto& listener : copy) {
    try {
      listener(args...);
    } catch (...) {
      base::log::debug_error("automation", "a page listener failed");
    }
  }
}

}  // namespace

// Routes one protocol event to the state it changes; methods not named here are ignored. Handlers
// store their changes first and call signal.notify() afterwards, so that whoever waits on the
// signal sees the new state. The page's main frame has the target's id, which is how events of
// child frames are told apart.
void PageState::on_event(std::string_view method, Json& params) {
  if (method == "Page.lifecycleEvent") {
    lifecycle_event(params);
  } else if (method == "Page.frameNavigated") {
    frame_navigated(params);
  } else if (method == "Page.navigatedWithinDocument") {
    // Only the URL changes. The load flags and the script world stay valid because the document is
    // the same.
    if (text_of(params, "frameId") != target_id) return;
    document.url = text_of(params, "url");
    nav.pending = false;
    signal.notify();
  } else if (method == "Page.frameRequestedNavigation") {
    if (text_of(params, "frameId") != target_id) return;
    // A navigation meant for a new tab or window does not touch this page. An absent disposition
    // is taken as the current tab.
    std::string disposition = text_of(params, "disposition");
    if (!disposition.empty() && disposition != "currentTab") return;
    ++nav.requested;
    nav.pending = true;
  } else if (method == "Page.frameStartedNavigating") {
    if (text_of(params, "frameId") != target_id) return;
    // Must come before the counter: a same-document move marked as pending would look like a
    // document about to be replaced.
    if (is_same_document(text_of(params, "navigationType"))) return;
    ++nav.requested;
    nav.pending = true;
  } else if (method == "Page.frameStoppedLoading") {
    // Also ends navigations that never commit a document, such as one that turns into a download;
    // otherwise `pending` would stay set.
    if (text_of(params, "frameId") != target_id) return;
    nav.pending = false;
    signal.notify();
  } else if (method == "Page.javascriptDialogOpening") {
    // Nobody is there to answer: dismiss, but let pages be left.
    bool leave = text_of(params, "type") == "beforeunload";
    conn->post("Page.handleJavaScriptDialog", Json{{"accept", leave}}, session_id);
  } else if (method == "Network.requestWillBeSent") {
    request_started(params);
  } else if (method == "Network.responseReceived") {
    response_received(params);
  } else if (method == "Network.loadingFinished") {
    request_ended(text_of(params, "requestId"), "");
  } else if (method == "Network.loadingFailed") {
    std::string id = text_of(params, "requestId");
    std::string error = text_of(params, "errorText");
    // Document failures are also kept by request id, which for a navigation is its loader id, so
    // the failure can be matched to its navigation.
    if (text_of(params, "type") == "Document") {
      nav.failed[id] = error.empty() ? "net::ERR_FAILED" : error;
      nav.pending = false;
    }
    // An empty error marks success in request_ended(), so a failure without text gets a general
    // code.
    request_ended(id, error.empty() ? "net::ERR_FAILED" : error);
  } else if (method == "Runtime.bindingCalled") {
    answer_binding(params);
  } else if (method == "Runtime.executionContextsCleared") {
    world.forget();
  } else if (method == "Runtime.executionContextDestroyed") {
    // Other contexts of the page come and go; only the loss of the one in use makes the world
    // invalid.
    if (params.value("executionContextId", -1) == world.context_id) world.forget();
  } else if (method == "Fetch.authRequired") {
    answer_auth(params);
  } else if (method == "Fetch.requestPaused") {
    // A paused request hangs until it is answered, so both branches reply. Ordinary pages go on
    // unchanged, while internal ones get an empty HTML page and the request never reaches the
    // network.
    if (!internal) {
      conn->post("Fetch.continueRequest", Json{{"requestId", text_of(params, "requestId")}},
                 session_id);
    } else {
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

// Follows the main frame only. "init" and "commit" may start a document, and later names count
// only when their loader is the current one, so a late "load" of the page just left cannot mark
// the new one as loaded.
void PageState::lifecycle_event(Json& params) {
  if (text_of(params, "frameId") != target_id) return;
  std::string name = text_of(params, "name");
  std::string loader = text_of(params, "loaderId");
  if (name == "init" || name == "commit") {
    // Both names can arrive for one loader, and frame_navigated() may have come first. The
    // comparison makes new_document() run once for it.
    if (loader != document.loader_id) new_document(loader);
    return;
  }
  if (loader != document.loader_id) return;
  if (name == "DOMContentLoaded") {
    document.dom_loaded = true;
  } else if (name == "load") {
    // A finished load implies that the DOM was ready, even if that event was not seen. The quiet
    // period may already be over, hence the check for idle.
    document.dom_loaded = document.loaded = true;
    check_idle();
  } else if (name == "networkIdle" && document.loaded) {
    // Before "load" this event falls through to the return below; check_idle() can still set the
    // flag later.
    document.network_idle = true;
  } else {
    return;
  }
  signal.notify();
}

void PageState::frame_navigated(Json& params) {
  // On a missing key this inserts a null value, which the is_object() test then turns away.
  const Json& frame = params["frame"];
  if (!frame.is_object() || frame.contains("parentId") || text_of(frame, "id") != target_id) {
    return;
  }
  std::string loader = text_of(frame, "loaderId");
  // Skipped if the lifecycle events already began this document, since a second start would wipe
  // its load flags.
  if (!loader.empty() && loader != document.loader_id) new_document(loader);
  document.url = text_of(frame, "url") + text_of(frame, "urlFragment");
  if (!internal) {
    if (auto ctx = context.lock()) ctx->note_origin(text_of(frame, "securityOrigin"));
  }
  nav.pending = false;
  signal.notify();
}

// Resets everything tied to the old document. The loader is stored first because later events are
// matched against it.
void PageState::new_document(const std::string& loader) {
  ++document.number;
  document.loader_id = loader;
  nav.committed.insert(loader);
  document.dom_loaded = document.loaded = document.network_idle = idle.quiet = false;
  nav.pending = false;
  // Requests of the old document no longer count; the new one's own request may still
  // be finishing.
  std::erase_if(idle.inflight, [&](const auto& entry) { return entry.second != loader; });
  world.forget();
  // The old quiet period must not count for the new document. If its own request is still in
  // flight no timer starts here; request_ended() starts it when the last one finishes.
  idle.cancel();
  if (idle.inflight.empty()) arm_idle();
  signal.notify();
}

// Starts the quiet period afresh. The handler holds only a weak pointer, so a waiting timer does
// not keep the page alive.
void PageState::arm_idle() {
  auto generation = ++idle.generation;
  idle.quiet = false;
  idle.timer.expires_after(IDLE_TIME);
  idle.timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    // A handler already queued when its timer is set again still runs without an error. Its older
    // generation shows that it belongs to a quiet period that has been replaced.
    if (!self || self->idle.generation != generation) return;
    self->idle.quiet = true;
    self->check_idle();
  });
}

// Idle needs both the quiet period and the load, in either order: quiet at 600 ms and load at 900
// ms make the page idle at 900 ms. Both events call this, and the flag keeps it to one
// notification per document.
void PageState::check_idle() {
  if (idle.quiet && document.loaded && !document.network_idle) {
    document.network_idle = true;
    signal.notify();
  }
}

// Redirect hops share one request id. The response of the previous hop is therefore reported
// first, while requests.open still holds its request, and only then is the entry replaced by the
// new hop.
void PageState::request_started(Json& params) {
  std::string id = text_of(params, "requestId");
  const Json& r = params["request"];
  if (id.empty() || !r.is_object()) return;
  if (params.contains("redirectResponse")) {
    // The previous hop of this request ended with a redirect.
    const Json& rr = params["redirectResponse"];
    Response hop;
    // If the earlier request was never seen, the hop is still reported, with an empty request.
    if (auto it = requests.open.find(id); it != requests.open.end()) hop.request = it->second;
    hop.url = text_of(rr, "url");
    hop.status = rr.value("status", 0);
    hop.status_text = text_of(rr, "statusText");
    if (rr.contains("headers") && rr["headers"].is_object()) hop.headers = rr["headers"];
    hop.mime_type = text_of(rr, "mimeType");
    hop.is_redirect = true;
    call_each(hooks.on_response, hop);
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
    // Entries are joined in order; one that cannot be decoded is left out and the rest are kept.
    std::string body;
    for (const auto& entry : r["postDataEntries"]) {
      try {
        body += base::base64_decode(text_of(entry, "bytes"));
      } catch (const ValueError&) {
      }
    }
    request.post_data = std::move(body);
  }
  // A document's main request has the loader's id as its own. The frame test excludes iframes,
  // whose requests are of type "document" as well.
  request.is_navigation = id == loader && request.resource_type == "document" &&
                          text_of(params, "frameId") == target_id;
  requests.open[id] = request;
  // The first request in flight ends the quiet period. With others already running there is no
  // timer to stop.
  if (idle.inflight.empty()) {
    idle.cancel();
    idle.quiet = false;
  }
  // Stored by id, so a chain of redirects counts as one request and needs only one end.
  idle.inflight[id] = loader;
  call_each(hooks.on_request, request);
}

// Records why the guard proxy did not deliver a document, under its loader id. A 403 carries the
// number of a refusal and a 502 carries a network error text; other answers are left alone.
void PageState::note_guard_answer(const std::string& loader, const std::string& url, int status,
                                  const Json& headers) {
  if (status != 403 && status != 502) return;
  if (base::ascii_lower(url.substr(0, 5)) != "http:") return;
  auto g = guard();
  if (!g) return;
  const std::uint64_t tag = guard_credential().tag;
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) continue;
    const std::string lowered = base::ascii_lower(name);
    const std::string text = value.get<std::string>();
    if (status == 403 && lowered == GuardProxy::REFUSAL_HEADER) {
      try {
        const std::uint64_t number = std::stoull(text);
        // The refusal must be known to the proxy and bear this page's tag, so a number belonging
        // to another credential is ignored. Text that is not a number, or is too large, throws and
        // is dropped below.
        if (auto refusal = g->refusal(number); refusal && refusal->tag == tag) {
          nav.refused[loader] = number;
        }
      } catch (const std::exception&) {
      }
    } else if (status == 502 && lowered == GuardProxy::FAILURE_HEADER &&
               text.rfind("net::ERR_", 0) == 0 && text.size() < 64) {
      nav.unreachable[loader] = text;
    }
  }
}

void PageState::response_received(Json& params) {
  std::string id = text_of(params, "requestId");
  const Json& r = params["response"];
  if (!r.is_object()) return;
  int status = r.value("status", 0);
  // Holds for the main response of any document, iframes included. The entries are stored by
  // loader, so they do not overwrite one another.
  if (text_of(params, "type") == "Document" && id == text_of(params, "loaderId")) {
    nav.status[id] = status;
    if (r.contains("headers") && r["headers"].is_object())
      note_guard_answer(id, text_of(r, "url"), status, r["headers"]);
  }
  Response response;
  if (auto it = requests.open.find(id); it != requests.open.end()) {
    response.request = it->second;
  } else {
    // The request itself was never seen, so a minimal one is built from what the response tells.
    response.request.id = id;
    response.request.url = text_of(r, "url");
    response.request.resource_type = base::ascii_lower(text_of(params, "type"));
    // In flight from now on, so that its body is waited for.
    if (!id.empty() && !requests.finished.count(id)) requests.open[id] = response.request;
  }
  response.url = text_of(r, "url");
  response.status = status;
  response.status_text = text_of(r, "statusText");
  if (r.contains("headers") && r["headers"].is_object()) response.headers = r["headers"];
  response.mime_type = text_of(r, "mimeType");
  call_each(hooks.on_response, response);
}

// Keeps the outcome of ended requests within a fixed bound. A repeated id only updates its error
// and is not queued again, so the map and the queue hold the same ids. Once the limit is passed,
// the oldest id leaves both.
void PageState::Requests::finish(const std::string& id, const std::string& error) {
  open.erase(id);
  if (!finished.insert_or_assign(id, error).second) return;
  finished_order.push_back(id);
  if (finished_order.size() > MAX_FINISHED) {
    finished.erase(finished_order.front());
    finished_order.pop_front();
  }
}

void PageState::request_ended(const std::string& id, const std::string& error) {
  if (id.empty()) return;
  requests.finish(id, error);
  // Only the end of the last counted request starts the quiet period. An id not in flight, such as
  // one of the previous document, must not restart a timer that is already running.
  if (idle.inflight.erase(id) > 0 && idle.inflight.empty() && !closed) arm_idle();
  signal.notify();
}

// Both links are weak, so the result is null once either the context or the proxy is gone.
std::shared_ptr<GuardProxy> PageState::guard() const {
  auto ctx = context.lock();
  return ctx ? ctx->guard.lock() : nullptr;
}

// Prefers the context's own credential. Tag 0 means it has none, and the proxy's general one is
// used. Without a proxy the fields are empty, which answer_auth() recognises by the username.
GuardProxy::Credential PageState::guard_credential() const {
  auto ctx = context.lock();
  auto g = guard();
  if (!ctx || !g) return {};
  if (ctx->credential.tag != 0) return ctx->credential;
  return {0, g->username(), g->password()};
}

// The guard proxy's challenge gets its credential; any other (a site's own login prompt)
// goes on as it would with nobody listening.
void PageState::answer_auth(Json& params) {
  Json answer{{"response", "Default"}};
  const Json& challenge = params.contains("authChallenge") ? params["authChallenge"] : Json();
  if (challenge.is_object() && text_of(challenge, "source") == "Proxy") {
    if (auto own = guard_credential(); !own.username.empty()) {
      answer = Json{{"response", "ProvideCredentials"},
                    {"username", std::move(own.username)},
                    {"password", std::move(own.password)}};
    } else {
      // With no credential to give, the proxy's challenge is cancelled instead of being left to
      // the browser's default handling.
      answer = Json{{"response", "CancelAuth"}};
    }
  }
  // The request stays paused until this is sent, so every path above leads here.
  conn->post("Fetch.continueWithAuth",
             Json{{"requestId", text_of(params, "requestId")}, {"authChallengeResponse", answer}},
             session_id);
}

// Runs an exposed function for the page and sends back its result or error. A function of the page
// takes precedence over one of the same name in the context.
void PageState::answer_binding(Json& params) {
  std::string binding = text_of(params, "name");
  if (binding.rfind(BINDING_PREFIX, 0) != 0) return;
  std::string name = binding.substr(BINDING_PREFIX.size());
  std::shared_ptr<ExposedFunction> fn;
  // The shared pointer keeps the function alive while it runs, even if the call removes it from
  // the map.
  if (auto it = hooks.functions.find(name); it != hooks.functions.end()) fn = it->second;
  if (!fn) {
    if (auto ctx = context.lock()) {
      for (const auto& [n, f] : ctx->functions) {
        if (n == name) fn = f;
      }
    }
  }
  // Any page script can call: its payload is read with the reader's bounds.
  Json payload;
  try {
    payload = base::parse_json(text_of(params, "payload"), "a page's call");
  } catch (const ValueError&) {
    return;
  }
  // The sequence number tells the page which call is being answered; without it no reply is
  // possible.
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
      // Bytes that are not valid UTF-8 are replaced, since the serializer would otherwise throw on
      // them.
      result = (*fn)(args).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Error& e) {
      error = describe(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  Json call{{"expression", binding_answer(seq, result, error ? &*error : nullptr)}};
  // The answer has to run in the context that made the call; elsewhere its script would not find
  // the waiting call.
  if (params.contains("executionContextId")) call["contextId"] = params["executionContextId"];
  conn->post("Runtime.evaluate", std::move(call), session_id);
}

// The first reason stays: several events can report the same end, and later ones return at once.
// `closed` is set before anyone is woken, and it also keeps request_ended() from starting the idle
// timer again. Listeners run last and see the final state.
void PageState::mark_closed(const std::string& why) {
  if (closed) return;
  closed = true;
  close_reason = why;
  idle.cancel();
  signal.notify();
  call_each(hooks.on_close);
}

}  // namespace brimlet::automation::detail
