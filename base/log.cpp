/*
 * Turns a tag and a text into one escaped line and hands it to stdio in a single call. write drops
 * debug lines while debug_enabled is false, then passes what format built to put, which picks the
 * stream. break_line goes straight to put, past the level check and the escaping.
 */
#include "base/log.hpp"

#include <cstdio>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::base::log {
namespace {

std::FILE* output_of(Level level) {
  return level == Level::info ? stdout : stderr;
}

void put(Level level, const std::string& text) {
  std::FILE* out = output_of(level);
  std::fwrite(text.data(), 1, text.size(), out);
  // Standard output into a pipe or file is fully buffered, so without the flush info lines would
  // lag behind.
  std::fflush(out);
}

bool read_debug() {
  const auto value = settings::get(LEVEL_VARIABLE);
  return value && ascii_lower(trim(*value)) == "debug";
}

}  // namespace

std::string one_line(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // Bytes of multi-byte characters are 0x80 or above and pass unchanged; without the unsigned cast
  // below, a signed char would make them negative and turn each into "?".
  for (const char c : valid) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

std::string format(std::string_view tag, std::string_view text) {
  std::string line;
  if (!tag.empty()) {
    line += '[';
    line += one_line(tag);
    line += "] ";
  }
  line += one_line(text);
  line += '\n';
  return line;
}

bool debug_enabled() noexcept {
  // Settings are loaded before threads start and never change afterwards.
  static const bool enabled = [] {
    // An exception leaving this noexcept function would end the process; a failed read leaves
    // debug off for good instead.
    try {
      return read_debug();
    } catch (...) {
      return false;
    }
  }();
  return enabled;
}

void write(Level level, std::string_view tag, std::string_view text) {
  if (level == Level::debug && !debug_enabled())
    return;
  put(level, format(tag, text));
}

void debug_error(std::string_view tag, std::string_view what) noexcept {
  if (!debug_enabled())
    return;
  try {
    std::string text(what);
    text += ": ";
    text += describe_current();
    write(Level::debug, tag, text);
  } catch (...) {
    // Out of memory: the trace line is lost, the error stays swallowed.
  }
}

void break_line(Level level) {
  put(level, "\n");
}

}  // namespace brimlet::base::log
