#pragma once
// Failures of the browser automation layer. Time limits fail with brimlet::TimeoutError.

#include <string>
#include <utility>

#include "base/error.hpp"

namespace brimlet::automation {

// The browser could not be started, refused a command, or went away.
class BrowserError : public RuntimeError {
 public:
  explicit BrowserError(std::string message) : RuntimeError("BrowserError", std::move(message)) {}

 protected:
  BrowserError(std::string kind, std::string message)
      : RuntimeError(std::move(kind), std::move(message)) {}
};

// A navigation that the browser could not complete, e.g. net::ERR_CONNECTION_REFUSED.
class NavigationError : public BrowserError {
 public:
  NavigationError(std::string error_text, std::string url)
      : BrowserError("NavigationError", error_text + " at " + url),
        error_text_(std::move(error_text)),
        url_(std::move(url)) {}

  const std::string& error_text() const noexcept { return error_text_; }
  const std::string& url() const noexcept { return url_; }

 private:
  std::string error_text_;
  std::string url_;
};

// A script evaluated in a page threw; the message names the script and the exception.
class EvaluationError : public BrowserError {
 public:
  explicit EvaluationError(std::string message)
      : BrowserError("EvaluationError", std::move(message)) {}
};

}  // namespace brimlet::automation
