/*
 * Decides whether a notification is owed and stores it as one row with a JSON payload.
 * create_for_run and create_collect_broken look up the channel, check for a recent row of the same
 * kind and insert. create_due_reports takes a locked batch of reports; for each, produce_report
 * gathers the channels' counts and titles, may ask the summarizer, and builds the message text and
 * the payload side by side before the report is stamped as sent. Checks, inserts and stamps of one
 * call share a transaction, and so a single value of now().
 */
#include "agent/notify/create.hpp"

#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

#include "agent/notify/message.hpp"
#include "agent/notify/text.hpp"
#include "agent/store/db.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

namespace db = store::db;

constexpr std::string_view CHANNEL_SQL =
    "SELECT owner_user_id, name, notify_new FROM brimlet_channel WHERE id = $1::bigint";

// "Today" as the database session reckons days: its own time zone decides.
constexpr std::string_view NEW_ITEMS_TODAY_SQL = R"(
SELECT 1 FROM brimlet_notification
WHERE channel_id = $1::bigint AND kind = 0 AND created_at >= date_trunc('day', now())
LIMIT 1)";

// The literal 2 is KIND_BROKEN and has to change with it. The window rolls: a notice from Monday
// 10:00 blocks the next one until the following Monday 10:00.
constexpr std::string_view BROKEN_RECENTLY_SQL = R"(
SELECT 1 FROM brimlet_notification
WHERE channel_id = $1::bigint AND kind = 2 AND created_at >= now() - interval '7 days'
LIMIT 1)";

// Reports leave channel_id null, and the other kinds leave view_token null.
constexpr std::string_view INSERT_SQL = R"(
INSERT INTO brimlet_notification (user_id, channel_id, kind, payload, view_token)
VALUES ($1::bigint, $2::bigint, $3::integer, $4::jsonb, $5::text)
RETURNING id)";

// Due by Korea time whatever the server's and the session's zones: the hour and the day
// are taken from now() seen in Asia/Seoul, and Korean midnight turned back into an instant.
constexpr std::string_view DUE_REPORTS_SQL = R"(
SELECT r.id, r.user_id, r.name, r.channel_ids, r.ai_prompt,
       to_char(r.created_at AT TIME ZONE 'Asia/Seoul', 'YYYY-MM-DD'), u.display_name
FROM brimlet_report r
LEFT JOIN brimlet_user u ON u.id = r.user_id
WHERE r.enabled
  AND r.send_hour <= extract(hour FROM now() AT TIME ZONE 'Asia/Seoul')
  AND (r.last_sent_at IS NULL
       OR r.last_sent_at < date_trunc('day', now() AT TIME ZONE 'Asia/Seoul') AT TIME ZONE 'Asia/Seoul')
ORDER BY r.id
LIMIT $1::integer
FOR UPDATE OF r SKIP LOCKED)";

// The owner condition makes someone else's channel look the same as a deleted one: no row. The
// count includes items without a title, which REPORT_ITEMS_SQL leaves out, so it can exceed the
// items listed.
constexpr std::string_view REPORT_CHANNEL_SQL = R"(
SELECT c.name,
       (SELECT count(*) FROM brimlet_collected_item i
        WHERE i.channel_id = c.id AND i.created_at >= now() - interval '24 hours')
FROM brimlet_channel c
WHERE c.id = $1::bigint AND c.owner_user_id = $2::bigint)";

// The id settles ties between items stored at the same instant, which keeps the choice of items
// stable.
constexpr std::string_view REPORT_ITEMS_SQL = R"(
SELECT title, source_url FROM brimlet_collected_item
WHERE channel_id = $1::bigint AND created_at >= now() - interval '24 hours' AND title IS NOT NULL
ORDER BY created_at DESC, id DESC
LIMIT $2::integer)";

constexpr std::string_view MARK_REPORT_SQL =
    "UPDATE brimlet_report SET last_sent_at = now() WHERE id = $1::bigint";

// notify_new is heeded by create_for_run alone; broken-channel notices ignore it.
struct Channel {
  std::int64_t owner = 0;
  std::string name;
  bool notify_new = false;
};

std::optional<Channel> read_channel(db::Connection& c, std::int64_t channel_id) {
  const db::Result row = c.exec(CHANNEL_SQL, {channel_id});
  if (row.empty()) return std::nullopt;
  return Channel{row.integer(0, 0), stored_text(row.text(0, 1)), row.boolean(0, 2)};
}

std::int64_t insert(db::Connection& c, std::int64_t user_id, std::optional<std::int64_t> channel_id,
                    int kind, const Json& payload, std::optional<std::string> view_token = {}) {
  return c.exec(INSERT_SQL, {user_id, channel_id, kind, db::json_param(payload), view_token})
      .integer(0, 0);
}

