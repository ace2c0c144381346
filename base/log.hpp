#pragma once
// The product's log: single lines "[tag] text", one write each, so that lines of threads
// sharing an output never interleave. Texts from members, sites and peers end up in these
// lines, so none of them may begin a line of its own (one_line).
//
// Every line has a level, which decides where it goes and whether it is written, but is
// not printed: the lines stay exactly as the product words them. info goes to standard
// output; warn and error to standard error. debug lines are written (to standard error)
// only when BRIMLET_LOG_LEVEL is "debug"; they trace what the other levels leave out
// (DevTools traffic, errors swallowed on purpose) and, like every line, carry no secret
// and no body.
//
// Safe from any thread. The level is read once, at the first line.

#include <string>
#include <string_view>

namespace brimlet::base::log {

inline constexpr std::string_view LEVEL_VARIABLE = "BRIMLET_LOG_LEVEL";

enum class Level { debug, info, warn, error };

// CR and LF written as the two characters "\r" and "\n", the other control characters
// (C0 but the tab, DEL) as "?", invalid UTF-8 as U+FFFD.
std::string one_line(std::string_view text);

// "[tag] " (nothing when `tag` is empty) and one_line(text), then a line feed.
std::string format(std::string_view tag, std::string_view text);

// Whether debug lines are written.
bool debug_enabled() noexcept;

// Writes format(tag, text) where `level` says, unless it is a debug line and those are off.
void write(Level level, std::string_view tag, std::string_view text);

inline void debug(std::string_view tag, std::string_view text) {
  if (debug_enabled())
    write(Level::debug, tag, text);
}
inline void info(std::string_view tag, std::string_view text) {
  write(Level::info, tag, text);
}
inline void warn(std::string_view tag, std::string_view text) {
  write(Level::warn, tag, text);
}
inline void error(std::string_view tag, std::string_view text) {
  write(Level::error, tag, text);
}

// Inside a catch block, for an error swallowed on purpose: the debug line
// "[tag] {what}: {kind}: {message}" of the error in flight. Never throws, so that
// destructors and noexcept functions may call it; costs nothing while debug lines are off.
void debug_error(std::string_view tag, std::string_view what) noexcept;

// A line break alone on `level`'s output: what an interrupted terminal line needs before
// the next line.
void break_line(Level level);

}  // namespace brimlet::base::log
