#pragma once
// One public operation of the library (its name, limit and deadline), and the building
// blocks for DevTools command arguments that every part uses. Private to the library.

#include <string>
#include <utility>
#include <vector>

#include "automation/browser.hpp"
#include "automation/connection.hpp"
#include "automation/errors.hpp"

namespace brimlet::automation::detail {

// Building blocks for command arguments. GCC 12 miscompiles brace-initializer lists
// inside co_await expressions ("array used as initializer"), so coroutines build their
// lists through these functions or in statements of their own.
inline Json list_of(Json value) {
  Json out = Json::array();
  out.push_back(std::move(value));
  return out;
}
inline std::vector<std::string> ids(std::string id) {
  std::vector<std::string> out;
  out.push_back(std::move(id));
  return out;
}
inline Json no_args() {
  return Json::array();
}
inline Json no_params() {
  return Json::object();
}

// One public operation: its name and subject for error texts, its limit and deadline,
// and what it is waiting for at the moment.
struct Op {
  Op(std::string name, std::string subject, Millis limit);
  std::string name;
  std::string subject;
  Millis limit;
  Clock::time_point deadline;
  std::string waiting;  // the last reason for retrying, for the timeout text

  TimeoutError timeout() const;
};

}  // namespace brimlet::automation::detail
