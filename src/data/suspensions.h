// Suspended users: departed users made inactive in the cloud, awaiting
// deletion once their grace period ends (data/deprovision.h).
//
// Each suspension is its own store entry, "suspension:<externalId>", with
// no lifetime: it is not part of the cache, so clearing the cache, a
// restart or a removal run never forgets a deletion date. The entry goes
// when the user is deleted or returns (is reactivated). Thread-safe as the
// store is.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"

namespace vl {

class StoreSlot;  // store/store.h

inline constexpr const char* kSuspensionKeyPrefix = "suspension:";

struct Suspension {
  std::string ExternalId;
  int64_t Id = 0;  // the cloud's id
  std::string UserName;
  Time SuspendedAt;  // UTC, whole seconds
  Time DeleteAfter;  // the end of the grace period: deleted by the first run from then on

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ExternalId", "externalId", self.ExternalId);
    v("Id", "id", self.Id);
    v("UserName", "userName", self.UserName);
    v("SuspendedAt", "suspendedAt", self.SuspendedAt);
    v("DeleteAfter", "deleteAfter", self.DeleteAfter);
  }
};

// Every suspension by external id. An entry that does not decode is an
// error (kParse) naming its key: a run must not take a suspended user it
// cannot read for a departed one (which would delete it early). Errors: no
// store open.
Result<std::map<std::string, Suspension>> ListSuspensions(const StoreSlot& store);
Status SaveSuspension(const StoreSlot& store, const Suspension& s);
// Removes the entry; an absent one is no error.
Status DropSuspension(const StoreSlot& store, const std::string& externalId);

}  // namespace vl
