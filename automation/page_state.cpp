// The session of a page: attaching to its target, raw calls that fail as "page has been
// closed" once it is, script evaluation in the main world, init scripts and functions.

#include "automation/page_state.hpp"

#include <boost/asio.hpp>
#include <stdexcept>

#include "automation/browser_state.hpp"
#include "automation/injected.hpp"
#include "base/base64.hpp"

namespace brimlet::automation::detail {

// Drives the DevTools session of one tab. attach comes first: it stores the session id that later
// commands are sent with, hooks the page up to its events and sends the setup commands. Single
// commands then go through call, which evaluate_main, response_body and add_init_script build on,
// while expose starts its commands on the connection directly. The events change closed and
// requests, which these coroutines read again after each wait. The free functions at the top turn
// DevTools answers into strings and JSON values.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tries the description, then the thrown value, then the details' own text. `throw 'plain text'`
// has no description, so its value is used; strings are taken as they are because dump() would add
// quotes.
std::string exception_text(const Json& details) {
  // A named object makes both branches of the conditional lvalues, so exc refers into details
  // instead of copying the exception.
  const Json empty = Json::object();
  const Json& exc = details.contains("exception") ? details["exception"] : empty;
  std::string text = text_of(exc, "description");
  if (text.empty() && exc.contains("value")) {
    text = exc["value"].is_string() ? exc["value"].get<std::string>() : exc["value"].dump();
  }
  if (text.empty()) text = text_of(details, "text");
  // The description of an Error goes on with the stack: "Error: boom\n    at ..." is cut to
  // "Error: boom".
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "exception" : text;
}

Json value_of(const Json& remote) {
  if (auto v = remote.find("value"); v != remote.end()) return *v;
  std::string special = text_of(remote, "unserializableValue");
  if (special == "-0") return 0.0;
  // A BigInt arrives as its digits and an "n": "42n" becomes the number 42, and one too large for
  // 64 bits stays a string of digits. "NaN" ends in a capital N and does not come in here.
  if (!special.empty() && special.back() == 'n') {
    try {
      return std::stoll(special.substr(0, special.size() - 1));
    } catch (const std::logic_error&) {  // not a number, or beyond 64 bits
      return special.substr(0, special.size() - 1);
    }
  }
  // Reached for undefined, which has neither member, and for NaN and the infinities.
  return nullptr;
}

std::string describe_closed(const PageState& page) {
  return page.close_reason.empty() ? "page has been closed" : page.close_reason;
}

PageState::PageState(std::shared_ptr<Connection> c, asio::any_io_executor ex)
    : conn(std::move(c)), executor(ex), signal(ex), idle(ex) {}

// Puts the operation in front, as in "page.evaluate: page has been closed".
void PageState::throw_closed(const Op& op) const {
  throw BrowserError(op.name + ": " + describe_closed(*this));
}

asio::awaitable<void> PageState::attach(Op& op) {
  // Keeps the page alive while the coroutine is suspended, even if its owner lets go meanwhile.
  auto self = shared_from_this();
  // Flattened, the session shares the browser's connection and is told apart by its id; this
  // command itself still goes to the browser, hence the empty session id.
  Json attach_params{{"targetId", target_id}, {"flatten", true}};
  Json attached =
      co_await conn->call("Target.attachToTarget", std::move(attach_params), "", op.deadline);
  session_id = text_of(attached, "sessionId");
  // Weak, so that the callbacks given to the connection do not keep the page alive; an event for a
  // page that is gone is dropped.
  std::weak_ptr<PageState> weak = weak_from_this();
  // Set before the enable commands below go out, since those make events start to arrive.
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
  // An internal page has its requests paused at the request stage and takes over none of the
  // context's options, functions or scripts.
  if (internal) {
    send("Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
  } else {
    // 1 << 20 is 1048576: request events carry post data up to 1 MiB.
    send("Network.enable", Json{{"maxPostDataSize", 1 << 20}});
    send("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}});
    // The context is held weakly; if it is gone, the page is set up without its options.
    if (auto ctx = context.lock()) {
      // The guard proxy asks for its credential once per context; documents come first,
      // and what follows in the context carries the credential from then on.
      if (!ctx->guard.expired()) {
        Json document{
            {"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
        send("Fetch.enable",
             Json{{"handleAuthRequests", true}, {"patterns", Json::array({std::move(document)})}});
      }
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
  // The first command that failed, in the order sent, ends the attach with its error.
  for (auto& c : calls)
    co_await conn->wait(c, op.deadline);
}

asio::awaitable<Json> PageState::call(const std::string& method, Json params, Op& op) {
  if (closed) throw_closed(op);
  bool failed_closed = false;
  try {
    co_return co_await conn->call(method, std::move(params), session_id, op.deadline);
  } catch (const BrowserError&) {
    // The page may have closed while the answer was awaited, so closed is read again here; with
    // the page still open the browser's own error goes on unchanged.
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
  // Without a contextId the expression runs in the page's main world. A promise is awaited first,
  // and its result comes back as JSON rather than as a remote object.
  Json params{{"expression", expression},
              {"returnByValue", true},
              {"awaitPromise", true},
              {"userGesture", true}};
  try {
    r = co_await call("Runtime.evaluate", std::move(params), op);
  } catch (const EvaluationError&) {
    throw;
  } catch (const BrowserError& e) {
    // call has already worded this one as a closed page.
    if (closed) throw;
    // e.g. the document went away during the evaluation
    std::string text = e.message();
    // The text up to the first ": " makes way for the script's name: "a: b" under the name x.js
    // becomes "x.js: b".
    if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
    failure = text;
  }
  if (!failure.empty()) throw EvaluationError(std::string(name) + ": " + failure);
  // A script that throws does not fail the command: the answer arrives normally and carries the
  // exception in this member.
  if (r.contains("exceptionDetails")) {
    throw EvaluationError(std::string(name) + ": " + exception_text(r["exceptionDetails"]));
  }
  co_return value_of(r.value("result", Json::object()));
}

asio::awaitable<std::string> PageState::response_body(const std::string& id, Op& op) {
  op.waiting = "waiting for the response to finish";
  // Once the request is no longer in flight its outcome is known, unless so many requests
  // finished since that it was forgotten: then the browser is asked all the same.
  co_await signal.wait([&] { return closed || requests.open.count(id) == 0; }, op.deadline);
  if (closed) throw_closed(op);
  op.waiting.clear();
  // An empty outcome means received in full. Another one, such as "net::ERR_ABORTED", fails here
  // without asking the browser.
  if (auto outcome = requests.finished.find(id);
      outcome != requests.finished.end() && !outcome->second.empty()) {
    throw BrowserError(op.name + ": the request failed (" + outcome->second + ")");
  }
  Json params{{"requestId", id}};
  Json r = co_await call("Network.getResponseBody", std::move(params), op);
  std::string body = r.value("body", std::string());
  if (r.value("base64Encoded", false)) body = base::base64_decode(body);
  co_return body;
}

// Takes effect from the next document on; the present one is left as it is.
asio::awaitable<void> PageState::add_init_script(const std::string& source, Op& op) {
  Json params{{"source", source}};
  co_await call("Page.addScriptToEvaluateOnNewDocument", std::move(params), op);
}

asio::awaitable<void> PageState::expose(const std::string& name, Op& op) {
  auto self = shared_from_this();
  std::string wrapper = binding_wrapper(name);
  // All three commands are sent before the first wait, the binding ahead of the wrapper that is
  // evaluated in the current document.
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

}  // namespace brimlet::automation::detail
