#pragma once
// Lets the URL gate pass loopback addresses (or refuses them) for one scope, so that a test
// can reach its fixture servers on 127.0.0.1, and puts back the setting it found, also when
// the test fails. Guards nest. The environment variable is read once per process, which is
// why tests force the setting instead of setting the variable.

#include <optional>

#include "core/urlsafe.hpp"

namespace brimlet::testkit {

class DevLoopback {
 public:
  explicit DevLoopback(bool allow = true)
      : before_(core::urlsafe::_override_dev_allow_loopback(allow)) {}
  ~DevLoopback() { core::urlsafe::_override_dev_allow_loopback(before_); }
  DevLoopback(const DevLoopback&) = delete;
  DevLoopback& operator=(const DevLoopback&) = delete;

 private:
  std::optional<bool> before_;
};

}  // namespace brimlet::testkit
