/*
 * Builds the error objects and turns caught exceptions into one line of text.
 */
#include "base/error.hpp"

#include <new>

namespace brimlet {

// The base is initialised first and copies both strings, so moving them afterwards is fine.
Error::Error(std::string kind, std::string message)
    : std::runtime_error(kind + ": " + message),
      kind_(std::move(kind)),
      message_(std::move(message)) {}

// The body stays out of the message.
HTTPError::HTTPError(int status, std::string body)
    : Error("HTTPError", "HTTP " + std::to_string(status)),
      status_(status),
      body_(std::move(body)) {}

std::string describe(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind() + ": " + ours->message();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError: out of memory";
  return std::string("Error: ") + e.what();
}

std::string describe_current() {
  try {
    // Rethrows to recover the type; without an active exception this would terminate.
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "Error: unknown failure";
  }
}

}  // namespace brimlet
