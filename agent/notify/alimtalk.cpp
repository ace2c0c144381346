/*
 * Posts one report notification to the configured messaging API and reduces the outcome to true or
 * false. _send_alimtalk checks the payload kind, settings, phone and template texts before any
 * network use, then builds the body with alimtalk_request and lets check_api_url vet the address.
 * Failures in the exchange are logged and become false, while JSON that is not an object is thrown
 * to the caller. The key exists in several copies here, each with its own wiping step.
 */
#include "agent/notify/alimtalk.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "agent/notify/message.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::notify {
namespace {

constexpr std::size_t ANSWER_MAX_BYTES = 1u << 20;
// Counted in code points, so Korean text is not cut inside a character.
constexpr std::size_t LOGGED_TEXT_MAX = 300;

bool filled(const std::optional<std::string>& text) {
  return text && !text->empty();
}

std::string without_hyphens(std::string_view text) {
  return base::replace_all(text, "-", "");
}

bool is_loopback(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const unsigned char* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    return std::memcmp(bytes, MAPPED, sizeof MAPPED) == 0 && bytes[12] == 127;
  }
  return false;
}

// The operator's address, not a member's: no URL gate, but https, or plain http to this
// machine alone under the development setting.
void check_api_url(const std::string& url, base::http::Request& request) {
  if (base::starts_with_ci(url, "https://")) return;
  if (base::starts_with_ci(url, "http://") && core::urlsafe::dev_allow_loopback()) {
    // Judges the socket address rather than the host name, so a name that resolves elsewhere is
    // refused too.
    request.gate = [](const sockaddr& address) {
      if (!is_loopback(address)) {
        throw ValueError(
            fmt::format("{} over plain http may only reach loopback", ALIMTALK_URL_VARIABLE));
      }
    };
    return;
  }
  throw ValueError(fmt::format("{} must be an https address", ALIMTALK_URL_VARIABLE));
}

std::string logged(const Json& answer, std::string_view key) {
  const auto it = answer.find(key);
  if (it == answer.end()) return "None";
  const std::string text = it->is_string() ? it->get<std::string>() : base::dumps(*it);
  return std::string(base::code_point_prefix(text, LOGGED_TEXT_MAX));
}

// Both conditions must hold: code 200 with success 0 is a rejection, and so is a code sent as the
// string "200".
bool accepted(const Json& answer) {
  const auto code = answer.find("code");
  const auto success = answer.find("success");
  const bool code_ok = code != answer.end() && code->is_number() && code->get<double>() == 200;
  const bool one_or_more =
      success != answer.end() && success->is_number() && success->get<double>() >= 1;
  return code_ok && one_or_more;
}

}  // namespace

std::string phone_digits(std::string_view phone) {
  // Hyphens go first, so that a space behind a leading one is still trimmed: "- 010-1234" gives
  // "0101234".
  return base::trim(without_hyphens(phone));
}

Json alimtalk_request(std::string_view template_code, std::string_view callback,
                      std::string_view phone, const Json& payload) {
  const std::string token = text_member(payload, "view_token").value_or("");
  Json recipient = Json::object();
  recipient["phone"] = phone_digits(phone);
  // The provider gets these by position, so their order must match the template; the token fills
  // both the fourth and the fifth place. "2024-05-01" is sent as "20240501".
  recipient["templateParam"] =
      Json::array({text_member(payload, "member_name").value_or(""),
                   without_hyphens(text_member(payload, "requested_date").value_or("")),
                   text_member(payload, "report_name").value_or(""), token, token});
  Json body = Json::object();
  body["templateCode"] = template_code;
  body["reSend"] = "N";
  body["resendCallback"] = callback;
  body["list"] = Json::array({std::move(recipient)});
  return body;
}

bool _send_alimtalk(const Pending& pending, const std::string& /*message*/) {
  const Json& payload = pending.payload;
  // Payloads from create_for_run carry no kind, so they end here as well.
  if (text_member(payload, "kind") != "report") return false;
  std::string key = base::settings::get(ALIMTALK_KEY_VARIABLE).value_or("");
  // Set up before the first return that follows, so the early exits wipe the key too.
  const base::WipeOnExit wipe_key(key);
  const auto template_code = base::settings::get(ALIMTALK_TEMPLATE_VARIABLE);
  const auto callback = base::settings::get(ALIMTALK_CALLBACK_VARIABLE);
  const auto base_url = base::settings::get(ALIMTALK_URL_VARIABLE);
  if (key.empty() || !template_code || !callback || !base_url) return false;
  if (!pending.phone || phone_digits(*pending.phone).empty()) return false;
  // alimtalk_request would quietly send an empty text for a missing member, so gaps are caught
  // here.
  for (const std::string_view member :
       {"member_name", "requested_date", "report_name", "view_token"}) {
    if (!filled(text_member(payload, member))) return false;
  }

  base::http::Request request;
  request.method = "POST";
  request.url = base::without_trailing_slashes(*base_url) + std::string(ALIMTALK_SEND_PATH);
  request.body = base::dumps(alimtalk_request(*template_code, *callback, *pending.phone, payload));
  std::string auth = base::base64_encode(key);
  const base::WipeOnExit wipe_auth(auth);
  // The headers hold a copy of auth that wipe_auth does not cover; both ways out of the exchange
  // wipe it by hand.
  request.headers = {{"Content-Type", "application/json;charset=UTF-8"}, {"AUTH", auth}};
  request.sensitive_headers = {"AUTH"};
  // A redirect could carry the key and the member's data to an address check_api_url has not seen.
  request.max_redirects = 0;
  request.max_body_bytes = ANSWER_MAX_BYTES;

  Json answer;
  try {
    // Inside the try, so an unacceptable URL is logged and answered with false like a failed
    // connection.
    check_api_url(request.url, request);
    const std::chrono::seconds limit(timeout_seconds());
    request.connect_timeout = request.read_timeout = request.total_timeout = limit;
    answer = base::parse_json(base::http::perform(request).body, "the AlimTalk answer");
  } catch (...) {
    for (auto& [name, value] : request.headers)
      base::wipe(value);
    base::log::info("notify", "alimtalk http error: " + describe_current());
    return false;
  }
  for (auto& [name, value] : request.headers)
    base::wipe(value);
  // Outside the try on purpose of the contract: this error reaches the caller instead of becoming
  // false.
  if (!answer.is_object()) throw ValueError("the AlimTalk answer is not a JSON object");
  if (accepted(answer)) return true;
  base::log::info("notify", fmt::format("alimtalk rejected: code={} msg={}", logged(answer, "code"),
                                        logged(answer, "message")));
  return false;
}

}  // namespace brimlet::notify