// requested_date is the Korean calendar day on which the report was created, as YYYY-MM-DD.
// member_name is nullopt when the user row is missing or has no display name.
struct DueReport {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string name;
  Json channel_ids;
  std::optional<std::string> ai_prompt;
  std::string requested_date;
  std::optional<std::string> member_name;
};

// Keeps a database NULL apart from an empty text.
std::optional<std::string> opt_stored(const db::Result& r, int row, int column) {
  if (r.is_null(row, column)) return std::nullopt;
  return stored_text(r.text(row, column));
}

// The hour test is "at or after", so a report set for 7 that was missed then still goes out at 9.
// One sent at 07:05 Korea time becomes due again the next Korean day, once its hour is reached.
// The rows stay locked until the caller's transaction ends, so this must run in the transaction
// that also marks them.
std::vector<DueReport> due_reports(db::Connection& c) {
  const db::Result rows = c.exec(DUE_REPORTS_SQL, {REPORTS_PER_TICK});
  std::vector<DueReport> due;
  for (int i = 0; i < rows.rows(); ++i) {
    // Filled by position: the SELECT list, these values and the fields of DueReport must keep one
    // order.
    due.push_back({rows.integer(i, 0), rows.integer(i, 1), stored_text(rows.text(i, 2)),
                   rows.json(i, 3), opt_stored(rows, i, 4), std::string(rows.text(i, 5)),
                   opt_stored(rows, i, 6)});
  }
  return due;
}

// Each element as a whole number; null is an empty list. Anything else fails the tick.
std::vector<std::int64_t> channel_ids_of(const DueReport& report) {
  if (report.channel_ids.is_null()) return {};
  if (!report.channel_ids.is_array()) {
    throw ValueError(fmt::format("report {}: channel_ids is not a list", report.id));
  }
  std::vector<std::int64_t> ids;
  // Order and duplicates are kept, so the list also sets the order of the report's lines.
  for (const Json& id : report.channel_ids)
    ids.push_back(base::to_int(id, "channel_ids"));
  return ids;
}

// One channel of a report: its payload object and its text line; nullopt when the channel
// is gone or belongs to someone else.
struct ReportChannel {
  Json object;
  std::string line;
  std::int64_t new24 = 0;
};

// With 12 new titled items, new24 is 12, the object lists the newest 10, and the line quotes the
// first 3 of those.
std::optional<ReportChannel> report_channel(db::Connection& c, std::int64_t channel_id,
                                            std::int64_t user_id) {
  const db::Result head = c.exec(REPORT_CHANNEL_SQL, {channel_id, user_id});
  if (head.empty()) return std::nullopt;
  ReportChannel out;
  const std::string name = stored_text(head.text(0, 0));
  out.new24 = head.integer(0, 1);

  // This query does not check the owner; it relies on the one above having found a row.
  const db::Result rows = c.exec(REPORT_ITEMS_SQL, {channel_id, REPORT_ITEMS_MAX});
  Json items = Json::array();
  std::vector<std::string> quoted;
  for (int i = 0; i < rows.rows(); ++i) {
    std::string title = stored_text(rows.text(i, 0));
    // The quote is taken before the title is moved into the item. Only the quote is flattened and
    // shortened; the payload keeps the whole title.
    if (static_cast<int>(quoted.size()) < REPORT_TITLES_QUOTED) {
      quoted.emplace_back(base::code_point_prefix(single_line(title), REPORT_TITLE_MAX));
    }
    Json item = Json::object();
    item["title"] = std::move(title);
    item["url"] = rows.is_null(i, 1) ? Json(nullptr) : Json(stored_text(rows.text(i, 1)));
    items.push_back(std::move(item));
  }
  out.object = Json::object();
  out.object["name"] = name;
  out.object["new24"] = out.new24;
  out.object["items"] = std::move(items);
  out.line = fmt::format("· {}: 새 글 {}건", single_line(name), out.new24);
  if (!quoted.empty()) out.line += " — " + fmt::format("{}", fmt::join(quoted, " / "));
  return out;
}

// Any exception costs the report its summary and nothing more. The call runs inside the tick's
// transaction, so the report rows stay locked for as long as the summarizer takes.
std::optional<std::string> summarize(const Summarizer& summarizer, const DueReport& report,
                                     const Json& channels) {
  try {
    std::optional<std::string> summary =
        summarizer(report.user_id, report.name, channels, report.ai_prompt);
    if (summary) *summary = stored_text(*summary);
    return summary;
  } catch (...) {
    base::log::info("notify", "report summarizer error: " + describe_current());
    return std::nullopt;
  }
}

