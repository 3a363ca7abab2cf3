// A dry run of the next sync: what a run started now would create, patch
// and delete, decided the way the run decides (sync/plan.h) from the same
// reads: the directory, the cache and the cloud's listings.
//
// It writes nothing: the cache refresh a run does first is applied to a
// copy, and the only cloud requests are the two listings (GETs), plus a
// token grant when the stored token is missing or about to expire (the
// token is then saved, as every renewal is).
//
// It does not run beside a sync: it refuses while a run is starting or
// running, and also when a run starts while it reads, since its figures
// would then describe a cache the run is changing. A run is never held up
// by a preview.
//
// Two limits of any preview: the cloud's answers are not known in advance
// (a patched group is expected back as it was sent; a created one has no
// cloud id yet), and a failure of a single object shows only when the run
// sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "sync/preview_diff.h"

namespace vl {

// One object named in a preview: its external id and its name (a group's
// display name, a user's user name). An object to update carries the
// fields that change ("changes", old -> new, sync/preview_diff.h), one to
// create the fields sent, for the first kPreviewDetailedItems objects of
// each list (so a first run of 100,000 users previews in a few megabytes,
// not fifty); a user either way carries its warning lines ("warnings").
// Both lists are empty in the other lists.
inline constexpr size_t kPreviewDetailedItems = 1000;
struct PreviewItem {
  std::string ExternalId;
  std::string Name;
  std::vector<PreviewField> Changes;
  std::vector<std::string> Warnings;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ExternalId", "externalId", self.ExternalId);
    v("Name", "name", self.Name);
    v("Changes", "changes", self.Changes);
    v("Warnings", "warnings", self.Warnings);
  }
};

// What a run would do to one kind of object. JSON members:
//   "create", "update", "delete": the objects the run would create, patch
//     and delete;
//   "deleteHeld": departed objects a run would not delete, because
//     deletions are held back (then "delete" is empty);
//   "unreadable": objects whose cache entry does not decode (the run counts
//     them as failed and sends nothing);
//   "deletionsHeld": why deletions are held back ("" when they are not).
// Groups are listed by external id, users in directory order, deletions by
// external id.
struct PreviewChanges {
  std::vector<PreviewItem> Create;
  std::vector<PreviewItem> Update;
  std::vector<PreviewItem> Delete;
  std::vector<PreviewItem> DeleteHeld;
  std::vector<PreviewItem> Unreadable;
  std::string DeletionsHeld;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Create", "create", self.Create);
    v("Update", "update", self.Update);
    v("Delete", "delete", self.Delete);
    v("DeleteHeld", "deleteHeld", self.DeleteHeld);
    v("Unreadable", "unreadable", self.Unreadable);
    v("DeletionsHeld", "deletionsHeld", self.DeletionsHeld);
  }
};

// The sizes of the lists above, and "unchanged": objects a run would skip.
struct PreviewCounts {
  int64_t Create = 0;
  int64_t Update = 0;
  int64_t Delete = 0;
  int64_t DeleteHeld = 0;
  int64_t Unchanged = 0;
  int64_t Unreadable = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Create", "create", self.Create);
    v("Update", "update", self.Update);
    v("Delete", "delete", self.Delete);
    v("DeleteHeld", "deleteHeld", self.DeleteHeld);
    v("Unchanged", "unchanged", self.Unchanged);
    v("Unreadable", "unreadable", self.Unreadable);
  }
};

struct PreviewCountsByKind {
  PreviewCounts Groups;
  PreviewCounts Users;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Groups", "groups", self.Groups);
    v("Users", "users", self.Users);
  }
};

// The configured deletion limit ("limit", "" while off) and whether the
// departed objects exceed it ("exceeded"; a run would then delete nothing).
struct PreviewDeletionLimit {
  std::string Limit;
  bool Exceeded = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Limit", "limit", self.Limit);
    v("Exceeded", "exceeded", self.Exceeded);
  }
};

// One suspended user, or one a run would suspend, with its deletion date
// (RFC 3339, UTC).
struct PreviewSuspendedUser {
  std::string ExternalId;
  std::string Name;
  std::string DeleteAfter;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ExternalId", "externalId", self.ExternalId);
    v("Name", "name", self.Name);
    v("DeleteAfter", "deleteAfter", self.DeleteAfter);
  }
};

// Suspend before delete (data/deprovision.h): the mode in force ("mode"),
// the departed users a run would suspend now ("suspend"), the suspended
// users still waiting for their deletion date ("suspended"; a date passed
// puts the user among the users' "delete" list instead), and the suspended
// users back in the directory that a run would reactivate ("reactivate").
struct PreviewSuspensions {
  std::string Mode;
  std::vector<PreviewSuspendedUser> Suspend;
  std::vector<PreviewSuspendedUser> Suspended;
  std::vector<PreviewItem> Reactivate;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Mode", "mode", self.Mode);
    v("Suspend", "suspend", self.Suspend);
    v("Suspended", "suspended", self.Suspended);
    v("Reactivate", "reactivate", self.Reactivate);
  }
};

// The answer of GET /sync/preview:
//   {"groups":{…},"users":{…},"counts":{"groups":{…},"users":{…}},
//    "deletionLimit":{"limit":…,"exceeded":…}}
struct SyncPreview {
  PreviewChanges Groups;
  PreviewChanges Users;
  PreviewCountsByKind Counts;
  PreviewDeletionLimit DeletionLimit;
  PreviewSuspensions Suspensions;  // "suspensions"

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Groups", "groups", self.Groups);
    v("Users", "users", self.Users);
    v("Counts", "counts", self.Counts);
    v("DeletionLimit", "deletionLimit", self.DeletionLimit);
    v("Suspensions", "suspensions", self.Suspensions);
  }
};

enum class PreviewState {
  kReady,       // Preview holds the answer
  kSyncActive,  // a run is starting or running, or started meanwhile
  kFailed,      // a read failed (Problem says which); a run would fail too
};

struct PreviewOutcome {
  PreviewState State = PreviewState::kFailed;
  SyncPreview Preview;
  Error Problem;  // kSyncActive, kFailed
};

// The suspensions part of a preview from the plan of a run in `mode`.
struct SyncPlan;
struct User;
class DeprovisionMode;
PreviewSuspensions previewSuspensions(const SyncPlan& plan, const DeprovisionMode& mode,
                                      const std::vector<User>& directoryUsers);

// Computes the preview for `config` (the stored sync configuration).
// Thread-safe; may take as long as a run's gathering step.
PreviewOutcome PreviewSync(const SyncConfig& config);

}  // namespace vl
