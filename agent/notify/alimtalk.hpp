#pragma once
// Morning reports by KakaoTalk AlimTalk through the iwinv AlimTalk API v2: one POST of the
// registered template's code and its five parameters; the provider fills in the template.

#include <string>
#include <string_view>

#include "agent/notify/deliver.hpp"
#include "base/json.hpp"

namespace brimlet::notify {

inline constexpr std::string_view ALIMTALK_KEY_VARIABLE = "BRIMLET_ALIMTALK_KEY";
inline constexpr std::string_view ALIMTALK_TEMPLATE_VARIABLE = "BRIMLET_ALIMTALK_TPL_REPORT";
inline constexpr std::string_view ALIMTALK_CALLBACK_VARIABLE = "BRIMLET_ALIMTALK_CALLBACK";
// The messaging API's base URL; "/api/v2/send/" is added. https only, except that the
// development loopback setting (BRIMLET_DEV_ALLOW_LOOPBACK) lets plain http reach loopback.
inline constexpr std::string_view ALIMTALK_URL_VARIABLE = "BRIMLET_ALIMTALK_URL";
inline constexpr std::string_view ALIMTALK_SEND_PATH = "/api/v2/send/";

// The request body for a report payload: templateCode, reSend, resendCallback and a list of
// one recipient with the phone's digits and the five template parameters.
Json alimtalk_request(std::string_view template_code, std::string_view callback,
                      std::string_view phone, const Json& payload);

// A phone number as the provider takes it: every "-" removed, then trimmed.
std::string phone_digits(std::string_view phone);

// Sends a report payload by AlimTalk. False when the payload is no report, when a setting,
// the member's phone or a template parameter is missing, when the exchange fails (logged
// as "alimtalk http error") or when the provider does not accept it (logged as "alimtalk
// rejected"). Settings are read at every call. An answer that is JSON but not an object is
// a ValueError. `message` is not sent: the provider holds the template.
bool _send_alimtalk(const Pending& pending, const std::string& message);

}  // namespace brimlet::notify
