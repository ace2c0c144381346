// Cron expressions: is_valid and next_after agree, and whatever is valid evaluates to a
// later minute (twice in a row) without hanging.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "core/schedule.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view cron(reinterpret_cast<const char*>(data), size);
  using namespace std::chrono;
  const Timestamp after{sys_days{year{2026} / 3 / 7} + hours{13} + minutes{5}};
  const bool valid = core::schedule::is_valid(cron);
  Timestamp next;
  try {
    next = core::schedule::next_after(cron, after);
  } catch (const core::schedule::CronError&) {
    if (valid) __builtin_trap();
    return 0;
  }
  if (!valid || next <= after) __builtin_trap();
  try {
    if (core::schedule::next_after(cron, next) <= next) __builtin_trap();
  } catch (const core::schedule::CronError&) {
    // Only an expression with no later fire time before the year 10000 may end here.
  }
  return 0;
}
