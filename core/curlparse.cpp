#include "core/curlparse.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace brimlet::core::curlparse {
namespace {

using Tokens = std::vector<std::string>;

// "^^" becomes "^", a caret before any other character but a line feed disappears, and a
// caret at the very end stays. One pass, so a NUL in the text is never mistaken for a caret.
std::string undo_carets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '^' || i + 1 == text.size()) {
      out += text[i];
    } else if (text[i + 1] == '^') {
      out += '^';
      ++i;
    } else if (text[i + 1] == '\n') {
      out += '^';
    }
  }
  return out;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// POSIX shell word splitting without expansions; nullopt for an unclosed quote or a
// trailing lone backslash.
std::optional<Tokens> shell_split(std::string_view text) {
  Tokens tokens;
  std::string token;
  bool in_token = false;  // an empty pair of quotes still makes a token
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_separator(c)) {
      if (in_token) tokens.push_back(std::exchange(token, {}));
      in_token = false;
      ++i;
      continue;
    }
    in_token = true;
    if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      token.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          ++i;
        }
        token += text[i];
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 == text.size()) return std::nullopt;
      token += text[i + 1];  // the rest of a multi-byte character follows as ordinary bytes
      i += 2;
    } else {
      token += c;
      ++i;
    }
  }
  if (in_token) tokens.push_back(std::move(token));
  return tokens;
}

// Split at runs of white space, quotes and backslashes kept as they are.
Tokens whitespace_split(std::string_view text) {
  Tokens tokens;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    if (base::is_space(base::next_code_point(text, pos))) {
      if (start != std::string_view::npos) tokens.emplace_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.emplace_back(text.substr(start));
  return tokens;
}

// Passes a JSON text only when every number in it can be held exactly as nlohmann reads it:
// integer literals beyond 64 bits and numbers out of double range would silently change.
class NumbersFit : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& literal) override {
    return std::isfinite(value) && literal.find_first_of(".eE") != string_t::npos;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }
};

Json decode_body(const std::string& text) {
  NumbersFit check;
  if (!Json::sax_parse(text, &check)) return Json(text);
  try {
    return base::parse_json(text, "the body");
  } catch (const ValueError&) {
    return Json(text);  // nested too deeply to keep as a value
  }
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string _normalize(std::string_view text) {
  std::string out = base::trim(base::to_valid_utf8(text));
  out = base::regex_replace(R"(\^\s*\n)", out, " ");  // cmd line continuations
  out = base::regex_replace(R"(\\\s*\n)", out, " ");  // POSIX line continuations
  if (out.find('^') != std::string::npos) out = undo_carets(out);
  return base::regex_replace(R"(\s*\n\s*)", out, " ");
}

void _add_header(std::string_view raw, Json& headers, Json& secret_headers) {
  const std::string line = base::to_valid_utf8(raw);
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = base::trim(std::string_view(line).substr(0, colon));
  std::string value = base::trim(std::string_view(line).substr(colon + 1));
  const std::string lower = base::ascii_lower(name);
  const bool secret =
      std::find(SECRET_HEADERS.begin(), SECRET_HEADERS.end(), lower) != SECRET_HEADERS.end();
  Json& target = secret ? secret_headers : headers;
  if (target.is_null()) target = Json::object();
  if (!target.is_object()) {
    throw ValueError(fmt::format("curl headers must be collected in an object, got {}",
                                 base::type_name(target)));
  }
  target[std::move(name)] = std::move(value);
}

Json parse(std::string_view curl_text) {
  const std::string text = _normalize(curl_text);
  std::optional<Tokens> split = shell_split(text);
  const Tokens tokens = split ? std::move(*split) : whitespace_split(text);

  std::optional<std::string> url, method, cookies, body;
  Json headers = Json::object();
  Json secret_headers = Json::object();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 == tokens.size()) {
        throw ValueError(fmt::format("curl option '{}' is missing its value", token));
      }
      return tokens[++i];
    };
    if (token == "curl") continue;
    if (token == "--url") {
      url = value();
    } else if (token == "-X" || token == "--request") {
      method = upper(value());
    } else if (token == "-H" || token == "--header") {
      _add_header(value(), headers, secret_headers);
    } else if (token == "-b" || token == "--cookie") {
      cookies = value();
    } else if (token == "--data-raw" || token == "--data" || token == "-d" ||
               token == "--data-binary") {
      body = value();
    } else if (!url && !token.starts_with('-')) {
      url = token;
    }
  }

  Json description = Json::object();
  description["url"] = text_or_null(url);
  description["method"] = method ? *method : std::string(body ? "POST" : "GET");
  description["headers"] = std::move(headers);
  description["secret_headers"] = std::move(secret_headers);
  description["cookies"] = text_or_null(cookies);
  description["body"] = body ? decode_body(*body) : Json();
  return description;
}

}  // namespace brimlet::core::curlparse
