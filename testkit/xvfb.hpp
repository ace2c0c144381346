#pragma once
// A private X server for headed browsers in tests, on a display number the server picks
// itself (-displayfd): test programs start side by side, and a number chosen here from the
// lock files could be taken by another one meanwhile. Stopped when the object goes.

#include <string>

#include "testkit/daemon.hpp"

namespace brimlet::testkit {

class Xvfb {
 public:
  Xvfb();

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // e.g. ":93"

 private:
  Daemon server_;
  std::string display_;
};

}  // namespace brimlet::testkit
