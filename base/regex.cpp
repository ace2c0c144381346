/*
 * Searches, matches and replaces text with PCRE2 under fixed limits on steps, depth and heap. A
 * pattern passes from a public function to the shared PatternCache, which on a miss has
 * regex_translate rewrite its blank classes and PCRE2 compile the result. A Matcher then runs the
 * compiled code and copies the captures out of PCRE2's buffers into a RegexMatch. The search and
 * match functions go through find, which treats a bad pattern, a spent budget and a match that
 * gave up alike, as no match. regex_replace drives one Matcher itself, because it has to tell
 * giving up from finding nothing more.
 */
#include "base/regex.hpp"

#include <list>
#include <memory>
#include <unordered_map>

// Must come before pcre2.h: it makes the unsuffixed pcre2_ names mean the 8-bit library, the one
// that reads UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/mutex.hpp"
#include "base/text.hpp"

namespace brimlet::base {

namespace {

// The trimming set as the inside of a character class, and its complement.
constexpr std::string_view SPACE_SET =
    R"(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
// Written out as ranges because a class such as [\S,] cannot hold a negated class inside it. Each
// gap is a member of SPACE_SET: \x{8} is followed by \x{e}, leaving out \t to \r. A change to one
// set needs the matching change in the other.
constexpr std::string_view NON_SPACE_SET =
    R"(\x{0}-\x{8}\x{e}-\x{1b}\x{21}-\x{84}\x{86}-\x{9f}\x{a1}-\x{167f}\x{1681}-\x{1fff})"
    R"(\x{200b}-\x{2027}\x{202a}-\x{202e}\x{2030}-\x{205e}\x{2060}-\x{2fff}\x{3001}-\x{10ffff})";

// The values are bits that stay clear of RegexFlags::caseless (1), so that both kinds fit in one
// number.
enum class Anchor : unsigned { none = 0, start = 2, both = 4 };

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A compiled pattern, or nothing when it does not compile.
using Compiled = std::shared_ptr<const pcre2_code>;

// Takes the combined bits of key_of. With PCRE2_MATCH_INVALID_UTF, broken bytes in a subject
// simply do not match instead of failing the whole call. PCRE2_ENDANCHORED makes the matcher
// backtrack until a match reaches the end, so "a|ab" covers all of "ab", where a plain search
// would stop at "a".
Compiled compile(std::string_view pattern, unsigned key_flags) {
  std::string translated = regex_translate(pattern);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (key_flags & static_cast<unsigned>(RegexFlags::caseless)) options |= PCRE2_CASELESS;
  if (key_flags & static_cast<unsigned>(Anchor::start)) options |= PCRE2_ANCHORED;
  if (key_flags & static_cast<unsigned>(Anchor::both))
    options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          options, &error, &offset, nullptr));
  if (!code) return nullptr;
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves if JIT is missing
  // The shared pointer takes over ownership and needs the deleter named again, since it does not
  // come along with release().
  return Compiled(code.release(), CodeDeleter{});
}

// Least-recently-used cache of compiled patterns, keyed by pattern and flags.
class PatternCache {
 public:
  static constexpr std::size_t CAPACITY = 512;

  // Returns the compiled pattern, or null for one that does not compile. The null is cached too,
  // so a bad pattern used on many rows is compiled once while its entry lasts. The shared pointer
  // keeps the code alive for a caller still matching when another thread evicts the entry.
  Compiled get(std::string_view pattern, unsigned flags) {
    std::string key;
    key.reserve(pattern.size() + 1);
    // The flags lie between 0 and 5, so they take exactly one character and the key cannot be
    // ambiguous: "ab" with caseless and both anchors becomes "5ab".
    key += static_cast<char>('0' + flags);
    key += pattern;
    {
      MutexLock lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        // Moves the entry to the front by relinking its node; the iterator held in index_ stays
        // valid.
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
    }
    Compiled compiled = compile(pattern, flags);  // outside the lock: compiling may be slow
    MutexLock lock(mutex_);
    // Looks again, because another thread may have added the same key while the lock was released.
    // Its entry then stays, and this caller uses its own copy.
    if (index_.find(key) == index_.end()) {
      entries_.emplace_front(key, compiled);
      index_.emplace(std::move(key), entries_.begin());
      if (entries_.size() > CAPACITY) {
        // The index entry goes first: its key is read from the list node that the next line
        // destroys.
        index_.erase(entries_.back().first);
        entries_.pop_back();
      }
    }
    return compiled;
  }

