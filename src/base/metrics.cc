/*
 * Implements the three metric types, how a family finds or makes the child for a set of label
 * values, and how the registry is rendered as exposition text. With searches the child map under
 * the shared lock using a borrowed key, and builds an owned key under the exclusive lock only when
 * the child is new. WriteExposition copies the family list under the registry lock; each family
 * then renders from a copied child list and from histogram snapshots.
 */
#include "base/metrics.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace vl::metrics {

// Sorting and dropping duplicate bounds lets Observe binary-search them and gives each bound
// exactly one bucket: {5, 1, 1} becomes {1, 5}.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // There is one more bucket than bounds, for values above the last bound.
  buckets_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v ("le" is inclusive); past
  // the last bound, the +Inf bucket.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {1, 5}, the value 1 lands in bucket 0, 3 in bucket 1 and 7 in bucket 2.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // The running sum turns per-bucket counts into cumulative ones: counts 2, 3, 1 become 2, 5, 6.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // A scrape racing an observation may see the bucket before the count;
  // the +Inf bucket and the count are the same number by definition.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class M>
int Family<M>::KeyLess::compare(const std::vector<std::string>& a, const Wanted& b) {
  const std::string_view* given = b.given.begin();
  // Positions past the given values compare as empty strings, so With({"x"}) on labels (a, b)
  // looks for {"x", ""}.
  for (size_t i = 0; i < a.size() && i < b.size; ++i) {
    const std::string_view v = i < b.given.size() ? given[i] : std::string_view();
    if (int c = std::string_view(a[i]).compare(v); c != 0) return c;
  }
  return a.size() < b.size ? -1 : a.size() > b.size ? 1 : 0;
}

template <class M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  // The key borrows the caller's values, so finding an existing child allocates nothing.
  const Wanted wanted{values, labelNames_.size()};
  {
    ReaderLock lock(mu_);
    if (auto it = children_.find(wanted); it != children_.end()) return *it->second;
  }
  // The owned key is padded and truncated the same way compare reads a Wanted, so the lookup above
  // and the insert below agree on the key.
  std::vector<std::string> key(labelNames_.size());
  size_t i = 0;
  for (std::string_view v : values) {
    if (i == key.size()) break;
    key[i++] = std::string(v);
  }
  WriterLock lock(mu_);
  // Another thread may have added this child between the two locks; operator[] then finds that
  // slot, so a key never gets a second child.
  auto& slot = children_[std::move(key)];
  if (!slot) {
    if constexpr (std::is_same_v<M, Histogram>) {
      slot = std::make_unique<Histogram>(bounds_);
    } else {
      slot = std::make_unique<M>();
    }
  }
  // The child sits behind a unique_ptr, so its address survives later inserts and the reference
  // stays valid.
  return *slot;
}

template <class M>
std::vector<std::pair<std::vector<std::string>, const M*>> Family<M>::Children() const {
  std::vector<std::pair<std::vector<std::string>, const M*>> out;
  ReaderLock lock(mu_);
  for (const auto& [values, child] : children_) out.emplace_back(values, child.get());
  return out;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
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

// Unlike label values, double quotes are left as they are.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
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

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers as integers (counts, byte sizes, unix seconds); the rest
  // in the shortest form that reads back to the same double.
  if (std::trunc(v) == v && std::fabs(v) < 1e15) {
    // Below 1e15 the cast to long long cannot overflow; 42.0 prints as "42".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, end);
  }
  // Fractions and large values take the shortest round-trip form; for example, 0.25 prints as
  // "0.25".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

namespace {

// `{a="x",b="y"}` from label names and values, plus an optional extra pair
// (a histogram's "le"); "" when there is nothing to show.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  // values must hold at least names.size() entries. Names {m}, values {"GET"} and le="0.5" give
  // {m="GET",le="0.5"}; the extra value is written unescaped.
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

template <class M>
void writeHeader(std::string& out, const Family<M>& f, const char* type) {
  out += "# HELP " + f.Name() + " " + EscapeHelp(f.Help()) + "\n";
  out += "# TYPE " + f.Name() + " " + type + "\n";
}

template <class M>
void writeSimple(std::string& out, const Family<M>& f, const char* type) {
  writeHeader(out, f, type);
  for (const auto& [values, child] : f.Children()) {
    out += f.Name() + labelText(f.LabelNames(), values) + " " + FormatValue(child->Value()) + "\n";
  }
}

}  // namespace

template <>
void Family<Counter>::WriteTo(std::string& out) const {
  writeSimple(out, *this, "counter");
}

template <>
void Family<Gauge>::WriteTo(std::string& out) const {
  writeSimple(out, *this, "gauge");
}

template <>
void Family<Histogram>::WriteTo(std::string& out) const {
  writeHeader(out, *this, "histogram");
  // Bounds {1, 5} with observations 0.5, 3 and 9 give le="1" 1, le="5" 2, le="+Inf" 3, followed by
  // _sum 12.5 and _count 3.
  for (const auto& [values, child] : Children()) {
    const Histogram::Snapshot s = child->Read();
    for (size_t i = 0; i < s.bounds.size(); ++i) {
      out += name_ + "_bucket" + labelText(labelNames_, values, "le", FormatValue(s.bounds[i])) + " " +
             std::to_string(s.cumulative[i]) + "\n";
    }
    // The +Inf line uses the snapshot count, which equals the last cumulative bucket.
    out += name_ + "_bucket" + labelText(labelNames_, values, "le", "+Inf") + " " + std::to_string(s.count) + "\n";
    out += name_ + "_sum" + labelText(labelNames_, values) + " " + FormatValue(s.sum) + "\n";
    out += name_ + "_count" + labelText(labelNames_, values) + " " + std::to_string(s.count) + "\n";
  }
}

// Explicit instantiations make the member definitions in this file usable from other files for the
// three metric types.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class F>
F& Registry::add(std::unique_ptr<F> f) {
  // The reference is taken before the move empties f; the family's heap address stays the same
  // when the vector grows.
  F& ref = *f;
  MutexLock lock(mu_);
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames)));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labelNames)));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labelNames) {
  // Bounds go last to the family; each child's Histogram sorts and dedupes its own copy of them.
  return add(std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labelNames),
                                                 std::move(bounds)));
}

std::string Registry::WriteExposition() const {
  std::vector<const FamilyBase*> families;
  {
    MutexLock lock(mu_);
    for (const auto& f : families_) families.push_back(f.get());
  }
  // Families are never removed, so the pointers stay good once the list's
  // lock is let go; each family locks its own children.
  std::string out;
  for (const FamilyBase* f : families) f->WriteTo(out);
  return out;
}

Registry& Default() {
  static Registry* r = new Registry;  // never destroyed: threads may record at exit
  return *r;
}

}  // namespace vl::metrics
