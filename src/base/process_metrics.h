// The service's own metrics in the process-wide registry, and the one-call
// recorders the layers use. Every name carries the "vornlink_" prefix.
//
// Recording never changes what the caller does: each recorder only bumps
// atomics (the first use of a label combination also takes a short lock).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/metrics.h"

namespace vl::metrics {

// Object kinds and outcomes of the sync counters.
inline constexpr std::string_view kUserKind = "user";
inline constexpr std::string_view kGroupKind = "group";
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kFailed = "failed";

// Makes sure every family exists, so a scrape lists them all (with HELP and
// TYPE) before anything was recorded. Called by the scrape handler; cheap
// after the first call.
void RegisterProcessMetrics();

// A run that ended with `status` ("Complete", "Failures", "Failed"); it
// started at `startUnixSeconds` and took `durationSeconds`. Also sets the
// last run's start, end (now) and duration gauges.
void CountRunEnd(std::string_view status, double startUnixSeconds, double durationSeconds);

// One add-or-update of a `kind` object: failed when !ok, skipped when
// nothing was sent (status 304), else updated when the object was known
// (`existed`), created when not.
std::string_view AddUpdateOutcome(bool ok, int status, bool existed);
void CountAddUpdate(std::string_view kind, bool ok, int status, bool existed);
// One deletion of a `kind` object, deleted or failed.
void CountDeletion(std::string_view kind, bool ok);
void CountSyncObject(std::string_view kind, std::string_view outcome);
// How many `kind` objects have had `outcome` since the process started (the
// counter above), for the per-run counts taken as differences.
double SyncObjectCount(std::string_view kind, std::string_view outcome);

// One exchange with the cloud: its method, its status (0: no answer) and
// how long it took.
void CountCloudRequest(std::string_view method, int status, std::chrono::steady_clock::duration took);

// Times one directory read from construction to destruction; Entries adds
// the entries it answered.
class DirectoryRead {
 public:
  DirectoryRead() : start_(std::chrono::steady_clock::now()) {}
  ~DirectoryRead();
  DirectoryRead(const DirectoryRead&) = delete;
  DirectoryRead& operator=(const DirectoryRead&) = delete;
  void Entries(size_t n);

 private:
  std::chrono::steady_clock::time_point start_;
};

// The data file: one finished rewrite (compaction); its size, read at scrape.
void CountDataFileRewrite();
void SetDataFileBytes(int64_t bytes);

// Progress streams opened (+1) and closed (-1).
void AddProgressStreams(int delta);
// Admin sessions held, read at scrape.
void SetAdminSessions(size_t n);

}  // namespace vl::metrics
