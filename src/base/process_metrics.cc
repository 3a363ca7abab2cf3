/*
 * Builds the service's metric families once, in a process-wide holder made on the first call to
 * pm(), and gives each layer one-call recorders. Every recorder first calls pm(), so whichever
 * runs first, a recorder or RegisterProcessMetrics, registers every family in Default(). A
 * recorder then picks a sample, through With(labels) for labelled families or Get() for unlabelled
 * ones, and bumps, sets or observes it. SyncObjectCount reads back the same sync-object counter
 * that the recorders write.
 */
#include "base/process_metrics.h"

#include <string>

namespace vl::metrics {
namespace {

// Seconds, from a few milliseconds (a loopback answer) to a minute (the
// client's stall limit).
const std::vector<double> kCloudLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Seconds, for whole directory searches: small trees take milliseconds,
// large paged ones minutes.
const std::vector<double> kDirectoryReadBounds = {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300};

// Fields are initialised in declaration order, so r is bound to the default registry before any
// family is added to it.
struct ProcessMetrics {
  Registry& r = Default();
  Family<Counter>& runs = r.AddCounter("vornlink_sync_runs_total", "Sync runs ended, by final status.", {"status"});
  Family<Gauge>& lastStart = r.AddGauge("vornlink_sync_last_run_start_timestamp_seconds",
                                        "Start of the last ended sync run, in unix seconds.");
  Family<Gauge>& lastEnd = r.AddGauge("vornlink_sync_last_run_end_timestamp_seconds",
                                      "End of the last ended sync run, in unix seconds.");
  Family<Gauge>& lastDuration =
      r.AddGauge("vornlink_sync_last_run_duration_seconds", "Duration of the last ended sync run.");
  // Absent until a run completes, so "no success yet" cannot pass for one
  // made at the epoch.
  Family<Gauge>& lastSuccess = r.AddGauge("vornlink_sync_last_success_timestamp_seconds",
                                          "End of the last sync run that ended Complete, in unix seconds.");
  Family<Counter>& objects = r.AddCounter("vornlink_sync_objects_total",
                                          "Directory objects handled by sync runs, by kind and outcome.",
                                          {"kind", "outcome"});
  Family<Counter>& cloudRequests = r.AddCounter(
      "vornlink_cloud_requests_total", "Exchanges with the Vorn cloud, by method and status class.",
      {"method", "class"});
  Family<Histogram>& cloudLatency = r.AddHistogram(
      "vornlink_cloud_request_duration_seconds", "Time from sending a cloud request to its whole answer.",
      kCloudLatencyBounds);
  Family<Histogram>& directoryRead = r.AddHistogram(
      "vornlink_directory_read_duration_seconds", "Duration of directory searches, connection included.",
      kDirectoryReadBounds);
  Family<Counter>& directoryEntries =
      r.AddCounter("vornlink_directory_entries_read_total", "Entries answered by directory searches.");
  Family<Gauge>& dataFileBytes = r.AddGauge("vornlink_data_file_size_bytes", "Size of the data file.");
  Family<Counter>& dataFileRewrites =
      r.AddCounter("vornlink_data_file_rewrites_total", "Rewrites (compactions) of the data file.");
  Family<Gauge>& progressStreams =
      r.AddGauge("vornlink_progress_streams", "Open sync progress streams (server-sent events).");
  Family<Gauge>& adminSessions = r.AddGauge("vornlink_admin_sessions", "Admin sessions held.");

  // Get() on an unlabelled family creates its one sample. lastSuccess is left out so it stays
  // absent, and no sample of a labelled family is made here.
  ProcessMetrics() {
    // Families without labels show their one sample from the start.
    for (Family<Gauge>* g : {&lastStart, &lastEnd, &lastDuration, &dataFileBytes, &progressStreams, &adminSessions}) {
      g->Get();
    }
    cloudLatency.Get();
    directoryRead.Get();
    directoryEntries.Get();
    dataFileRewrites.Get();
  }
};

ProcessMetrics& pm() {
  static ProcessMetrics* m = new ProcessMetrics;  // never destroyed: threads may record at exit
  return *m;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Groups by hundreds: 404 gives "4xx" and 503 gives "5xx". 0 (no answer) and anything outside
// 100..599 give "error".
std::string statusClass(int status) {
  if (status < 100 || status > 599) return "error";
  return std::to_string(status / 100) + "xx";
}

}  // namespace

void RegisterProcessMetrics() { (void)pm(); }

// End is the system clock at this call, in unix seconds. Start and duration come from the caller,
// so a clock step during the run can make end minus start differ from durationSeconds.
void CountRunEnd(std::string_view status, double startUnixSeconds, double durationSeconds) {
  ProcessMetrics& m = pm();
  m.runs.With({status}).Inc();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  m.lastStart.Get().Set(startUnixSeconds);
  m.lastEnd.Get().Set(now);
  m.lastDuration.Get().Set(durationSeconds);
  // Only the exact text "Complete" moves the success gauge; other statuses leave the last success
  // as it was.
  if (status == "Complete") m.lastSuccess.Get().Set(now);
}

// Checks run in order, so a failure wins over 304. For example, ok=true with status 304 gives
// skipped, and ok=true, 200 and existed=false gives created.
std::string_view AddUpdateOutcome(bool ok, int status, bool existed) {
  if (!ok) return kFailed;
  if (status == 304) return kSkipped;
  return existed ? kUpdated : kCreated;
}

void CountSyncObject(std::string_view kind, std::string_view outcome) { pm().objects.With({kind, outcome}).Inc(); }

double SyncObjectCount(std::string_view kind, std::string_view outcome) {
  // The labels go in the same order as in CountSyncObject (kind, then outcome); swapped, they
  // would name another sample.
  return pm().objects.With({kind, outcome}).Value();
}

void CountAddUpdate(std::string_view kind, bool ok, int status, bool existed) {
  CountSyncObject(kind, AddUpdateOutcome(ok, status, existed));
}

void CountDeletion(std::string_view kind, bool ok) { CountSyncObject(kind, ok ? kDeleted : kFailed); }

void CountCloudRequest(std::string_view method, int status, std::chrono::steady_clock::duration took) {
  ProcessMetrics& m = pm();
  m.cloudRequests.With({method, statusClass(status)}).Inc();
  // One latency histogram is shared by all methods and status classes, failed exchanges included.
  m.cloudLatency.Get().Observe(seconds(took));
}

// Recording in the destructor times a read that leaves its scope early, by return or by exception.
DirectoryRead::~DirectoryRead() { pm().directoryRead.Get().Observe(seconds(std::chrono::steady_clock::now() - start_)); }

void DirectoryRead::Entries(size_t n) { pm().directoryEntries.Get().Inc(static_cast<double>(n)); }

void CountDataFileRewrite() { pm().dataFileRewrites.Get().Inc(); }

void SetDataFileBytes(int64_t bytes) { pm().dataFileBytes.Get().Set(static_cast<double>(bytes)); }

// The gauge is the running sum of the deltas, so an open that has no matching -1 stays counted.
void AddProgressStreams(int delta) { pm().progressStreams.Get().Add(delta); }

void SetAdminSessions(size_t n) { pm().adminSessions.Get().Set(static_cast<double>(n)); }

}  // namespace vl::metrics
