#include "base/perf_timer.h"

#include "base/test_mode.h"

namespace vl {

// The test-mode timing records are process-wide like the metrics registry:
// written from any layer (directory, cloud, sync) and read by the test page.
PerfRecord<ADServicePerformance>& adPerf() {
  static PerfRecord<ADServicePerformance> r;
  return r;
}

PerfRecord<SyncServicePerformance>& syncPerf() {
  static PerfRecord<SyncServicePerformance> r;
  return r;
}

PerfRecord<VornServicePerformance>& vornPerf() {
  static PerfRecord<VornServicePerformance> r;
  return r;
}

PerfTimer::PerfTimer(Writer write, std::string functionName, SourceSite site)
    : write_(write), on_(TestMode()) {
  if (!on_) return;
  entry_.FileName = site.file_name();
  entry_.FunctionName = std::move(functionName);
  entry_.StartTime = Time::Now();
  start_ = std::chrono::steady_clock::now();
}

PerfTimer::~PerfTimer() {
  if (!on_) return;
  entry_.RuntimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  write_(entry_);
}

}  // namespace vl
