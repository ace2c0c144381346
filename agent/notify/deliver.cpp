#include "agent/notify/deliver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/notify/alimtalk.hpp"
#include "agent/notify/email.hpp"
#include "agent/notify/message.hpp"
#include "agent/notify/text.hpp"
#include "agent/ops/agent_metrics.hpp"
#include "agent/store/db.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

namespace db = store::db;

constexpr int MAX_TIMEOUT_SECONDS = 3600;

// Claim and mark in one statement: a claimed row is already sent, so no other process,
// and no later tick of this one, ever takes it again. Delivery follows the age order.
constexpr std::string_view CLAIM_SQL = R"(
WITH picked AS (
  SELECT id FROM brimlet_notification
  WHERE status = 0
  ORDER BY created_at, id
  LIMIT $1::integer
  FOR UPDATE SKIP LOCKED
), claimed AS (
  UPDATE brimlet_notification n SET status = 1, sent_at = now()
  FROM picked
  WHERE n.id = picked.id
  RETURNING n.id, n.user_id, n.payload, n.created_at
)
SELECT c.id, c.user_id, u.email, u.phone, c.payload::text
FROM claimed c
LEFT JOIN brimlet_user u ON u.id = c.user_id
ORDER BY c.created_at, c.id)";

constexpr std::string_view MARK_SQL = R"(
UPDATE brimlet_notification SET status = $2::integer, provider = $3::text, error = $4::text
WHERE id = $1::bigint)";

// A payload as delivery reads it: an object, or {} for null, any other value, and text that
// is not valid JSON (a database of a legacy encoding may hold such bytes).
Json payload_of(const db::Result& rows, int row) {
  if (rows.is_null(row, 4)) return Json::object();
  try {
    Json payload = base::parse_json(base::to_valid_utf8(rows.text(row, 4)), "payload");
    return payload.is_object() ? std::move(payload) : Json::object();
  } catch (const ValueError&) {
    return Json::object();
  }
}

std::optional<std::string> opt_clean(const db::Result& rows, int row, int column) {
  if (rows.is_null(row, column)) return std::nullopt;
  return base::to_valid_utf8(rows.text(row, column));
}

bool is_guest(const Pending& pending) {
  const std::optional<std::string> guest = base::settings::get(GUEST_EMAIL_VARIABLE);
  return guest && base::ascii_lower(pending.email) == base::ascii_lower(*guest);
}

// The console line of a message: a report's view token is left out, so that the log
// never holds the key to the report's web view.
std::string console_text(const Pending& pending, const std::string& message) {
  const std::optional<std::string> token = text_member(pending.payload, "view_token");
  if (!token || token->empty()) return message;
  return base::replace_all(message, *token, "");
}

// Tries the channels in turn and writes the outcome; an error leaves it to the caller.
void deliver(const Pending& pending, const std::string& message) {
  if (_send_alimtalk(pending, message)) {
    _mark(pending.id, STATUS_SENT, "alimtalk");
  } else if (_send_email(pending, message)) {
    _mark(pending.id, STATUS_SENT, "email");
  } else {
    base::log::info("notify",
                    fmt::format("(console) {}: {}", pending.email, console_text(pending, message)));
    _mark(pending.id, STATUS_CONSOLE, "console");
  }
}

}  // namespace

int timeout_seconds() {
  const std::optional<std::string> text = base::settings::get(TIMEOUT_VARIABLE);
  if (!text) return DEFAULT_TIMEOUT_SECONDS;
  const std::optional<int> seconds = base::settings::whole_number(*text, 1, MAX_TIMEOUT_SECONDS);
  if (!seconds) {
    throw ValueError(fmt::format("{} is not a whole number of seconds from 1 to {}",
                                 TIMEOUT_VARIABLE, MAX_TIMEOUT_SECONDS));
  }
  return *seconds;
}

std::vector<Pending> _claim_pending(int limit) {
  auto lease = db::engine().acquire();
  const db::Result rows = lease->exec_prepared("brimlet_notify_claim", CLAIM_SQL, {limit});
  std::vector<Pending> claimed;
  claimed.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) {
    claimed.push_back({rows.integer(i, 0), rows.integer(i, 1), opt_clean(rows, i, 2).value_or(""),
                       opt_clean(rows, i, 3), payload_of(rows, i)});
  }
  return claimed;
}

void _mark(std::int64_t id, int status, std::string_view provider,
           std::optional<std::string_view> error) {
  std::optional<std::string> text;
  if (error) text = db::error_text(stored_text(*error));
  db::transaction([&](db::Connection& c) { c.exec(MARK_SQL, {id, status, provider, text}); });
  ops::notification_sent(provider);
}

int send_pending() {
  int handled = 0;
  for (const Pending& pending : _claim_pending()) {
    const std::string message = _message(pending.payload);
    if (is_guest(pending)) {
      _mark(pending.id, STATUS_SENT, "console");
      ++handled;
      continue;
    }
    try {
      deliver(pending, message);
      ++handled;
    } catch (...) {
      _mark(pending.id, STATUS_ERROR, "error", describe_current());
    }
  }
  return handled;
}

}  // namespace brimlet::notify
