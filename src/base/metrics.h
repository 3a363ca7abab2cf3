// A small in-process metrics registry: counters, gauges and histograms,
// each a family with fixed label names and one child per label-value
// combination, rendered in the Prometheus text exposition format (0.0.4).
//
// Recording is cheap: a child is found without allocating, under its
// family's lock held shared (made under the lock held exclusively the first
// time), and then updated with relaxed atomics; callers on hot paths may
// also keep the reference `With` answers. Children are never removed, so
// those references stay valid for the registry's life.
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace vl::metrics {

// A value that only goes up.
class Counter {
 public:
  void Inc(double by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that is set, or moved up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds (ascending,
// +Inf implied), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// What the registry keeps of every family: its rendering.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  // Appends HELP, TYPE and the sample lines.
  virtual void WriteTo(std::string& out) const = 0;
};

// One metric name with its children. `M` is Counter, Gauge or Histogram.
template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<double> bounds = {})
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  // The child for these label values, in the order of the label names
  // (missing values are empty, extra ones dropped). Made on first use.
  M& With(std::initializer_list<std::string_view> values);
  // The child of a family without labels.
  M& Get() { return With({}); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Label values -> child, copied pointers (children live as long as the family).
  std::vector<std::pair<std::vector<std::string>, const M*>> Children() const;
  void WriteTo(std::string& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;  // histograms only
  // The label values asked for: the first `size` of `given`, empty past its end.
  struct Wanted {
    std::initializer_list<std::string_view> given;
    size_t size;
  };
  // Orders stored label values, and finds them by the values asked for
  // without making a key.
  struct KeyLess {
    using is_transparent = void;
    static int compare(const std::vector<std::string>& a, const Wanted& b);
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a < b; }
    bool operator()(const std::vector<std::string>& a, const Wanted& b) const { return compare(a, b) < 0; }
    bool operator()(const Wanted& a, const std::vector<std::string>& b) const { return compare(b, a) > 0; }
  };

  mutable SharedMutex mu_;  // guards children_; shared to find a child, exclusive to add one
  std::map<std::vector<std::string>, std::unique_ptr<M>, KeyLess> children_ GUARDED_BY(mu_);
};

class Registry {
 public:
  // Each adds a family and answers it; the family lives as long as the
  // registry. Names must be unique (not checked beyond a debug assertion).
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labelNames = {});

  // Every family in the order added: HELP and TYPE lines, then one sample
  // line per child (histograms: cumulative _bucket lines ending le="+Inf",
  // _sum, _count). Families without children show only HELP and TYPE.
  std::string WriteExposition() const;

 private:
  template <class F>
  F& add(std::unique_ptr<F> f);

  mutable Mutex mu_;  // guards families_ (the list; each family locks itself)
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

// Text helpers of the exposition format, exposed for tests.
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// The process-wide registry. Never destroyed.
Registry& Default();

}  // namespace vl::metrics
