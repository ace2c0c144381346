/*
 * Fixes an operation's deadline at construction and later builds the text of the error thrown when
 * it passes.
 */
#include "automation/op.hpp"

namespace brimlet::automation::detail {

Op::Op(std::string n, std::string s, Millis l)
    : name(std::move(n)), subject(std::move(s)), limit(l), deadline(Clock::now() + l) {}

TimeoutError Op::timeout() const {
  std::string text = name + ": timed out after " + std::to_string(limit.count()) + " ms";
  std::string detail = subject;
  // Subject "#a" and waiting "hidden" give "#a; hidden".
  if (!waiting.empty()) detail += (detail.empty() ? "" : "; ") + waiting;
  if (!detail.empty()) text += " (" + detail + ")";
  return TimeoutError(text);
}

}  // namespace brimlet::automation::detail
