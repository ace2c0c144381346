#pragma once
// The error hierarchy: every failure the system reports carries a kind name and a
// message, and is shown as "{kind}: {message}".

#include <exception>
#include <stdexcept>
#include <string>

namespace brimlet {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, std::string message);

  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string kind_;
  std::string message_;
};

// Bad input: a value of the wrong type or form. The recipe and URL checks are kinds of it.
class ValueError : public Error {
 public:
  explicit ValueError(std::string message) : Error("ValueError", std::move(message)) {}

 protected:
  ValueError(std::string kind, std::string message) : Error(std::move(kind), std::move(message)) {}
};

class RuntimeError : public Error {
 public:
  explicit RuntimeError(std::string message) : Error("RuntimeError", std::move(message)) {}

 protected:
  RuntimeError(std::string kind, std::string message)
      : Error(std::move(kind), std::move(message)) {}
};

class TimeoutError : public Error {
 public:
  explicit TimeoutError(std::string message) : Error("TimeoutError", std::move(message)) {}
};

// A required setting is missing or unusable. Libraries never end the process: a program's
// main prints the message of this error alone and exits with status 1.
class SettingError : public RuntimeError {
 public:
  explicit SettingError(std::string message) : RuntimeError("SettingError", std::move(message)) {}
};

// A failed database statement or connection; `sqlstate` is the server's five-character code
// when it gave one ("23505" for a duplicate key), else empty.
class DatabaseError : public Error {
 public:
  explicit DatabaseError(std::string message, std::string sqlstate = {})
      : Error("DatabaseError", std::move(message)), sqlstate_(std::move(sqlstate)) {}

  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// An HTTP answer with an error status; keeps the status and the body for the caller.
class HTTPError : public Error {
 public:
  HTTPError(int status, std::string body);

  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

// "{kind}: {message}" for our errors; foreign exceptions are shown by their what()
// under the kind "Error" so that nothing escapes without a readable text.
std::string describe(const std::exception& e);

// describe() of the exception in flight; call only inside a catch block.
std::string describe_current();

}  // namespace brimlet
