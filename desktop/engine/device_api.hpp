#pragma once
// Calls from the desktop to the Brimlet service's device endpoints: a JSON POST under the
// device key, a JSON answer back.
//
// The service base URL is a setting of the desktop, not a member's address, so no URL gate
// applies. Redirects are not followed at all: the bearer key must reach only the service
// that gave it out, and a redirect answer is an error like any other status outside 2xx.
// Blocking: the local worker's loop runs it on the shared pool (base::run_blocking).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace brimlet::desktop::engine::device_api {

// Connecting and each wait for data.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{60000};
// A whole call, however steadily the service trickles its answer.
inline constexpr std::chrono::milliseconds CALL_TOTAL_TIMEOUT{300000};
// The largest answer read; a claim carries a recipe and a stored session, far below this.
inline constexpr std::size_t ANSWER_MAX_BYTES = std::size_t{32} << 20;

// POST base_url + path with `body` ("{}" when null) as UTF-8 JSON, non-ASCII unescaped,
// and "Authorization: Bearer {device_key}". Returns the parsed answer.
//
// Fails with HTTPError (status and answer body) for a status outside 200-299, redirects
// included; with TimeoutError or ConnectionError when the service cannot be reached, is
// too slow or sends more than ANSWER_MAX_BYTES; with ValueError for an answer that is not
// JSON. No error text carries the key. `timeout` replaces CALL_TIMEOUT (tests).
Json _call(std::string_view base_url, std::string_view path, std::string_view device_key,
           const std::optional<Json>& body = std::nullopt,
           std::chrono::milliseconds timeout = CALL_TIMEOUT);

}  // namespace brimlet::desktop::engine::device_api
