/*
 * Turns each object's sync result into a metrics count and, unless the object is unchanged, an
 * entry of the engine's collector. The collector keeps failures and other outcomes in separate
 * lists under one mutex, so that once it is full a failure can displace a success; Take hands out
 * failures first, then the rest, and sorts them.
 */
#include "sync/outcomes.h"

#include <utility>

namespace vl {

std::optional<OutcomeAction> outcomeActionOf(SyncAction action, bool ok) {
  if (!ok) return OutcomeAction::kFailed;
  switch (action) {
    case SyncAction::kCreate: return OutcomeAction::kCreated;
    case SyncAction::kUpdate: return OutcomeAction::kUpdated;
    case SyncAction::kRemove: return OutcomeAction::kDeleted;
    case SyncAction::kUnchanged: return std::nullopt;
    // An unreadable cache entry counts as failed even with an Ok outcome.
    case SyncAction::kUnreadable: return OutcomeAction::kFailed;
    case SyncAction::kSuspend: return OutcomeAction::kSuspended;
    case SyncAction::kReactivate: return OutcomeAction::kReactivated;
    case SyncAction::kHold: return OutcomeAction::kHeld;
  }
  return OutcomeAction::kFailed;
}

void OutcomeCollector::Reset() {
  MutexLock lock(mu_);
  failures_.clear();
  others_.clear();
  omitted_ = 0;
}

void OutcomeCollector::SetCap(int64_t cap) {
  MutexLock lock(mu_);
  // A negative cap is treated as zero: every later Record is then counted as omitted and none is
  // kept.
  cap_ = cap < 0 ? 0 : cap;
}

void OutcomeCollector::Record(std::string_view kind, const std::string& externalId, const std::string& name,
                              OutcomeAction action, int status, std::string_view error, std::string deleteAfter) {
  const bool failed = action == OutcomeAction::kFailed;
  // The entry is built and its error cut before the lock is taken, so the lock covers only the
  // size check and one push.
  ObjectOutcome o{std::string(kind), externalId, name, std::string(OutcomeActionLabel(action)), status,
                  CutUtf8(error, kMaxOutcomeErrorBytes), std::move(deleteAfter)};
  MutexLock lock(mu_);
  if (static_cast<int64_t>(failures_.size() + others_.size()) >= cap_) {
    // Full: a failure takes the place of a kept success; anything else is left out.
    ++omitted_;
    if (!failed || others_.empty()) return;
    // The most recently kept success gives way: with cap 2, successes A and B kept and failure F
    // recorded, omitted becomes 1, B is dropped and F kept, leaving two entries.
    others_.pop_back();
  }
  (failed ? failures_ : others_).push_back(std::move(o));
}

RunOutcomes OutcomeCollector::Take(const std::string& syncId, int64_t unchanged) {
  RunOutcomes out;
  out.SyncId = syncId;
  out.Unchanged = unchanged;
  {
    MutexLock lock(mu_);
    out.Omitted = std::exchange(omitted_, 0);
    out.Limit = cap_;
    out.Objects = std::exchange(failures_, {});
    std::vector<ObjectOutcome> others = std::exchange(others_, {});
    out.Objects.insert(out.Objects.end(), std::make_move_iterator(others.begin()),
                       std::make_move_iterator(others.end()));
  }
  // Sorted after the lock is released; SortOutcomes decides the final order.
  SortOutcomes(out.Objects);
  return out;
}

void noteObject(std::string_view kind, const std::string& externalId, const std::string& name, SyncAction action,
                int cloudStatus, const Status& outcome, std::string_view cloudText, std::string deleteAfter) {
  countObject(kind, action, outcome.has_value());
  const std::optional<OutcomeAction> what = outcomeActionOf(action, outcome.has_value());
  if (!what) return;
  if (*what != OutcomeAction::kFailed) {
    runOutcomes().Record(kind, externalId, name, *what, 0, {}, std::move(deleteAfter));
    return;
  }
  // An outcome whose error text is "timeout" with cloud text "busy" is recorded as "timeout:
  // busy"; the cloud text is cut before joining, and the joined text again in Record.
  std::string error = outcome ? std::string() : outcome.error().Text();
  if (!cloudText.empty()) {
    if (!error.empty()) error += ": ";
    error += CutUtf8(cloudText, kMaxOutcomeErrorBytes);
  }
  runOutcomes().Record(kind, externalId, name, *what, cloudStatus, error);
}

void noteHeld(const SyncPlan& plan) {
  OutcomeCollector& c = runOutcomes();
  // A kind with a hold reason records every departed object of that kind as held, with status 0.
  if (!plan.Held.Groups.empty()) {
    for (const Group& g : plan.DepartedGroups) {
      c.Record(metrics::kGroupKind, g.ExternalId, g.DisplayName, OutcomeAction::kHeld);
    }
  }
  if (!plan.Held.Users.empty()) {
    for (const User& u : plan.DepartedUsers) c.Record(metrics::kUserKind, u.ExternalId, u.UserName, OutcomeAction::kHeld);
  }
}

}  // namespace vl