 private:
  using Entry = std::pair<std::string, Compiled>;
  Mutex mutex_;
  // Most recently used first. index_ points into this list, so both must gain and lose an entry
  // under the same lock.
  std::list<Entry> entries_ BRIMLET_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ BRIMLET_GUARDED_BY(mutex_);
};

// Built at first use; the language makes that initialisation thread-safe.
PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

// Caseless (1) with both anchors (4) gives 5, from which compile reads the bits back.
unsigned key_of(RegexFlags flags, Anchor anchor) {
  return static_cast<unsigned>(flags) | static_cast<unsigned>(anchor);
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const noexcept {
    pcre2_match_context_free(context);
  }
};
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

// Bounds on one match, so that a recipe's expression can neither hold a collection for
// minutes (nested repeats backtrack exponentially) nor take gigabytes of heap (PCRE2's own
// heap limit is 20 GB). Expressions that do real work need hundreds of steps at a starting
// position and a depth of about one per character; a million steps take a few dozen
// milliseconds interpreted and a few with JIT, which obeys the match limit and has a fixed
// stack of its own instead of the depth and heap limits.
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000;
// PCRE2 counts this limit in KiB, so the product is 64 MiB.
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;

// Kept apart from none for regex_replace, which must drop its partial result when a match gives
// up.
enum class Outcome { matched, none, gave_up };

// Runs matches of one compiled pattern within the bounds.
class Matcher {
 public:
  // `code` must not be null and must outlive the Matcher, which does not own it; callers hold the
  // Compiled meanwhile. The match data is sized for the pattern's groups and reused by each run.
  // If either allocation fails, run gives up.
  explicit Matcher(const pcre2_code* code)
      : code_(code),
        data_(pcre2_match_data_create_from_pattern(code, nullptr)),
        context_(pcre2_match_context_create(nullptr)) {
    if (context_) {
      pcre2_set_match_limit(context_.get(), MATCH_LIMIT);
      pcre2_set_depth_limit(context_.get(), DEPTH_LIMIT);
      pcre2_set_heap_limit(context_.get(), HEAP_LIMIT_KIB);
    }
  }

  // One match at `offset`; fills `out` when it matches. Hitting a bound, or running out of
  // memory, gives up.
  Outcome run(std::string_view subject, std::size_t offset, RegexMatch& out) {
    if (!data_ || !context_) return Outcome::gave_up;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               offset, 0, data_.get(), context_.get());
    if (rc == PCRE2_ERROR_NOMATCH) return Outcome::none;
    // Other negative codes, such as a limit reached, are neither a match nor proof that there is
    // none.
    if (rc < 0) return Outcome::gave_up;
    uint32_t groups = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
    const uint32_t pairs = pcre2_get_ovector_count(data_.get());
    out.groups.assign(groups + 1, std::nullopt);
    // `rc` is one more than the highest group that took part, so later groups keep their nullopt.
    // For (\d+)(x)? on "ab 123 cd" it is 2, and group 2 stays empty.
    for (uint32_t i = 0; i <= groups && i < pairs && i < static_cast<uint32_t>(rc); ++i) {
      PCRE2_SIZE begin = ovector[2 * i], end = ovector[2 * i + 1];
      // An earlier group can be unset too, as the first one in (a)|(b) when "b" matches.
      if (begin == PCRE2_UNSET || end < begin) continue;
      out.groups[i] = std::string(subject.substr(begin, end - begin));
    }
    out.start = ovector[0];
    // A \K inside a lookahead can put the start after the end; clamping keeps start <= end for
    // callers that subtract them.
    out.end = ovector[1] < ovector[0] ? ovector[0] : ovector[1];
    return Outcome::matched;
  }

 private:
  const pcre2_code* code_;
  MatchData data_;
  MatchContext context_;
};

// The charge includes the cache lookup and any compiling, and is made whether or not the pattern
// matched. A spent budget returns before any of that work.
std::optional<RegexMatch> find(std::string_view pattern, std::string_view subject, RegexFlags flags,
                               Anchor anchor, RegexBudget* budget = nullptr) {
  if (budget && budget->exhausted()) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  Compiled code = cache().get(pattern, key_of(flags, anchor));
  RegexMatch m;
  const bool matched = code && Matcher(code.get()).run(subject, 0, m) == Outcome::matched;
  if (budget) budget->charge(std::chrono::steady_clock::now() - started);
  if (!matched) return std::nullopt;
  return m;
}

}  // namespace

