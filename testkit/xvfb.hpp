#pragma once
// A private X server for headed browsers in tests, on a display number nobody uses;
// stopped when the object goes.

#include <sys/types.h>

#include <string>

namespace brimlet::testkit {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // e.g. ":93"

 private:
  void stop();
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace brimlet::testkit
