// The removal hold. Starting the removal of the program's data from the
// cloud sets it; saving the group selection again clears it. While it is
// set no sync run starts but the removal run itself, so neither the
// schedule, nor a manual start, nor a restart with the schedule switched on
// creates again what the removal deleted.
//
// Kept in the store under "removalHold" (the moment it was set, RFC 3339),
// so it outlasts a restart. Thread-safe as the store is.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace vl {

class StoreSlot;  // store/store.h

inline constexpr const char* kRemovalHoldKey = "removalHold";

struct RemovalHold {
  bool Held = false;
  Time Since;  // when the removal was started (whole seconds, UTC)
};

// The stored hold. A value that cannot be read counts as held (since the
// zero time): a damaged entry must not let runs recreate removed data. No
// store open counts as not held.
RemovalHold GetRemovalHold(const StoreSlot& store);
// Sets the hold as of `since` (cut to whole seconds).
Status SetRemovalHold(const StoreSlot& store, Time since);
// Clears the hold; one that is not set is no error.
Status ClearRemovalHold(const StoreSlot& store);

// Why runs are refused while `hold` is set, for logs and answers.
std::string RemovalHoldMessage(const RemovalHold& hold);

}  // namespace vl
