/*
 * Sends one JSON POST with the device key as bearer token and returns the parsed answer, or throws
 * for any status outside 2xx.
 */
#include "desktop/engine/device_api.hpp"

#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/text.hpp"

namespace brimlet::desktop::engine::device_api {

Json _call(std::string_view base_url, std::string_view path, std::string_view device_key,
           const std::optional<Json>& body, std::chrono::milliseconds timeout) {
  base::http::Request request;
  request.method = "POST";
  request.url = base::without_trailing_slashes(base_url) + std::string(path);
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + std::string(device_key)}};
  // No body and a JSON null both become an empty object.
  request.body = body && !body->is_null() ? base::dumps(*body) : std::string("{}");
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  // The whole call is never allowed less than a single wait: 60 s gives 300 s, while 400 s gives
  // 400 s.
  request.total_timeout = std::max(timeout, CALL_TOTAL_TIMEOUT);
  request.max_redirects = 0;
  request.max_body_bytes = ANSWER_MAX_BYTES;
  // Turned off so the check below handles every status itself, 3xx included, and keeps the answer
  // body.
  request.raise_for_status = false;

  base::http::Response response = base::http::perform(request);
  if (response.status < 200 || response.status > 299) {
    throw HTTPError(response.status, std::move(response.body));
  }
  return base::parse_json(response.body, "the service's answer");
}

}  // namespace brimlet::desktop::engine::device_api
