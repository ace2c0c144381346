#pragma once
// E-mail delivery: the message is built here (UTF-8 text/plain, headers and body encoded
// by mime.hpp, RFC 2822 date, a fresh Message-ID) and handed to the SMTP server over libcurl, with
// TLS always: implicit on port 465, STARTTLS required on any other port, the certificate checked
// against the trusted roots and the host name.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "agent/notify/deliver.hpp"
#include "agent/notify/mime.hpp"
#include "base/error.hpp"

namespace brimlet::notify {

inline constexpr std::string_view SMTP_HOST_VARIABLE = "BRIMLET_SMTP_HOST";
inline constexpr std::string_view SMTP_PORT_VARIABLE = "BRIMLET_SMTP_PORT";
inline constexpr std::string_view SMTP_USER_VARIABLE = "BRIMLET_SMTP_USER";
inline constexpr std::string_view SMTP_PASS_VARIABLE = "BRIMLET_SMTP_PASS";
inline constexpr std::string_view SMTP_FROM_VARIABLE = "BRIMLET_SMTP_FROM";
// A PEM file of further CA certificates that the SMTP server's certificate may chain to,
// besides the system's trusted roots (a private CA; the tests' throwaway one).
inline constexpr std::string_view SMTP_CA_FILE_VARIABLE = "BRIMLET_SMTP_CA_FILE";
inline constexpr int DEFAULT_SMTP_PORT = 587;
inline constexpr int IMPLICIT_TLS_PORT = 465;
inline constexpr std::string_view SENDER_NAME = "Brimlet";

// A refused login, a refused recipient, a failed TLS set-up or a lost connection.
class SMTPError : public RuntimeError {
 public:
  explicit SMTPError(std::string message) : RuntimeError("SMTPError", std::move(message)) {}
};

struct EmailMessage {
  std::string from;  // sender address
  std::string to;    // recipient address
  std::string subject;
  std::string body;  // the message text, lines separated by line feeds
  std::time_t date = 0;
  std::string message_id;  // with its angle brackets
};

// The whole message as sent: headers, a blank line and the base64 body, CRLF line ends.
// Every header value is one line whatever the texts hold; ValueError for an address that
// could not be sent as written (line breaks, blanks, angle brackets, non-ASCII).
std::string build_email(const EmailMessage& message);

// RFC 2822 date in the machine's local time zone: "Tue, 03 Feb 2026 09:05:07 +0900".
std::string rfc2822_date(std::time_t when);

// "<{random}@{domain}>", the domain being the sender's text after its last "@" (all of
// it when it has none).
std::string new_message_id(std::string_view sender);

// Sends the notification's message by e-mail: false when e-mail is not configured
// (BRIMLET_SMTP_HOST or BRIMLET_SMTP_PASS missing); true once the server took it. Settings
// are read at every call. SMTPError, TimeoutError or ValueError (a bad setting or address)
// otherwise; no error text holds the password.
bool _send_email(const Pending& pending, const std::string& message);

}  // namespace brimlet::notify
