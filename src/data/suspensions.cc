/*
 * Stores each suspension as a JSON entry under kSuspensionKeyPrefix plus its external id, and
 * lists, writes and removes these entries; every call fails with kIO when no store is open.
 */
#include "data/suspensions.h"

#include <string_view>

#include "base/strings.h"
#include "codec/json.h"
#include "store/store.h"

namespace vl {
namespace {

Error noStore() { return Error("no data file is open", ErrorKind::kIO); }

}  // namespace

Result<std::map<std::string, Suspension>> ListSuspensions(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return Fail(noStore());
  // All entries with the prefix are read at once. The first one that fails to decode ends the
  // whole listing, and no partial map is returned.
  auto pairs = db->GetPairs(kSuspensionKeyPrefix);
  if (!pairs) return Fail(pairs.error());
  std::map<std::string, Suspension> out;
  for (const auto& [key, value] : *pairs) {
    Suspension s;
    if (auto st = json::Decode(value, s); !st) {
      return Fail(Sprintf("suspension entry %s does not decode: %s", key.c_str(), st.error().Text().c_str()),
                  ErrorKind::kParse);
    }
    // The external id is taken from the key and overrides any decoded value, so each map entry
    // matches the key it came from.
    s.ExternalId = key.substr(std::string_view(kSuspensionKeyPrefix).size());
    out.emplace(s.ExternalId, std::move(s));
  }
  return out;
}

Status SaveSuspension(const StoreSlot& store, const Suspension& s) {
  auto db = store.Get();
  if (!db) return Fail(noStore());
  // Overwrites any entry that has the same external id.
  return db->WriteKeyVal(kSuspensionKeyPrefix + s.ExternalId, json::Encode(s));
}

Status DropSuspension(const StoreSlot& store, const std::string& externalId) {
  auto db = store.Get();
  if (!db) return Fail(noStore());
  // Only a NotFound error is ignored; any other delete failure is returned.
  if (auto gone = db->DeleteKey(kSuspensionKeyPrefix + externalId); !gone && !gone.error().IsNotFound()) {
    return Fail(gone.error());
  }
  return Ok();
}

}  // namespace vl
