#pragma once
// Delivering notifications: claim up to 20 pending ones (oldest first, rows locked with
// skipping and marked sent in the same statement, so that each goes out at most once
// across all agent processes), then try AlimTalk, e-mail and the console log in turn.
//
// Blocking: every database statement, HTTP request and SMTP exchange runs on the caller's
// thread, each network operation within the delivery time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::notify {

// brimlet_notification.status
inline constexpr int STATUS_PENDING = 0;
inline constexpr int STATUS_SENT = 1;
inline constexpr int STATUS_ERROR = 2;
inline constexpr int STATUS_CONSOLE = 3;

inline constexpr int CLAIM_LIMIT = 20;

// The shared guest account's e-mail address; its notifications are never sent.
inline constexpr std::string_view GUEST_EMAIL_VARIABLE = "BRIMLET_GUEST_EMAIL";
// Seconds each network operation of a delivery may take (the AlimTalk request, each SMTP
// connection step and answer).
inline constexpr std::string_view TIMEOUT_VARIABLE = "BRIMLET_NOTIFY_TIMEOUT";
inline constexpr int DEFAULT_TIMEOUT_SECONDS = 20;

// One claimed notification.
struct Pending {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string email;                 // the member's address; empty when none
  std::optional<std::string> phone;  // the member's mobile number
  Json payload = Json::object();     // always an object: {} for null or any other value
};

// Claims and delivers up to CLAIM_LIMIT notifications; returns how many were handled (sent,
// guest, or console only). A failure of one delivery is written into its row (status 2)
// and the next one goes on; a failure to claim, or to write an error outcome, reaches the
// caller, and the claimed rows not yet written stay sent.
int send_pending();

// In one statement: the `limit` oldest pending notifications, locked with skipping, marked
// sent now, with their members' address and phone.
std::vector<Pending> _claim_pending(int limit = CLAIM_LIMIT);

// Writes a delivery outcome, in a transaction of its own.
void _mark(std::int64_t id, int status, std::string_view provider,
           std::optional<std::string_view> error = std::nullopt);

// The delivery time limit: BRIMLET_NOTIFY_TIMEOUT, read at every call; ValueError when it
// is not a whole number of seconds from 1 to 3600.
int timeout_seconds();

}  // namespace brimlet::notify
