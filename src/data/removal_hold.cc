/*
 * Keeps the removal hold as one time entry in the store and words the message shown while it is
 * set. Get reads a stored time as held since then, a missing key as not held, and any other read
 * failure as held since the zero time; Set and Clear fail with kIO when no store is open.
 */
#include "data/removal_hold.h"

#include "base/strings.h"
#include "store/store.h"

namespace vl {

RemovalHold GetRemovalHold(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return {};
  auto since = db->GetValAsTime(kRemovalHoldKey);
  if (since) return {true, *since};
  if (since.error().IsNotFound()) return {};
  return {true, Time()};
}

Status SetRemovalHold(const StoreSlot& store, Time since) {
  auto db = store.Get();
  if (!db) return Fail(Error("no data file is open", ErrorKind::kIO));
  // The time is rebuilt from whole seconds, so any fraction is dropped before it is stored.
  return db->WriteKeyValAsTime(kRemovalHoldKey, Time(since.UnixSec(), 0, 0));
}

Status ClearRemovalHold(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return Fail(Error("no data file is open", ErrorKind::kIO));
  if (auto gone = db->DeleteKey(kRemovalHoldKey); !gone && !gone.error().IsNotFound()) return Fail(gone.error());
  return Ok();
}

std::string RemovalHoldMessage(const RemovalHold& hold) {
  std::string when;
  if (!hold.Since.IsZero()) {
    // "2024-05-01 10:00:00 UTC": the stored time is whole seconds in UTC.
    when = hold.Since.UTC().Format();
    // Only the 20-byte form "YYYY-MM-DDTHH:MM:SSZ" is reshaped; any other Format output is shown
    // as written.
    if (when.size() == 20 && when[10] == 'T' && when.back() == 'Z') {
      when = when.substr(0, 10) + " " + when.substr(11, 8) + " UTC";
    }
    when = " on " + when;
  }
  return Sprintf("Syncing is paused: Vorn groups and users were removed%s. No sync runs until the group "
                 "selection is saved again on the setup page (Filters).",
                 when.c_str());
}

}  // namespace vl
