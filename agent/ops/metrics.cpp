/*
 * Keeps counters, gauges and histograms in memory and writes them in the Prometheus text format. A
 * Registry owns the families and hands out references to them; an update builds a key from its
 * label values, then locks that family and changes one series. Rendering holds the registry's lock
 * and takes the families' locks in turn, so a scrape is consistent within a family but not across
 * families. A series appears at its first update, up to a fixed limit per family; updates that
 * would need one more are discarded and counted.
 */
#include "agent/ops/metrics.hpp"

#include <atomic>
#include <cmath>
#include <typeinfo>

#include <fmt/format.h>

#include "base/error.hpp"

namespace brimlet::ops::metrics {
namespace {

// One count for the whole process, shared by the families. It guards no other data, so relaxed
// ordering is enough.
std::atomic<std::uint64_t> dropped{0};

// The first `limit` bytes of `text`, not cutting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Steps back while the first byte left out is a UTF-8 continuation byte (10xxxxxx). "aé" is 61
  // C3 A9: with limit 2, A9 is a continuation, so `end` moves to 1 and the result is "a".
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

// Label values stand between double quotes on one line, so a raw quote or newline would break the
// sample line. Backslashes are doubled so that the escapes stay unambiguous.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Help text is not quoted in the format, so double quotes pass through unchanged here.
std::string escape_help(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole values are written without a fraction or exponent: 3.0 gives "3", 0.25 goes to the last
  // line. The 1e15 bound keeps the cast inside int64 range.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

std::uint64_t dropped_series() noexcept {
  return dropped.load(std::memory_order_relaxed);
}

// ---- families -------------------------------------------------------------------------------

Family::Family(std::string name, std::string help, std::string type,
               std::vector<std::string> labels)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(std::move(type)),
      labels_(std::move(labels)) {}

// Holds mutex_ around render_series, so the overrides read their series without locking. The HELP
// and TYPE lines appear even when the family has no series.
void Family::render(std::string& out) const {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escape_help(help_), name_, type_);
  base::MutexLock lock(mutex_);
  render_series(out);
}

// Expects `values` as key_of made it, one per label. `extra` is a ready-made pair and is added
// unescaped: label state with value pending and extra le="5" gives {state="pending",le="5"}. With
// neither labels nor extra the braces are left out.
std::string Family::label_text(const LabelValues& values, std::string_view extra) const {
  if (labels_.empty() && extra.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}=\"{}\"", labels_[i], escape_label_value(values[i]));
  }
  if (!extra.empty()) {
    if (!labels_.empty()) out += ',';
    out += extra;
  }
  return out + "}";
}

// The key has exactly one entry per label: missing values become empty and surplus ones are
// ignored. Values are cut before the lookup, so two long ones that agree up to LABEL_VALUE_MAX
// share a series.
LabelValues Family::key_of(std::initializer_list<std::string_view> values) const {
  LabelValues key;
  key.reserve(labels_.size());
  auto it = values.begin();
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    key.emplace_back(it != values.end() ? cut(*it++, LABEL_VALUE_MAX) : std::string_view());
  }
  return key;
}

// Called with the family's mutex held, and only when a key is new, so existing series go on
// updating at the limit. Each refused update counts, so one unseen label set updated five times
// adds 5.
bool Family::room_for_one_more(std::size_t size) const {
  if (size < SERIES_LIMIT) return true;
  dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labels)
    : Family(std::move(name), std::move(help), "counter", std::move(labels)) {}

void CounterFamily::add(std::initializer_list<std::string_view> values, double by) {
  // Written as a negation so that NaN is refused along with negative amounts; a counter may only
  // grow. Zero passes and creates the series at 0.
  if (!(by >= 0)) return;
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    if (!room_for_one_more(series_.size())) return;
    it = series_.emplace(std::move(key), 0.0).first;
  }
  it->second += by;
}

// Reading an unknown series gives 0 and does not create it, so a lookup uses up no room under the
// limit.
double CounterFamily::value(std::initializer_list<std::string_view> values) const {
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second;
}

void CounterFamily::render_series(std::string& out) const {
  for (const auto& [key, value] : series_)
    out += fmt::format("{}{} {}\n", name(), label_text(key), format_value(value));
}

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> labels)
    : Family(std::move(name), std::move(help), "gauge", std::move(labels)) {}

// Replaces the value, unlike add(), and takes any double, NaN and infinities included.
void GaugeFamily::set(std::initializer_list<std::string_view> values, double to) {
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    if (!room_for_one_more(series_.size())) return;
    it = series_.emplace(std::move(key), 0.0).first;
  }
  it->second = to;
}

