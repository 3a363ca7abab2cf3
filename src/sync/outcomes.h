// The per-object outcomes of the current run (data/run_outcomes.h): a small
// collector owned by the sync engine, filled at the one place where each
// object's result is counted (noteObject) and stored with the run's final
// record.
//
// Cost: an unchanged object records nothing (it is counted in the run's
// counts only); a changed or failed one takes the collector's lock for one
// push. Memory stays bounded: at most the cap of entries, failures kept
// first (a failure displaces a kept success once the cap is reached), and
// the entries left out are counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/run_outcomes.h"
#include "data/users.h"
#include "sync/outcome.h"

namespace vl {

// The outcome of one object by its sync action and whether it succeeded;
// none for an object left unchanged. Every SyncAction maps here, and only
// here.
std::optional<OutcomeAction> outcomeActionOf(SyncAction action, bool ok);

// Thread-safe.
class OutcomeCollector {
 public:
  // Forgets everything: a new run begins. The cap stays.
  void Reset();
  // Keeps one entry (the error text is cut to kMaxOutcomeErrorBytes).
  void Record(std::string_view kind, const std::string& externalId, const std::string& name, OutcomeAction action,
              int status = 0, std::string_view error = {}, std::string deleteAfter = {});
  // The run's outcomes, sorted (SortOutcomes); the collector is emptied.
  RunOutcomes Take(const std::string& syncId, int64_t unchanged);
  // The most entries kept (kMaxRunOutcomes by default; tests lower it).
  void SetCap(int64_t cap);

 private:
  mutable Mutex mu_;  // guards everything below
  std::vector<ObjectOutcome> failures_ GUARDED_BY(mu_);
  std::vector<ObjectOutcome> others_ GUARDED_BY(mu_);
  int64_t omitted_ GUARDED_BY(mu_) = 0;
  int64_t cap_ GUARDED_BY(mu_) = kMaxRunOutcomes;
};

// The serving engine's collector (sync/engine.cc).
OutcomeCollector& runOutcomes();

// One object's result: counted in the metrics (countObject) and, unless
// unchanged, recorded. `cloudText` is the cloud's answer to a failed request,
// `deleteAfter` a suspension's deletion date.
void noteObject(std::string_view kind, const std::string& externalId, const std::string& name, SyncAction action,
                int cloudStatus, const Status& outcome, std::string_view cloudText = {},
                std::string deleteAfter = {});
inline void noteObject(const User& u, SyncAction action, int cloudStatus, const Status& outcome,
                       std::string_view cloudText = {}, std::string deleteAfter = {}) {
  noteObject(metrics::kUserKind, u.ExternalId, u.UserName, action, cloudStatus, outcome, cloudText,
             std::move(deleteAfter));
}
inline void noteObject(const Group& g, SyncAction action, int cloudStatus, const Status& outcome,
                       std::string_view cloudText = {}) {
  noteObject(metrics::kGroupKind, g.ExternalId, g.DisplayName, action, cloudStatus, outcome, cloudText);
}

// Records the departed objects of each kind whose deletion `plan` holds back.
void noteHeld(const SyncPlan& plan);

}  // namespace vl
