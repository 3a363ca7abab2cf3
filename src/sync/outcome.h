// What became of one object of a sync task, and its count in the service's
// metrics.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/process_metrics.h"
#include "sync/plan.h"

namespace vl {

// One object's sync: the action taken or tried, the cloud's status (0 when
// nothing was sent or no answer came), the outcome (Ok, or why the object
// failed, with the cloud's error text) and the resulting record.
template <class T>
struct SyncResult {
  SyncAction Action = SyncAction::kCreate;
  int CloudStatus = 0;
  Status Outcome;
  T Record;
};

// The outcome label of the object counter: "failed" for any failure, else
// "created", "updated", "skipped" or "deleted" by the action. A suspension
// and a reactivation are patches ("updated"); a held deletion sends
// nothing ("skipped").
inline std::string_view outcomeLabel(SyncAction action, bool ok) {
  if (!ok) return metrics::kFailed;
  switch (action) {
    case SyncAction::kCreate: return metrics::kCreated;
    case SyncAction::kUpdate: return metrics::kUpdated;
    case SyncAction::kUnchanged: return metrics::kSkipped;
    case SyncAction::kRemove: return metrics::kDeleted;
    case SyncAction::kSuspend: return metrics::kUpdated;
    case SyncAction::kReactivate: return metrics::kUpdated;
    case SyncAction::kHold: return metrics::kSkipped;
    case SyncAction::kUnreadable: break;
  }
  return metrics::kFailed;
}

// Counts one object of `kind` (metrics::kUserKind, metrics::kGroupKind).
inline void countObject(std::string_view kind, SyncAction action, bool ok) {
  metrics::CountSyncObject(kind, outcomeLabel(action, ok));
}

}  // namespace vl
