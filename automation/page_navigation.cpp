// Navigation of a page and waiting for the load states its events report.

#include <boost/asio.hpp>

#include "automation/page_state.hpp"

namespace brimlet::automation::detail {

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

asio::awaitable<void> PageState::wait_state(LoadState state, Op& op) {
  auto self = shared_from_this();
  auto reached = [this, state] {
    switch (state) {
      case LoadState::domcontentloaded:
        return document.dom_loaded;
      case LoadState::load:
        return document.loaded;
      case LoadState::networkidle:
        return document.network_idle;
    }
    return false;
  };
  // A navigation under way (a script set location, a form was sent) is about to
  // replace this document: the state asked for is the new document's.
  if (nav.pending) {
    op.waiting = "waiting for the pending navigation";
    co_await signal.wait([&] { return closed || !nav.pending; }, op.deadline);
  }
  op.waiting = std::string("waiting for \"") + state_name(state) + "\"";
  co_await signal.wait([&] { return closed || reached(); }, op.deadline);
  if (closed) throw_closed(op);
  op.waiting.clear();
}

namespace {

// A tunnel the guard refused fails in Chromium without its answer; a refusal of this
// page's context noted since the navigation began is what stopped it.
void rethrow_tunnel_refusal(const std::shared_ptr<GuardProxy>& guard, std::uint64_t tag,
                            std::uint64_t before, const std::string& error) {
  if (!guard || error != "net::ERR_TUNNEL_CONNECTION_FAILED") return;
  if (auto refusal = guard->latest_refusal(tag, before); refusal && refusal->error) {
    std::rethrow_exception(refusal->error);
  }
}

}  // namespace

asio::awaitable<std::optional<int>> PageState::navigate(const std::string& target, LoadState until,
                                                        Op& op) {
  auto self = shared_from_this();
  const auto guarded = guard();
  const std::uint64_t refusals_before = guarded ? guarded->refusal_count() : 0;
  const std::uint64_t tag = guard_credential().tag;
  Json params{{"url", target}, {"frameId", target_id}};
  Json r = co_await call("Page.navigate", std::move(params), op);
  std::string error = text_of(r, "errorText");
  if (!error.empty()) {
    rethrow_tunnel_refusal(guarded, tag, refusals_before, error);
    throw NavigationError(error, target);
  }
  std::string loader = text_of(r, "loaderId");
  if (loader.empty()) {
    // Same document: nothing loads. The page reports its new address before it answers
    // this round trip.
    Json ask{{"expression", "location.href"}, {"returnByValue", true}};
    Json here = co_await call("Runtime.evaluate", std::move(ask), op);
    std::string href = text_of(here.value("result", Json::object()), "value");
    if (!href.empty()) document.url = href;
    co_return std::nullopt;
  }
  op.waiting = "waiting for the navigation to commit";
  co_await signal.wait(
      [&] { return closed || nav.committed.count(loader) || nav.failed.count(loader); },
      op.deadline);
  if (closed) throw_closed(op);
  if (!nav.committed.count(loader)) {
    rethrow_tunnel_refusal(guarded, tag, refusals_before, nav.failed[loader]);
    throw NavigationError(nav.failed[loader], target);
  }
  if (auto refused = nav.refused.find(loader); refused != nav.refused.end() && guarded) {
    if (auto refusal = guarded->refusal(refused->second); refusal && refusal->error) {
      std::rethrow_exception(refusal->error);
    }
  }
  if (auto failed = nav.unreachable.find(loader); failed != nav.unreachable.end()) {
    throw NavigationError(failed->second, target);
  }
  co_await wait_state(until, op);
  auto status = nav.status.find(loader);
  if (status == nav.status.end()) co_return std::nullopt;
  co_return status->second;
}

asio::awaitable<void> PageState::settle_navigation(std::uint64_t requested_before, Op& op) {
  auto self = shared_from_this();
  // Navigations that the action posted as tasks (form submissions) are requested once the
  // page has run its pending tasks; a zero-delay timer in the page waits for them.
  if (world.ready(document.number)) {
    Json params{{"expression", "new Promise(r => setTimeout(r, 0))"},
                {"awaitPromise", true},
                {"contextId", world.context_id}};
    try {
      co_await call("Runtime.evaluate", std::move(params), op);
    } catch (const BrowserError&) {
      // The document is already gone: a navigation is under way.
    }
  }
  if (nav.requested == requested_before || closed) co_return;
  op.waiting = "waiting for the navigation it started";
  co_await signal.wait([&] { return closed || !nav.pending; }, op.deadline);
  op.waiting.clear();
}

}  // namespace brimlet::automation::detail
