#pragma once
// A small metrics registry: counters, gauges and histograms, each a family of series told
// apart by label values, rendered in the Prometheus text exposition format (version 0.0.4).
// Every operation is thread-safe; updates take one family's mutex for a map look-up, so the
// job path pays a few hundred nanoseconds per update at most.
//
// A family keeps at most SERIES_LIMIT series: values past that are dropped (and counted in
// the registry's own brimlet_metrics_dropped_total), so that no label fed from outside can
// grow the registry without bound.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"

namespace brimlet::ops::metrics {

inline constexpr std::size_t SERIES_LIMIT = 500;
// Label values are cut to this many bytes (at a UTF-8 boundary) before they are used.
inline constexpr std::size_t LABEL_VALUE_MAX = 120;

// A label value in the text format: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A HELP text in the text format: backslash and line feed escaped.
std::string escape_help(std::string_view text);
// A sample value: integers without a fraction, +Inf/-Inf/NaN as the format spells them.
std::string format_value(double value);

using LabelValues = std::vector<std::string>;

class Family {
 public:
  Family(std::string name, std::string help, std::string type, std::vector<std::string> labels);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const noexcept { return name_; }
  // HELP, TYPE and every series, each line ending in "\n".
  void render(std::string& out) const BRIMLET_EXCLUDES(mutex_);

 protected:
  // The label part "{a="x",b="y"}" ("" without labels), with `extra` ("le=\"0.5\"") last.
  std::string label_text(const LabelValues& values, std::string_view extra = {}) const;
  // The values as the family keys them: cut, and as many as it has label names (missing
  // ones empty, extra ones ignored).
  LabelValues key_of(std::initializer_list<std::string_view> values) const;
  virtual void render_series(std::string& out) const BRIMLET_REQUIRES(mutex_) = 0;
  // Whether another series may be added; counts the drop when not.
  bool room_for_one_more(std::size_t size) const;

  mutable base::Mutex mutex_;

 private:
  std::string name_, help_, type_;
  std::vector<std::string> labels_;
};

// Only goes up.
class CounterFamily final : public Family {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labels);
  // Adds `by` (>= 0; anything else is ignored) to the series of `values`.
  void add(std::initializer_list<std::string_view> values, double by = 1) BRIMLET_EXCLUDES(mutex_);
  double value(std::initializer_list<std::string_view> values) const BRIMLET_EXCLUDES(mutex_);

 private:
  void render_series(std::string& out) const override BRIMLET_REQUIRES(mutex_);
  std::map<LabelValues, double> series_ BRIMLET_GUARDED_BY(mutex_);
};

// Goes up and down; set to what it measures.
class GaugeFamily final : public Family {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> labels);
  void set(std::initializer_list<std::string_view> values, double to) BRIMLET_EXCLUDES(mutex_);
  void add(std::initializer_list<std::string_view> values, double by) BRIMLET_EXCLUDES(mutex_);
  double value(std::initializer_list<std::string_view> values) const BRIMLET_EXCLUDES(mutex_);
  // Forgets every series (for gauges set anew from a fresh reading).
  void clear() BRIMLET_EXCLUDES(mutex_);

 private:
  void render_series(std::string& out) const override BRIMLET_REQUIRES(mutex_);
  std::map<LabelValues, double> series_ BRIMLET_GUARDED_BY(mutex_);
};

// Observations counted into cumulative buckets with upper bounds `bounds` (ascending), plus
// +Inf, with their sum and count.
class HistogramFamily final : public Family {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                  std::vector<double> bounds);
  void observe(std::initializer_list<std::string_view> values, double value)
      BRIMLET_EXCLUDES(mutex_);
  // Observations so far in the series of `values`.
  std::uint64_t count(std::initializer_list<std::string_view> values) const
      BRIMLET_EXCLUDES(mutex_);

 private:
  struct Series {
    std::vector<std::uint64_t> buckets;  // per bound, not cumulative; +Inf is the count
    std::uint64_t count = 0;
    double sum = 0;
  };
  void render_series(std::string& out) const override BRIMLET_REQUIRES(mutex_);
  std::vector<double> bounds_;
  std::map<LabelValues, Series> series_ BRIMLET_GUARDED_BY(mutex_);
};

// Families by name, rendered in the order they were made. Making a family under a name
// already taken returns the existing one when it is of the same kind (a ValueError when not).
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterFamily& counter(std::string name, std::string help, std::vector<std::string> labels = {})
      BRIMLET_EXCLUDES(mutex_);
  GaugeFamily& gauge(std::string name, std::string help, std::vector<std::string> labels = {})
      BRIMLET_EXCLUDES(mutex_);
  HistogramFamily& histogram(std::string name, std::string help, std::vector<std::string> labels,
                             std::vector<double> bounds) BRIMLET_EXCLUDES(mutex_);

  // The whole registry in the text format.
  std::string render() const BRIMLET_EXCLUDES(mutex_);

 private:
  template <class F, class... Args>
  F& family(std::string name, Args&&... args) BRIMLET_EXCLUDES(mutex_);

  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_ BRIMLET_GUARDED_BY(mutex_);
};

// Series dropped over SERIES_LIMIT, all registries together.
std::uint64_t dropped_series() noexcept;

}  // namespace brimlet::ops::metrics
