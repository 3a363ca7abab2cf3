// The per-run object counts (data/sync_run.h SyncCounts), taken from the
// process-wide object counters (base/process_metrics.h) as the difference
// between a reading at the run's start and one at its end. One run goes at
// a time and only runs count objects, so the difference is the run's own.
#pragma once

#include "data/sync_run.h"

namespace vl {

// The object counters at one moment, users and groups together.
struct ObjectTally {
  double Created = 0;
  double Updated = 0;
  double Skipped = 0;
  double Deleted = 0;
  double Suspended = 0;
  double Failed = 0;
};

ObjectTally ReadObjectTally();

// Sets the counts of `counts` that `to - from` gives (Held is left as it is).
void CountsBetween(const ObjectTally& from, const ObjectTally& to, SyncCounts& counts);

}  // namespace vl