// Copies the pattern in one pass, tracking whether it is inside a character class: there the set
// goes in bare, elsewhere it gets its own brackets. `a\s` becomes a[set], and `[\s,]` becomes
// [set,]. Malformed patterns are passed on for PCRE2 to reject.
std::string regex_translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  std::size_t class_start = 0;  // position just after "[" or "[^"
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      if (next == 's' || next == 'S') {
        std::string_view set = next == 's' ? SPACE_SET : NON_SPACE_SET;
        if (in_class) {
          out += set;
        } else {
          out += '[';
          out += set;
          out += ']';
        }
        ++i;
      } else if (next == 'Q') {  // literal run up to \E
        std::size_t end = pattern.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        // Copied whole, so that \s in a literal run stays a backslash and an "s". Without a
        // closing \E the run goes to the end of the pattern.
        out.append(pattern.substr(i, stop - i));
        i = stop - 1;
      } else {
        // Other escapes are copied as a pair: the second backslash of `\\s` cannot start a \s, nor
        // can `\]` close a class.
        out += c;
        out += next;
        ++i;
      }
      continue;
    }
    if (!in_class) {
      out += c;
      if (c == '[') {
        in_class = true;
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        class_start = out.size();
      }
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
      std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        // Taken in one piece, or the "]" of [:alpha:] would seem to end the surrounding class.
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    out += c;
    // A "]" in first place is a literal member. In `[]\s]` class_start is 1 and the first "]"
    // lands at index 1, so the class stays open until the last one.
    if (c == ']' && out.size() - 1 != class_start) in_class = false;
  }
  return out;
}

std::optional<RegexMatch> regex_search(std::string_view pattern, std::string_view subject,
                                       RegexFlags flags) {
  return find(pattern, subject, flags, Anchor::none);
}

std::optional<RegexMatch> regex_search(std::string_view pattern, std::string_view subject,
                                       RegexBudget* budget, RegexFlags flags) {
  return find(pattern, subject, flags, Anchor::none, budget);
}

std::optional<RegexMatch> regex_match(std::string_view pattern, std::string_view subject,
                                      RegexFlags flags) {
  return find(pattern, subject, flags, Anchor::start);
}

std::optional<RegexMatch> regex_fullmatch(std::string_view pattern, std::string_view subject,
                                          RegexFlags flags) {
  return find(pattern, subject, flags, Anchor::both);
}

// Shares its cache entry with an unanchored search using the same flags.
bool regex_is_valid(std::string_view pattern, RegexFlags flags) {
  return cache().get(pattern, key_of(flags, Anchor::none)) != nullptr;
}

std::string regex_replace(std::string_view pattern, std::string_view subject,
                          std::string_view replacement, RegexFlags flags) {
  Compiled code = cache().get(pattern, key_of(flags, Anchor::none));
  if (!code) return std::string(subject);
  Matcher matcher(code.get());
  std::string out;
  std::size_t offset = 0;  // where the next search starts
  std::size_t copied = 0;  // subject bytes already written
  RegexMatch m;
  // The bound is inclusive so that an empty match at the very end counts. For x* on "ab" with "-",
  // matches at 0, 1 and 2 build "-a", "-a-b" and "-a-b-".
  while (offset <= subject.size()) {
    const Outcome outcome = matcher.run(subject, offset, m);
    if (outcome == Outcome::gave_up) return std::string(subject);
    if (outcome == Outcome::none) break;
    out.append(subject.substr(copied, m.start - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c == '\\' && i + 1 < replacement.size()) {
        char next = replacement[i + 1];
        // One digit only: "\12" is group 1 followed by "2". "\0" gives the whole match, and a
        // number the pattern lacks gives nothing.
        if (next >= '0' && next <= '9') {
          auto g = static_cast<std::size_t>(next - '0');
          if (g < m.groups.size() && m.groups[g]) out += *m.groups[g];
          ++i;
          continue;
        }
        if (next == '\\') {
          out += '\\';
          ++i;
          continue;
        }
      }
      out += c;
    }
    copied = m.end;
    if (m.end == m.start) {  // empty match: step over one character
      if (m.end >= subject.size()) break;
      std::size_t pos = m.end;
      next_code_point(subject, pos);
      // The next search starts beyond this character, so it has to be written here. Without the
      // step the same empty match would be found forever.
      out.append(subject.substr(m.end, pos - m.end));
      copied = offset = pos;
    } else {
      offset = m.end;
    }
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace brimlet::base