// `by` may be negative. A new series starts from 0, so a first add of -1 leaves -1.
void GaugeFamily::add(std::initializer_list<std::string_view> values, double by) {
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    if (!room_for_one_more(series_.size())) return;
    it = series_.emplace(std::move(key), 0.0).first;
  }
  it->second += by;
}

double GaugeFamily::value(std::initializer_list<std::string_view> values) const {
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second;
}

// Frees the family's whole room under SERIES_LIMIT, so label sets refused earlier can be created
// again. References to the family stay valid.
void GaugeFamily::clear() {
  base::MutexLock lock(mutex_);
  series_.clear();
}

void GaugeFamily::render_series(std::string& out) const {
  for (const auto& [key, value] : series_)
    out += fmt::format("{}{} {}\n", name(), label_text(key), format_value(value));
}

HistogramFamily::HistogramFamily(std::string name, std::string help,
                                 std::vector<std::string> labels, std::vector<double> bounds)
    : Family(std::move(name), std::move(help), "histogram", std::move(labels)),
      bounds_(std::move(bounds)) {}

void HistogramFamily::observe(std::initializer_list<std::string_view> values, double value) {
  // One NaN would turn the running sum into NaN for good.
  if (std::isnan(value)) return;
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    if (!room_for_one_more(series_.size())) return;
    // One bucket per bound; there is none for +Inf, which rendering takes from `count`.
    it = series_.emplace(std::move(key), Series{std::vector<std::uint64_t>(bounds_.size())}).first;
  }
  Series& s = it->second;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Only the first bound that fits is counted, which relies on `bounds_` being in ascending
    // order. Bounds are inclusive: with {1, 5}, a value of 5 goes to the second bucket and 9 to
    // none, though it still enters count and sum.
    if (value <= bounds_[i]) {
      ++s.buckets[i];
      break;
    }
  }
  ++s.count;
  s.sum += value;
}

std::uint64_t HistogramFamily::count(std::initializer_list<std::string_view> values) const {
  LabelValues key = key_of(values);
  base::MutexLock lock(mutex_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.count;
}

// Buckets are stored separately and summed here, since the format wants cumulative ones. Bounds
// {1, 5} with 0.5, 3 and 9 observed hold {1, 1} and count 3, and print 1, 2 and 3 for le 1, 5 and
// +Inf, then sum 12.5.
void HistogramFamily::render_series(std::string& out) const {
  for (const auto& [key, s] : series_) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      cumulative += s.buckets[i];
      out += fmt::format("{}_bucket{} {}\n", name(),
                         label_text(key, fmt::format("le=\"{}\"", format_value(bounds_[i]))),
                         cumulative);
    }
    out += fmt::format("{}_bucket{} {}\n", name(), label_text(key, "le=\"+Inf\""), s.count);
    out += fmt::format("{}_sum{} {}\n", name(), label_text(key), format_value(s.sum));
    out += fmt::format("{}_count{} {}\n", name(), label_text(key), s.count);
  }
}

// ---- registry -------------------------------------------------------------------------------

template <class F, class... Args>
F& Registry::family(std::string name, Args&&... args) {
  // Held over both search and insertion, so two threads asking for a new name get the same family.
  base::MutexLock lock(mutex_);
  for (const auto& f : families_) {
    if (f->name() != name) continue;
    // A match returns the existing family and ignores the help, labels and bounds passed now, so
    // callers can ask again on each use, as sample_queue does.
    if (auto* same = dynamic_cast<F*>(f.get())) return *same;
    throw ValueError(fmt::format("metric {} already exists as another kind", name));
  }
  // Families are held by pointer, so growth of the vector does not invalidate references handed
  // out earlier.
  families_.push_back(std::make_unique<F>(std::move(name), std::forward<Args>(args)...));
  return static_cast<F&>(*families_.back());
}

CounterFamily& Registry::counter(std::string name, std::string help,
                                 std::vector<std::string> labels) {
  return family<CounterFamily>(std::move(name), std::move(help), std::move(labels));
}

GaugeFamily& Registry::gauge(std::string name, std::string help, std::vector<std::string> labels) {
  return family<GaugeFamily>(std::move(name), std::move(help), std::move(labels));
}

HistogramFamily& Registry::histogram(std::string name, std::string help,
                                     std::vector<std::string> labels, std::vector<double> bounds) {
  return family<HistogramFamily>(std::move(name), std::move(help), std::move(labels),
                                 std::move(bounds));
}

// Families come out in the order they were created. Looking up or creating a family waits until
// the rendering ends, but updates through a reference already held wait only for their own family.
std::string Registry::render() const {
  std::string out;
  base::MutexLock lock(mutex_);
  for (const auto& f : families_)
    f->render(out);
  return out;
}

}  // namespace brimlet::ops::metrics
