/*
 * Stores and reads the held-deletions record as JSON under one store key. HeldFingerprint gives
 * the set of objects an order-independent digest. RecordHeldDeletions uses it to carry a dismissal
 * over when a later run holds the same set, and DismissHeldDeletions uses it to refuse to dismiss
 * a list that has changed. An empty list is stored by removing the key, and a missing key or an
 * absent store reads as an empty record.
 */
#include "data/held_deletions.h"

#include <algorithm>

#include "codec/hash_detail.h"
#include "codec/json.h"
#include "store/store.h"

namespace vl {

std::string HeldFingerprint(const std::vector<HeldObject>& objects) {
  std::vector<std::string> ids;
  ids.reserve(objects.size());
  for (const HeldObject& o : objects) ids.push_back(o.Kind + ":" + o.ExternalId);
  // Sorting the "kind:externalId" lines makes the digest ignore object order. The kind prefix
  // keeps a user and a group with the same external id apart.
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (const std::string& id : ids) text += id + "\n";
  return detail::Sha1UrlBase64(text);
}

Result<HeldDeletions> GetHeldDeletions(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return HeldDeletions{};
  auto text = db->GetVal(kHeldDeletionsKey);
  if (!text) {
    if (text.error().IsNotFound()) return HeldDeletions{};
    return Fail(text.error());
  }
  HeldDeletions held;
  if (auto st = json::Decode(*text, held); !st) {
    return Fail("the held deletions do not decode: " + st.error().Text(), ErrorKind::kParse);
  }
  return held;
}

Status RecordHeldDeletions(const StoreSlot& store, const std::string& runId, Time at, std::vector<HeldObject> objects) {
  if (objects.empty()) return ClearHeldDeletions(store);
  auto db = store.Get();
  if (!db) return Fail(Error("no data file is open", ErrorKind::kIO));
  HeldDeletions held;
  held.RunId = runId;
  held.HeldAt = at;
  held.Fingerprint = HeldFingerprint(objects);
  held.Objects = std::move(objects);
  // A dismissal lasts while the same set is held.
  if (auto before = GetHeldDeletions(store); before && before->Dismissed == held.Fingerprint) {
    held.Dismissed = held.Fingerprint;
  }
  return db->WriteKeyVal(kHeldDeletionsKey, json::Encode(held));
}

Result<bool> DismissHeldDeletions(const StoreSlot& store, const std::string& fingerprint) {
  auto held = GetHeldDeletions(store);
  if (!held) return Fail(held.error());
  if (held->Objects.empty() || held->Fingerprint != fingerprint) return false;
  held->Dismissed = fingerprint;
  auto db = store.Get();
  if (!db) return Fail(Error("no data file is open", ErrorKind::kIO));
  if (auto st = db->WriteKeyVal(kHeldDeletionsKey, json::Encode(*held)); !st) return Fail(st.error());
  return true;
}

Status ClearHeldDeletions(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return Fail(Error("no data file is open", ErrorKind::kIO));
  // A missing key counts as cleared, so clearing twice succeeds.
  if (auto gone = db->DeleteKey(kHeldDeletionsKey); !gone && !gone.error().IsNotFound()) return Fail(gone.error());
  return Ok();
}

}  // namespace vl
