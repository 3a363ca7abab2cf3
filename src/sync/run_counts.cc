/*
 * Sums the user and group counters per outcome into one tally, and turns two tallies into per-run
 * counts by subtraction.
 */
#include "sync/run_counts.h"

#include <cmath>

#include "base/process_metrics.h"

namespace vl {

ObjectTally ReadObjectTally() {
  auto both = [](std::string_view outcome) {
    return metrics::SyncObjectCount(metrics::kUserKind, outcome) + metrics::SyncObjectCount(metrics::kGroupKind, outcome);
  };
  return ObjectTally{both(metrics::kCreated), both(metrics::kUpdated), both(metrics::kSkipped),
                     both(metrics::kDeleted), both(metrics::kSuspended), both(metrics::kFailed)};
}

void CountsBetween(const ObjectTally& from, const ObjectTally& to, SyncCounts& counts) {
  // A counter that fell (b < a) counts 0, and the difference is rounded: from 3 to 7 gives 4, and
  // from 5 to 2 gives 0. Skipped becomes Unchanged.
  auto diff = [](double a, double b) { return static_cast<int64_t>(std::llround(b > a ? b - a : 0)); };
  counts.Created = diff(from.Created, to.Created);
  counts.Updated = diff(from.Updated, to.Updated);
  counts.Unchanged = diff(from.Skipped, to.Skipped);
  counts.Deleted = diff(from.Deleted, to.Deleted);
  counts.Suspended = diff(from.Suspended, to.Suspended);
  counts.Failed = diff(from.Failed, to.Failed);
}

}  // namespace vl
