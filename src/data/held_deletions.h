// The deletions the deletion limit held back at the last run that held
// any, for the administrator to approve ("Delete these now") or to keep
// ("Keep them") on the status page.
//
// Kept in the store under "heldDeletions", so the list outlasts a restart.
// "Keep them" dismisses the list: the same set held again by later runs is
// not offered again, a different set is. A run that holds nothing clears
// the list. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"

namespace vl {

class StoreSlot;  // store/store.h

inline constexpr const char* kHeldDeletionsKey = "heldDeletions";
inline constexpr const char* kHeldKindUser = "user";
inline constexpr const char* kHeldKindGroup = "group";

struct HeldObject {
  std::string Kind;  // kHeldKindUser or kHeldKindGroup
  std::string ExternalId;
  std::string Name;
  int64_t Id = 0;  // the cloud's id

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Kind", "kind", self.Kind);
    v("ExternalId", "externalId", self.ExternalId);
    v("Name", "name", self.Name);
    v("Id", "id", self.Id);
  }
};

struct HeldDeletions {
  std::string RunId;  // the run that held them last
  Time HeldAt;
  std::vector<HeldObject> Objects;  // groups first, then users, each in external id order
  std::string Fingerprint;          // of the set of objects (HeldFingerprint)
  std::string Dismissed;            // the fingerprint "Keep them" dismissed, "" when none

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RunId", "runId", self.RunId);
    v("HeldAt", "heldAt", self.HeldAt);
    v("Objects", "objects", self.Objects);
    v("Fingerprint", "fingerprint", self.Fingerprint);
    v("Dismissed", "dismissed", self.Dismissed);
  }

  // Whether the status page offers the list.
  bool Offered() const { return !Objects.empty() && Fingerprint != Dismissed; }
};

// A digest of the set (kind and external id of each object, in any order).
std::string HeldFingerprint(const std::vector<HeldObject>& objects);

// The stored record; none stored (or no store) is an empty one. A record
// that does not decode is an error (kParse).
Result<HeldDeletions> GetHeldDeletions(const StoreSlot& store);
// Records what run `runId` held at `at`, keeping a dismissal of the same
// set; an empty `objects` clears the list (the dismissal too).
Status RecordHeldDeletions(const StoreSlot& store, const std::string& runId, Time at, std::vector<HeldObject> objects);
// "Keep them": dismisses the stored list if its fingerprint is
// `fingerprint`; false when the list has changed since (nothing done).
Result<bool> DismissHeldDeletions(const StoreSlot& store, const std::string& fingerprint);
// Removes the record (after the list was approved and carried out).
Status ClearHeldDeletions(const StoreSlot& store);

}  // namespace vl
