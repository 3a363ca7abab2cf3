// Timing records of a few expensive operations, filled in test mode only
// (TestMode()). Each process-wide record is replaced whole under its own
// mutex; readers get a copy. The records are process-wide like the metrics
// registry: test-mode timing figures of the whole process, read by the
// test-mode routes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/source_site.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vl {

struct PerfDataEntry {
  std::string FileName;      // source file of the measured operation
  std::string FunctionName;  // its qualified name
  Time StartTime;
  double RuntimeSeconds = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FileName", "fileName", self.FileName);
    v("FunctionName", "functionName", self.FunctionName);
    v("StartTime", "startTime", self.StartTime);
    v("RuntimeSeconds", "runtimeSeconds", self.RuntimeSeconds);
  }
};

struct ADServicePerformance {
  PerfDataEntry AllUserQuery;
  PerfDataEntry FilteredUserQuery;  // never filled
  PerfDataEntry GroupQuery;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("AllUserQuery", "allUserQuery", self.AllUserQuery);
    v("FilteredUserQuery", "filteredUserQuery", self.FilteredUserQuery);
    v("GroupQuery", "allGroupAndUserQuery", self.GroupQuery);
  }
};

struct SyncServicePerformance {
  PerfDataEntry SyncUsers;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("SyncUsers", "syncADUsers", self.SyncUsers);
  }
};

struct VornServicePerformance {
  PerfDataEntry GetGroups;
  PerfDataEntry GetUsers;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GetGroups", "GetVornGroups", self.GetGroups);
    v("GetUsers", "GetVornUsers", self.GetUsers);
  }
};

// A process-wide record: Get() copies, Update(f) calls f(record&) under the
// lock. Only short assignments belong in f.
template <class T>
class PerfRecord {
 public:
  T Get() const {
    MutexLock lock(mu_);
    return value_;
  }
  template <class F>
  void Update(F&& f) {
    MutexLock lock(mu_);
    f(value_);
  }
  void Clear() { Update([](T& v) { v = T{}; }); }

 private:
  mutable Mutex mu_;  // guards value_
  T value_ GUARDED_BY(mu_);
};

PerfRecord<ADServicePerformance>& adPerf();
PerfRecord<SyncServicePerformance>& syncPerf();
PerfRecord<VornServicePerformance>& vornPerf();

// Times one call in test mode: notes the start on construction and, on every
// way out (destruction), hands the finished entry to `write`. Outside test
// mode it does nothing. The entry is written on the measuring thread; the
// write is a short copy under the record's lock.
class PerfTimer {
 public:
  using Writer = void (*)(const PerfDataEntry&);
  PerfTimer(Writer write, std::string functionName,
            SourceSite site = SourceSite::current());
  ~PerfTimer();
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

 private:
  Writer write_;
  PerfDataEntry entry_;
  std::chrono::steady_clock::time_point start_;
  bool on_;
};

}  // namespace vl
