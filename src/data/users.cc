#include "data/users.h"

#include <memory>
#include <utility>

#include "base/strings.h"
#include "data/hash.h"
#include "data/json.h"
#include "data/store.h"
#include "log/log.h"

namespace vl {

namespace {

Result<std::shared_ptr<DataStore>> openStore() {
  auto db = DB();
  if (!db) return Fail("the data store is not open", ErrorKind::kIO);
  return db;
}

// Writes one cache entry; failures are logged (INFO, echoed) and returned.
template <class T>
vl::Status saveEntry(const std::string& key, const T& record) {
  auto db = openStore();
  vl::Status st = db ? (*db)->WriteKeyValAsJSONTTL(key, record, kCacheTTLSeconds) : Fail(db.error());
  if (!st) Log(kInfo, st.error().Text(), true);
  return st;
}

// Every entry under the prefix, decoded once; a broken entry is listed as
// far as it was read.
template <class T>
Result<CacheListing<T>> listEntries(const char* prefix, const char* what) {
  auto db = openStore();
  if (!db) return Fail(db.error());
  CacheListing<T> out;
  (*db)->ForEachPair(prefix, [&](DataStore::Entry& e) {
    T record;
    json::MemberNote id = json::MemberNote::kNoObject;
    if (auto st = json::DecodeNoting(e.value, record, "id", id); !st) {
      Log(kDebug, Sprintf("Could not unmarhsal %s json: %s", what, st.error().Text().c_str()), true);
      out.Unreadable.emplace(e.key, st.error());
    }
    if (id == json::MemberNote::kAbsent) out.WithoutId.insert(e.key);
    if (e.expires && CacheEntryDue(e.secondsLeft)) out.Stale.insert(e.key);
    out.emplace_hint(out.end(), std::move(e.key), std::move(record));
  });
  return out;
}

// Deletes every listed entry; stops at the first failure.
template <class T>
vl::Status deleteEntries(DataStore& db, const std::map<std::string, T>& entries, const char* what) {
  for (const auto& [key, record] : entries) {
    if (auto gone = db.DeleteKey(key); !gone) {
      return Fail(Sprintf("Could not delete %s cache data: %s; error: %s", what, json::Encode(record).c_str(),
                          gone.error().Text().c_str()));
    }
  }
  return Ok();
}

}  // namespace

// ---- Group

std::string Group::Hash() const {
  Group g = *this;
  g.Id = 0;
  g.DistinguishedName.clear();
  g.Members.reset();
  return createHash(g);
}

vl::Status Group::Save() const { return saveEntry(kGroupKeyPrefix + ExternalId, *this); }

void Group::Delete() const { (void)processDelete(kGroupKeyPrefix + ExternalId); }

// ---- User

std::string User::Hash() const {
  User u = *this;
  u.Id = 0;
  u.DistinguishedName.clear();
  return createHash(u);
}

void ToCacheForm(User& user) {
  user.DistinguishedName.clear();
  // The cache keeps a user's groups without their members.
  // A group that already has an empty list is left alone, so groups shared
  // with other users are not copied.
  if (user.Groups) {
    for (auto& g : *user.Groups)
      if (!g->Members || !g->Members->empty()) g.Edit().Members.emplace();
  }
}

void ToCacheForm(Group&) {}

vl::Status User::Save() {
  if (Groups) {
    for (auto& g : *Groups)
      if (!g->Members || !g->Members->empty()) g.Edit().Members.emplace();
  }
  return saveEntry(kUserKeyPrefix + ExternalId, *this);
}

void User::Delete() const { (void)processDelete(kUserKeyPrefix + ExternalId); }

bool User::HasGroup(std::string_view groupUUID) const {
  if (!Groups) return false;
  for (const Group& g : *Groups) {
    if (g.ExternalId == groupUUID) return true;
  }
  return false;
}

// ---- cache

vl::Status processDelete(const std::string& key) {
  auto db = openStore();
  vl::Status st = Ok();
  if (!db) {
    st = Fail(db.error());
  } else if (auto gone = (*db)->DeleteKey(key); !gone) {
    if (gone.error().IsNotFound()) return Ok();
    st = Fail(gone.error());
  }
  if (!st) {
    Log(kError,
        Sprintf("Key -> Val: %s -> %s not removed from local database: %s", key.c_str(), "",
                st.error().Text().c_str()),
        false);
  }
  return st;
}

Result<CacheListing<User>> ListUserCache() { return listEntries<User>(kUserKeyPrefix, "user"); }

Result<CacheListing<Group>> ListGroupCache() { return listEntries<Group>(kGroupKeyPrefix, "group"); }

Result<std::map<std::string, User>> GetUserHashes() {
  auto listing = ListUserCache();
  if (!listing) return Fail(listing.error());
  return std::move(static_cast<std::map<std::string, User>&>(*listing));
}

Result<std::map<std::string, Group>> GetGroupHashes() {
  auto listing = ListGroupCache();
  if (!listing) return Fail(listing.error());
  return std::move(static_cast<std::map<std::string, Group>&>(*listing));
}

bool CacheEntryDue(int64_t secondsLeft) { return secondsLeft < kCacheTTLSeconds / 2; }

CacheStats GetCacheStats() {
  auto groups = GetGroupHashes();
  auto users = GetUserHashes();
  if (!groups || !users) return CacheStats{};
  return CacheStats{static_cast<int64_t>(groups->size()), static_cast<int64_t>(users->size())};
}

CacheStats GetCacheStatsAsInterface() { return GetCacheStats(); }

vl::Status ClearGroupAndUserCache() {
  auto groups = GetGroupHashes();
  if (!groups) return Fail(Sprintf("Could not load group cache data: %s", groups.error().Text().c_str()));
  auto users = GetUserHashes();
  if (!users) return Fail("Could not load user cache data: " + users.error().Text());
  auto db = openStore();
  if (!db) return Fail(db.error());
  if (auto st = deleteEntries(**db, *groups, "group"); !st) return st;
  return deleteEntries(**db, *users, "user");
}

}  // namespace vl