// Writes one report's notification; false when it has no channels and so produced nothing.
bool produce_report(db::Connection& c, const DueReport& report, const Summarizer& summarizer) {
  // An empty list yields no notification, whereas a list whose channels are all gone still yields
  // a report with a total of 0.
  const std::vector<std::int64_t> ids = channel_ids_of(report);
  if (ids.empty()) return false;

  std::vector<std::string> lines{"[Brimlet] 아침 보고서 — " + single_line(report.name)};
  std::int64_t total = 0;
  Json channels = Json::array();
  for (const std::int64_t id : ids) {
    std::optional<ReportChannel> channel = report_channel(c, id, report.user_id);
    if (!channel) continue;
    total += channel->new24;
    channels.push_back(std::move(channel->object));
    lines.push_back(std::move(channel->line));
  }

  std::optional<std::string> summary;
  // Must come before channels is moved into the payload. With nothing new, the summarizer is not
  // called.
  if (summarizer && total != 0) summary = summarize(summarizer, report, channels);
  // The heading is already in lines, so position 1 exists and the summary lands right below it. An
  // empty summary adds no line but is stored as "" rather than null.
  if (summary && !summary->empty()) lines.insert(lines.begin() + 1, "요약: " + *summary);

  // One token serves the link, the payload and the view_token column, so the three must come from
  // the same call.
  const std::string token = new_view_token();
  const std::string view_url = service_base_url() + "/r/" + token;
  lines.push_back("보고서 보기: " + view_url);

  Json payload = Json::object();
  // _send_alimtalk accepts a payload by this value.
  payload["kind"] = "report";
  payload["report_name"] = report.name;
  payload["total_new"] = total;
  payload["view_url"] = view_url;
  payload["view_token"] = token;
  payload["member_name"] = report.member_name ? Json(*report.member_name) : Json(nullptr);
  payload["requested_date"] = report.requested_date;
  payload["channels"] = std::move(channels);
  payload["summary"] = summary ? Json(*summary) : Json(nullptr);
  payload["report_text"] = fmt::format("{}", fmt::join(lines, "\n"));
  insert(c, report.user_id, std::nullopt, KIND_REPORT, payload, token);
  return true;
}

}  // namespace

std::optional<std::int64_t> create_for_run(std::int64_t channel_id, std::int64_t item_new,
                                           std::int64_t item_total) {
  // Answered before a transaction is opened.
  if (item_new <= 0) return std::nullopt;
  return db::transaction([&](db::Connection& c) -> std::optional<std::int64_t> {
    const std::optional<Channel> channel = read_channel(c, channel_id);
    if (!channel || !channel->notify_new) return std::nullopt;
    if (!c.exec(NEW_ITEMS_TODAY_SQL, {channel_id}).empty()) return std::nullopt;
    Json payload = Json::object();
    payload["channel_name"] = channel->name;
    payload["new"] = item_new;
    payload["total"] = item_total;
    return insert(c, channel->owner, channel_id, KIND_NEW_ITEMS, payload);
  });
}

std::optional<std::int64_t> create_collect_broken(std::int64_t channel_id,
                                                  std::optional<std::string_view> error) {
  // The explicit std::string copies the cut text while the temporary from stored_text is still
  // alive.
  const std::string cut(base::code_point_prefix(stored_text(error.value_or("")), BROKEN_ERROR_MAX));
  return db::transaction([&](db::Connection& c) -> std::optional<std::int64_t> {
    const std::optional<Channel> channel = read_channel(c, channel_id);
    if (!channel) return std::nullopt;
    if (!c.exec(BROKEN_RECENTLY_SQL, {channel_id}).empty()) return std::nullopt;
    Json payload = Json::object();
    payload["kind"] = "broken";
    payload["channel_name"] = channel->name;
    payload["channel_id"] = channel_id;
    payload["error"] = cut;
    return insert(c, channel->owner, channel_id, KIND_BROKEN, payload);
  });
}

int create_due_reports(const Summarizer& summarizer) {
  return db::transaction([&](db::Connection& c) {
    int created = 0;
    for (const DueReport& report : due_reports(c)) {
      if (produce_report(c, report, summarizer)) ++created;
      // Marked even when nothing was produced. Otherwise a report without channels would stay due,
      // and since the batch is ordered by id, 20 of them could fill every tick and hold back the
      // rest.
      c.exec(MARK_REPORT_SQL, {report.id});
    }
    return created;
  });
}

// 32 bytes are ten groups of 3, giving 40 characters, plus 2 bytes that give 3 characters and one
// "=", which is dropped: 43 in all.
std::string new_view_token() {
  unsigned char bytes[32];
  // Anything but 1 means the bytes are not usable; throwing here rolls back the tick, so no report
  // is stored with a predictable token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw RuntimeError("the cryptographic random source failed");
  }
  std::string token =
      base::base64_encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  // "+" and "/" have meanings of their own in URLs, and the token becomes a path segment.
  for (char& ch : token) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!token.empty() && token.back() == '=')
    token.pop_back();
  return token;
}

}  // namespace brimlet::notify
