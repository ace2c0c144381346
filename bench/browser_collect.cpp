// One-page collection as the agent does it (launch, load the listing, extract.js, close),
// for comparison with the same work done by Playwright. With --sessions N it runs N
// collections in a row, to check that none leaves a browser process or profile behind.
// With --guard on|off it does the browser part alone (launch, context, page, load,
// extract.js, close) with or without the guard proxy, to tell what the guard costs.
//
//   bench_browser_collect URL RECIPE.json [--sessions N] [--print-script] [--guard on|off]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/collect/html.hpp"
#include "automation/browser.hpp"
#include "base/error.hpp"
#include "core/analyzer.hpp"
#include "core/recipe.hpp"
#include "core/urlsafe.hpp"

namespace {

brimlet::Json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return brimlet::base::parse_json(text.str(), path);
}

boost::asio::awaitable<void> collect(std::string url, brimlet::Json recipe, int sessions) {
  for (int i = 0; i < sessions; ++i) {
    auto items = co_await brimlet::collect::html::collect_prepared(url, recipe, {}, true);
    if (i + 1 == sessions) std::cout << items.size() << "\n";
  }
}

boost::asio::awaitable<void> browse(std::string url, brimlet::Json recipe, int sessions,
                                    bool guarded) {
  namespace automation = brimlet::automation;
  namespace browser = brimlet::collect::browser;
  const std::string script = brimlet::core::analyzer::extract_js(
      brimlet::collect::html::extraction_payload(brimlet::core::recipe::from_dict(recipe)));
  for (int i = 0; i < sessions; ++i) {
    automation::LaunchOptions options;
    if (guarded) options.gate = brimlet::core::urlsafe::assert_public_address;
    auto b = co_await automation::Browser::launch(std::move(options));
    automation::ContextOptions context_options;
    context_options.user_agent = std::string(browser::UA);
    context_options.viewport =
        automation::Viewport{browser::VIEWPORT_WIDTH, browser::VIEWPORT_HEIGHT};
    auto context = co_await b->new_context(std::move(context_options));
    auto page = co_await context->new_page();
    co_await page->navigate(url, automation::LoadState::domcontentloaded);
    brimlet::Json rows = co_await page->evaluate(script, "extract.js");
    co_await context->close();
    co_await b->close();
    if (i + 1 == sessions) std::cout << rows.size() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_browser_collect URL RECIPE.json [--sessions N] [--print-script]\n";
    return 2;
  }
  const std::string url = argv[1];
  const brimlet::Json recipe = read_json(argv[2]);
  int sessions = 1;
  std::string guard;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
    if (arg == "--guard" && i + 1 < argc) guard = argv[++i];
    if (arg == "--print-script") {
      // The peer runs exactly the script we run.
      const auto parsed = brimlet::core::recipe::from_dict(recipe);
      std::cout << brimlet::core::analyzer::extract_js(
          brimlet::collect::html::extraction_payload(parsed));
      return 0;
    }
  }
  boost::asio::io_context io;
  std::exception_ptr failure;
  auto work =
      guard.empty() ? collect(url, recipe, sessions) : browse(url, recipe, sessions, guard == "on");
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << brimlet::describe(e) << "\n";
      return 1;
    }
  }
  return 0;
}
