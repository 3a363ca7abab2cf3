// What became of one object of a sync task, and its count in the service's
// metrics.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/process_metrics.h"
#include "sync/plan.h"

namespace vl {

// One object's sync: the action taken or tried, the cloud's status (0 when
// nothing was sent or no answer came), the outcome (Ok, or why the object
// failed, with the cloud's error text) and the resulting record.
template <class T>
struct SyncResult {
  SyncResult() = default;
  SyncResult(SyncAction action, int cloudStatus, Status outcome, T record, std::string cloudText = {})
      : Action(action), CloudStatus(cloudStatus), Outcome(std::move(outcome)), Record(std::move(record)),
        CloudText(std::move(cloudText)) {}

  SyncAction Action = SyncAction::kCreate;
  int CloudStatus = 0;
  Status Outcome;
  T Record;
  std::string CloudText;  // the cloud's answer to a failed request ("" otherwise)
};

// The outcome label of the object counter: "failed" for any failure, else
// "created", "updated", "skipped", "deleted" or "suspended" by the action.
// A reactivation is a patch ("updated"); a held deletion sends nothing
// ("skipped").
inline std::string_view outcomeLabel(SyncAction action, bool ok) {
  if (!ok) return metrics::kFailed;
  switch (action) {
    case SyncAction::kCreate: return metrics::kCreated;
    case SyncAction::kUpdate: return metrics::kUpdated;
    case SyncAction::kUnchanged: return metrics::kSkipped;
    case SyncAction::kRemove: return metrics::kDeleted;
    case SyncAction::kSuspend: return metrics::kSuspended;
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
