// Serves the tests' fixture site on 127.0.0.1 for benchmarks run by hand, in a process of
// its own so that the server is not counted in what the benchmark measures. Prints the
// site's base URL and serves until standard input closes.
//
//   bench_fixture_site

#include <iostream>
#include <string>

#include "testkit/fixture_site.hpp"

int main() {
  brimlet::testkit::FixtureSite site;
  std::cout << site.url("") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
