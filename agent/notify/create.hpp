#pragma once
// Creating notifications: new items of a channel (at most one per channel per day), a
// channel whose collection keeps failing (at most one per channel per 7 days), and the
// morning reports that are due (at most one per report per Korean calendar day).
//
// Each operation blocks and runs in one transaction of its own; rows are stamped with the
// database's now().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace brimlet::notify {

// brimlet_notification.kind
inline constexpr int KIND_NEW_ITEMS = 0;
inline constexpr int KIND_REPORT = 1;
inline constexpr int KIND_BROKEN = 2;

// A broken-channel notice keeps this many code points of the failure text.
inline constexpr std::size_t BROKEN_ERROR_MAX = 300;
// Reports produced per tick; a larger backlog waits for the next ticks.
inline constexpr int REPORTS_PER_TICK = 20;
// Per channel, a report lists this many items and quotes this many titles of this length.
inline constexpr int REPORT_ITEMS_MAX = 10;
inline constexpr int REPORT_TITLES_QUOTED = 3;
inline constexpr std::size_t REPORT_TITLE_MAX = 30;

// The service's AI summary of a report: called with the member's id, the report's name, its
// `channels` list as it goes into the payload and the member's AI prompt. Returns the
// summary; nullopt or an empty text means none. May throw: the report then goes out without.
using Summarizer = std::function<std::optional<std::string>(
    std::int64_t user_id, const std::string& report_name, const Json& channels,
    const std::optional<std::string>& ai_prompt)>;

// A new-items notification for the channel's owner; nullopt when item_new is not positive
// (no database use then), the channel is gone or does not want them, or it already had one
// since the start of the database session's current day.
std::optional<std::int64_t> create_for_run(std::int64_t channel_id, std::int64_t item_new,
                                           std::int64_t item_total);

// A broken-channel notice for the channel's owner, whatever notify_new says; nullopt when
// the channel is gone or had one in the last 7 days. `error`: the failure text (stored cut
// to BROKEN_ERROR_MAX code points; none is stored as the empty text).
std::optional<std::int64_t> create_collect_broken(std::int64_t channel_id,
                                                  std::optional<std::string_view> error);

// Produces the morning reports that are due by Korea time, at most REPORTS_PER_TICK, in
// one transaction whose report rows are locked with skipping, so that concurrent ticks
// never produce a report twice. Returns how many report notifications it created. A
// summarizer failure is logged; any other failure rolls the whole tick back.
int create_due_reports(const Summarizer& summarizer = nullptr);

// 32 bytes of the cryptographic random source in URL-safe base64 without padding: 43
// characters.
std::string new_view_token();

}  // namespace brimlet::notify
