#pragma once
// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode properties): `\d`
// and `\w` are Unicode-aware, `\s` is exactly the trimming set. Compiled patterns are
// kept in a small bounded cache shared by all threads. A pattern that does not compile
// never matches and never throws; nor does a match that would take more steps, depth or
// memory than the bounds allow (catastrophic backtracking), which counts as no match.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::base {

enum class RegexFlags : unsigned { none = 0, caseless = 1 };

struct RegexMatch {
  // Group 0 is the whole match; a group that did not take part is nullopt.
  std::vector<std::optional<std::string>> groups;
  std::size_t start = 0;  // byte offsets of the whole match in the subject
  std::size_t end = 0;

  // Number of capture groups in the pattern (group 0 not counted).
  std::size_t group_count() const noexcept { return groups.empty() ? 0 : groups.size() - 1; }
  const std::optional<std::string>& group(std::size_t i) const { return groups.at(i); }
};

// Matching time shared by many matches, so that the expressions of one collection cannot
// add up to minutes over many rows even though each match is bounded. A match that starts
// after the budget is spent does not run and counts as no match; the one running when it
// is spent finishes (within the bounds of one match). Safe to share between threads.
class RegexBudget {
 public:
  explicit RegexBudget(std::chrono::nanoseconds limit) : limit_ns_(limit.count()) {}
  RegexBudget(const RegexBudget&) = delete;
  RegexBudget& operator=(const RegexBudget&) = delete;

  // Whether matches under this budget have stopped running.
  bool exhausted() const noexcept { return used_ns_.load(std::memory_order_relaxed) >= limit_ns_; }
  std::chrono::nanoseconds used() const noexcept {
    return std::chrono::nanoseconds(used_ns_.load(std::memory_order_relaxed));
  }
  void charge(std::chrono::nanoseconds spent) noexcept {
    used_ns_.fetch_add(spent.count(), std::memory_order_relaxed);
  }

 private:
  const std::int64_t limit_ns_;
  std::atomic<std::int64_t> used_ns_{0};
};

// First match anywhere in `subject`.
std::optional<RegexMatch> regex_search(std::string_view pattern, std::string_view subject,
                                       RegexFlags flags = RegexFlags::none);
// The same, the match's time charged to `budget` (no match once it is spent); a null
// budget is no budget.
std::optional<RegexMatch> regex_search(std::string_view pattern, std::string_view subject,
                                       RegexBudget* budget, RegexFlags flags = RegexFlags::none);
// Match anchored at the start of `subject` (it need not reach the end).
std::optional<RegexMatch> regex_match(std::string_view pattern, std::string_view subject,
                                      RegexFlags flags = RegexFlags::none);
// Match that must cover the whole of `subject`.
std::optional<RegexMatch> regex_fullmatch(std::string_view pattern, std::string_view subject,
                                          RegexFlags flags = RegexFlags::none);

// Every non-overlapping match replaced by `replacement`, where "\1".."\9" stand for
// groups (a group that did not take part gives the empty text). A pattern that does not
// compile, or a match that exceeds the bounds, leaves the subject unchanged.
std::string regex_replace(std::string_view pattern, std::string_view subject,
                          std::string_view replacement, RegexFlags flags = RegexFlags::none);

// Tests only: whether the pattern compiles.
bool regex_is_valid(std::string_view pattern, RegexFlags flags = RegexFlags::none);

// The pattern with `\s` and `\S` rewritten to the trimming set (exposed for tests).
std::string regex_translate(std::string_view pattern);

}  // namespace brimlet::base
