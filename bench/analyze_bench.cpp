// One page analysis and one API detection of a page, as the agent's browser jobs run them
// (each in a browser of its own), for comparison with the same steps done by Playwright.
// Prints the number of row candidates and of API candidates.
//
//   bench_analyze URL
//   bench_analyze --print-paging     the paging script, which the peer evaluates as well

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "agent/analyze/analyze.hpp"
#include "agent/analyze/netcapture.hpp"
#include "base/error.hpp"

namespace {

boost::asio::awaitable<void> run(std::string url) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const brimlet::Json analysis = co_await brimlet::analyze::analyze(url);
  const auto analysed = Clock::now();
  const brimlet::Json detection = co_await brimlet::analyze::netcapture::capture(url);
  const auto detected = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cerr << "analyze " << ms(analysed - start) << " ms, capture " << ms(detected - analysed)
            << " ms\n";
  std::cout << analysis["patterns"].size() << " " << detection["candidates"].size() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_analyze URL | --print-paging\n";
    return 2;
  }
  const std::string arg = argv[1];
  if (arg == "--print-paging") {
    std::cout << brimlet::analyze::PAGING_JS;
    return 0;
  }
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run(arg), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << brimlet::describe(e) << "\n";
  }
  return 1;
}
