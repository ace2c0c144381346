#include "testkit/xvfb.hpp"

namespace brimlet::testkit {

// The server writes its display number once it accepts clients.
Xvfb::Xvfb()
    : server_({"Xvfb", "-displayfd", "3", "-screen", "0", "1366x900x24", "-nolisten", "tcp"}, 3) {
  const std::string& number = server_.line();
  if (server_.running() && !number.empty() &&
      number.find_first_not_of("0123456789") == std::string::npos) {
    display_ = ":" + number;
  }
}

}  // namespace brimlet::testkit
