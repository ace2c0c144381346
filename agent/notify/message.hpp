#pragma once
// What a notification says: the message text of a payload, the e-mail subject, and the
// morning-report template as the messaging provider holds it. Payloads come from the
// database and are read defensively: a member that is missing or of the wrong type reads
// as its default, so no payload can fail a delivery.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace brimlet::notify {

// The service base URL, shared with the desktop; trailing "/" removed.
inline constexpr std::string_view SERVER_URL_VARIABLE = "BRIMLET_SERVER_URL";
inline constexpr std::string_view DEFAULT_SERVER_URL = "http://127.0.0.1:9999";

// Read at every call, so that a changed environment applies at once.
std::string service_base_url();
// The host name of a URL (lower case, no port, no brackets); empty when it has none.
std::string host_of(std::string_view url);

// A payload member read as text: absent, null and non-text members give nullopt.
std::optional<std::string> text_member(const Json& payload, std::string_view key);
// A payload member read as an integer: anything but a JSON integer gives nullopt.
std::optional<std::int64_t> integer_member(const Json& payload, std::string_view key);

// The message text of a payload: the report text, the broken-channel notice or the
// new-items line. `payload` may be any JSON value; anything but an object reads as {}.
std::string _message(const Json& payload);

// The e-mail subject of a payload (one line, before any header encoding).
std::string email_subject(const Json& payload);

// The report template's nine lines filled from a report payload; nullopt unless its
// member_name, requested_date and report_name are all present and non-empty.
std::optional<std::string> _alimtalk_report_message(const Json& payload);

// The template's two web-link buttons, with the payload's view_token in the report's.
Json _alimtalk_report_buttons(const Json& payload);

}  // namespace brimlet::notify
