/*
 * Turns a notification's JSON payload into the texts that members see: the message, the e-mail
 * subject, and the report template with its buttons. The payload's kind chooses the wording, and
 * members are read through text_member and integer_member, which answer nullopt for unusable
 * values so that each caller picks its own default. Links and the host shown come from
 * service_base_url, read again at each call. Apart from an immutable empty object, nothing is kept
 * between calls.
 */
#include "agent/notify/message.hpp"

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

constexpr std::string_view DEFAULT_CHANNEL = "채널";
constexpr std::string_view DEFAULT_REPORT_TEXT = "[Brimlet] 아침 보고서";

// Returns a reference, either to the caller's payload or to a static empty object, so the result
// is valid only as long as the payload is.
const Json& object_or_empty(const Json& payload) {
  static const Json EMPTY = Json::object();
  return payload.is_object() ? payload : EMPTY;
}

bool is_kind(const Json& payload, std::string_view kind) {
  // A missing or non-text kind is nullopt, which equals no text, so such a payload falls through
  // to the new-items wording.
  return text_member(payload, "kind") == kind;
}

std::string text_or(std::optional<std::string> text, std::string_view fallback) {
  return text ? std::move(*text) : std::string(fallback);
}

std::string broken_message(const Json& payload) {
  const std::optional<std::string> name = text_member(payload, "channel_name");
  const std::string base_url = service_base_url();
  return fmt::format(
      "[Brimlet] '{}' 채널 수집이 계속 실패하고 있어요.\n"
      "\n"
      "대상 사이트의 구조가 바뀌었을 수 있습니다. 콘솔의 AI 대화에서\n"
      "\"'{}' 채널 수집이 안 돼요, 고쳐줘\" 라고 말씀하시면\n"
      "AI가 다시 분석해서 수집 규칙을 고쳐드립니다.\n"
      "\n"
      "콘솔 열기: {}/console/channels.html",
      name.value_or(std::string(DEFAULT_CHANNEL)), name.value_or(""), base_url);
}

}  // namespace

std::string service_base_url() {
  // Callers append paths that begin with "/", so a slash kept here would be doubled.
  return base::without_trailing_slashes(
      base::settings::get(SERVER_URL_VARIABLE).value_or(std::string(DEFAULT_SERVER_URL)));
}

std::string host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view netloc = url.substr(scheme_end + 3);
  netloc = netloc.substr(0, netloc.find_first_of("/?#"));
  if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  // An IPv6 address holds colons itself, so its end is the bracket and not the first colon:
  // "[::1]:80" gives "::1". Without a closing bracket the result is empty.
  if (netloc.starts_with('[')) {
    const auto close = netloc.find(']');
    return close == std::string_view::npos ? std::string{}
                                           : base::ascii_lower(netloc.substr(1, close - 1));
  }
  return base::ascii_lower(netloc.substr(0, netloc.find(':')));
}

std::optional<std::string> text_member(const Json& payload, std::string_view key) {
  const Json& object = object_or_empty(payload);
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& payload, std::string_view key) {
  const Json& object = object_or_empty(payload);
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer is true for them as well. One above
  // INT64_MAX would turn negative in the conversion and is refused instead.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string _message(const Json& payload) {
  const Json& object = object_or_empty(payload);
  // The mere presence of report_text makes this a report, whatever the kind. If its value is not
  // text, the default report text is sent.
  if (is_kind(object, "report") || object.contains("report_text")) {
    return text_or(text_member(object, "report_text"), DEFAULT_REPORT_TEXT);
  }
  if (is_kind(object, "broken")) return broken_message(object);
  return fmt::format("[Brimlet] '{}'에 새 글 {}건이 수집되었습니다. {}",
                     text_or(text_member(object, "channel_name"), DEFAULT_CHANNEL),
                     integer_member(object, "new").value_or(0), host_of(service_base_url()));
}

std::string email_subject(const Json& payload) {
  if (is_kind(payload, "report")) {
    return "[Brimlet] 아침 보고서 — " + text_member(payload, "report_name").value_or("");
  }
  const std::string channel = text_or(text_member(payload, "channel_name"), DEFAULT_CHANNEL);
  if (is_kind(payload, "broken"))
    return fmt::format("[Brimlet] ⚠ {} 수집이 계속 실패해요", channel);
  return fmt::format("[Brimlet] {} 새 글 {}건", channel,
                     integer_member(payload, "new").value_or(0));
}

std::optional<std::string> _alimtalk_report_message(const Json& payload) {
  const auto member = text_member(payload, "member_name");
  const auto date = text_member(payload, "requested_date");
  const auto name = text_member(payload, "report_name");
  // Every blank of the template needs a value: one that is missing or empty yields no message at
  // all, not one with a gap.
  if (!member || member->empty() || !date || date->empty() || !name || name->empty()) {
    return std::nullopt;
  }
  return fmt::format(
      "[Brimlet] 아침보고서\n"
      "\n"
      "{} 회원님이 {}에 Brimlet 콘솔에서 직접 신청하신\n"
      "'{}' 아침보고서가 완성되어 안내드립니다.\n"
      "하단 [보고서 보기] 버튼으로 확인하실 수 있습니다.\n"
      "\n"
      "회원님의 알림 신청에 따라 발송되는 정보성 안내이며,\n"
      "알림을 신청하지 않은 회원에게는 발송되지 않습니다.\n"
      "알림 끄기: 콘솔 → 보고서 → 해당 보고서 → 알림 끄기",
      *member, *date, *name);
}

Json _alimtalk_report_buttons(const Json& payload) {
  const std::string base_url = service_base_url();
  const std::string home = base_url + "/";
  const std::string report = base_url + "/r/" + text_member(payload, "view_token").value_or("");
  // The same address serves phones and desktops, so both URL fields are filled from one argument.
  auto button = [](std::string_view name, const std::string& url) {
    Json b = Json::object();
    b["name"] = name;
    b["type"] = "WL";
    b["url_mobile"] = url;
    b["url_pc"] = url;
    return b;
  };
  return Json::array({button("브림렛홈", home), button("보고서보기", report)});
}

}  // namespace brimlet::notify
