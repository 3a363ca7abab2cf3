/*
 * Keeps users and groups in the data store as a cache of JSON entries with a time-to-live, lists
 * and clears that cache, and decides whether two records would give the same change hash. Entries
 * live under a key prefix for each kind. A listing decodes each entry once, flags entries that
 * failed to decode, those stored without an "id" member and those with less than half their
 * time-to-live left, and interns identical groups so users in one listing share one Group object.
 * Hash() and HashesLike() form a pair: HashesLike must answer true exactly when the two Hash()
 * results would be equal, so it mirrors createHash's handling of zero values and of the fields
 * Hash() clears. Saving a user strips its groups' member lists first.
 */
#include "data/users.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "codec/hash.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {

namespace {

// A null pointer from the slot means the store is not open; it becomes a kIO failure so callers
// handle one kind of error.
Result<std::shared_ptr<DataStore>> openStore(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return Fail("the data store is not open", ErrorKind::kIO);
  return db;
}

// Writes one cache entry; failures are logged (INFO, echoed) and returned.
template <class T>
vl::Status saveEntry(const StoreSlot& store, const std::string& key, const T& record) {
  auto db = openStore(store);
  // Every cache entry is written with the same kCacheTTLSeconds, replacing any earlier value and
  // expiry.
  vl::Status st = db ? (*db)->WriteKeyValTTL(key, json::Encode(record), kCacheTTLSeconds) : Fail(db.error());
  if (!st) Log(kInfo, st.error().Text(), Echo::kConsole);
  return st;
}

// The cache keeps a user's groups without their members. A group that
// already has an empty list is left alone, so groups shared with other
// users are not copied.
void dropGroupMembers(User& user) {
  if (!user.Groups) return;
  for (auto& g : *user.Groups)
    if (!g->Members || !g->Members->empty()) g.Edit().Members.emplace();
}

// A user's groups held once across the entries of one listing: a group
// alike (same JSON form) to one met before is replaced by that one.
class GroupInterner {
 public:
  void Intern(User& user) {
    if (!user.Groups) return;
    for (Shared<Group>& g : *user.Groups) {
      // Groups are bucketed by ExternalId, and only groups whose whole JSON matches are merged;
      // two groups with the same id but different fields are both kept.
      std::vector<Shared<Group>>& seen = byExtId_[g->ExternalId];
      bool found = false;
      for (const Shared<Group>& s : seen) {
        if (json::SameJson(*s, *g)) {
          // Replacing g with the earlier object makes later users of the listing point at the same
          // Group.
          g = s;
          found = true;
          break;
        }
      }
      if (!found) seen.push_back(g);
    }
  }
  // A group listing has nothing nested to intern.
  void Intern(Group&) {}

 private:
  std::map<std::string, std::vector<Shared<Group>>, std::less<>> byExtId_;
};

// Every entry under the prefix, decoded once and handed to fn; a broken
// entry is handed on as far as it was read.
template <class T>
Status forEachEntry(const StoreSlot& store, const char* prefix, const char* what,
                    const std::function<void(CacheEntry<T>&)>& fn) {
  auto db = openStore(store);
  if (!db) return Fail(db.error());
  GroupInterner groups;
  (*db)->ForEachPair(prefix, [&](DataStore::Entry& e) {
    CacheEntry<T> entry;
    json::MemberNote id = json::MemberNote::kNoObject;
    // id starts as kNoObject and WithoutId is set only when the decoder reports the "id" member
    // absent, so a value that was never read as an object does not count as lacking an id.
    if (auto st = json::DecodeNoting(e.value, entry.Record, "id", id); !st) {
      Log(kDebug, Sprintf("Could not unmarhsal %s json: %s", what, st.error().Text().c_str()), Echo::kConsole);
      // The entry still reaches fn, holding the record as far as it was read, with the error in
      // Unreadable.
      entry.Unreadable = st.error();
    }
    entry.WithoutId = id == json::MemberNote::kAbsent;
    // Only entries that have an expiry can be due; see CacheEntryDue for the threshold.
    entry.Due = e.expires && CacheEntryDue(e.secondsLeft);
    entry.Key = std::move(e.key);
    // Interning happens before fn, so fn already sees the shared group objects.
    groups.Intern(entry.Record);
    fn(entry);
  });
  return Ok();
}

template <class T>
Result<CacheListing<T>> listEntries(const StoreSlot& store, const char* prefix, const char* what) {
  CacheListing<T> out;
  auto st = forEachEntry<T>(store, prefix, what, [&](CacheEntry<T>& e) { out.Add(std::move(e)); });
  if (!st) return Fail(st.error());
  return out;
}

// Deletes every listed entry; stops at the first failure.
template <class T>
vl::Status deleteEntries(DataStore& db, const std::map<std::string, T>& entries, const char* what) {
  // Entries deleted before a failure stay deleted; the error text carries the record's JSON.
  for (const auto& [key, record] : entries) {
    if (auto gone = db.DeleteKey(key); !gone) {
      return Fail(Sprintf("Could not delete %s cache data: %s; error: %s", what, json::Encode(record).c_str(),
                          gone.error().Text().c_str()));
    }
  }
  return Ok();
}

// The change hash compared without hashing: two values leave the same
// payload in createHash's encoding (codec/hash_detail.h) exactly when
// hashAlike says so. The encoding leaves no trace of zero values (empty
// text, false, 0, empty or absent lists, the zero time, records of zero
// values) and length-prefixes everything else, so payloads are equal when
// both values are zero or their parts are equal part by part.
template <class T>
bool hashZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsShared<T>::value) {
    // A shared value counts as zero when the object it points to does.
    return hashZero(*v);
  } else if constexpr (CustomField<T>) {
    return v.JsonText().empty();
  } else if constexpr (Record<T>) {
    bool zero = true;
    auto visit = [&](const char*, const char*, const auto& field) { zero = zero && hashZero(field); };
    T::Fields(v, visit);
    return zero;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional and one holding a zero value both leave no trace, so both count as zero.
    return !v || hashZero(*v);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by createHash");
  }
}

template <class T>
bool hashAlike(const T& a, const T& b);

// The fields of two records of one type pair by pair; fields named in
// `skip` do not count (the ones Hash() clears first).
template <class T>
bool hashAlikeFields(const T& a, const T& b, std::initializer_list<std::string_view> skip) {
  return AllFieldPairs(a, b, [&](const char* name, const char*, const auto& field, const auto& peer) {
    for (std::string_view s : skip) {
      if (s == name) return true;
    }
    return hashAlike(field, peer);
  });
}

template <class T>
bool hashAlike(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // Both zero, including -0.0 against 0.0, counts as alike, because the encoding writes nothing
    // for either; a zero against a non-zero does not.
    if (a == 0 || b == 0) return a == 0 && b == 0;
    const double x = static_cast<double>(a), y = static_cast<double>(b);
    // Otherwise the values are compared as double bits, so two NaNs count as alike only when their
    // bits are identical, which == would never report.
    return std::memcmp(&x, &y, sizeof x) == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view>) {
    return a == b;
  } else if constexpr (std::is_same_v<T, Time>) {
    // A zero time matches only a zero time; otherwise the instant and the zone offset must both
    // match, so one instant seen in two zones differs.
    if (a.IsZero() || b.IsZero()) return a.IsZero() && b.IsZero();
    return a.UnixSec() == b.UnixSec() && a.Nanosecond() == b.Nanosecond() && a.OffsetSec() == b.OffsetSec();
  } else if constexpr (IsShared<T>::value) {
    // SameAs skips the field-by-field walk when both point to one object, which interning in
    // listings makes common.
    return a.SameAs(b) || hashAlike(*a, *b);
  } else if constexpr (CustomField<T>) {
    return a.JsonText() == b.JsonText();
  } else if constexpr (Record<T>) {
    return hashAlikeFields(a, b, {});
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!hashAlike(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional matches one holding a zero value, for example an absent text and a present
    // empty text.
    if (a && b) return hashAlike(*a, *b);
    if (a) return hashZero(*a);
    if (b) return hashZero(*b);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    // Both maps are walked in step, so keys must match position by position as well as in value.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !hashAlike(x->second, y->second)) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by createHash");
  }
}

}  // namespace

// ---- Group

std::string Group::Hash() const {
  Group g = *this;
  g.Id = 0;
  g.DistinguishedName.clear();
  // These three cleared fields must match the skip list in HashesLike below; changing one list
  // without the other makes the two disagree.
  g.Members.reset();
  return createHash(g);
}

bool Group::HashesLike(const Group& other) const {
  return hashAlikeFields(*this, other, {"Id", "DistinguishedName", "Members"});
}

vl::Status Group::Save(const StoreSlot& store) const { return saveEntry(store, kGroupKeyPrefix + ExternalId, *this); }

void Group::Delete(const StoreSlot& store) const { (void)processDelete(store, kGroupKeyPrefix + ExternalId); }

// ---- User

std::string User::Hash() const {
  User u = *this;
  // The Groups are hashed as held, members included.
  u.Id = 0;
  u.DistinguishedName.clear();
  return createHash(u);
}

void ToCacheForm(User& user) {
  // Unlike User::Save, the cache form also clears the DistinguishedName.
  user.DistinguishedName.clear();
  dropGroupMembers(user);
}

void ToCacheForm(Group&) {}

bool User::HashesLike(const User& other) const {
  return hashAlikeFields(*this, other, {"Id", "DistinguishedName"});
}

vl::Status User::Save(const StoreSlot& store) {
  // Changes this user in memory as well: its groups lose their member lists before the write.
  dropGroupMembers(*this);
  return saveEntry(store, kUserKeyPrefix + ExternalId, *this);
}

void User::Delete(const StoreSlot& store) const { (void)processDelete(store, kUserKeyPrefix + ExternalId); }

bool User::HasGroup(std::string_view groupUUID) const {
  if (!Groups) return false;
  for (const Group& g : *Groups) {
    // Compares ExternalId exactly, byte by byte.
    if (g.ExternalId == groupUUID) return true;
  }
  return false;
}

// ---- cache

vl::Status processDelete(const StoreSlot& store, const std::string& key) {
  auto db = openStore(store);
  vl::Status st = Ok();
  if (!db) {
    st = Fail(db.error());
  } else if (auto gone = (*db)->DeleteKey(key); !gone) {
    // A key that is already gone counts as deleted, with nothing logged.
    if (gone.error().IsNotFound()) return Ok();
    st = Fail(gone.error());
  }
  if (!st) {
    Log(kError,
        Sprintf("Key -> Val: %s -> %s not removed from local database: %s", key.c_str(), "",
                st.error().Text().c_str()),
        Echo::kFileOnly);
  }
  return st;
}

Status ForEachCachedUser(const StoreSlot& store, const std::function<void(CacheEntry<User>&)>& fn) {
  return forEachEntry<User>(store, kUserKeyPrefix, "user", fn);
}

Status ForEachCachedGroup(const StoreSlot& store, const std::function<void(CacheEntry<Group>&)>& fn) {
  return forEachEntry<Group>(store, kGroupKeyPrefix, "group", fn);
}

Result<CacheListing<User>> ListUserCache(const StoreSlot& store) {
  return listEntries<User>(store, kUserKeyPrefix, "user");
}

Result<CacheListing<Group>> ListGroupCache(const StoreSlot& store) {
  return listEntries<Group>(store, kGroupKeyPrefix, "group");
}

Result<std::map<std::string, User>> GetCachedUsers(const StoreSlot& store) {
  auto listing = ListUserCache(store);
  if (!listing) return Fail(listing.error());
  // Only the key-to-record map inside the listing is moved out; nothing else the listing holds is
  // kept.
  return std::move(static_cast<std::map<std::string, User>&>(*listing));
}

Result<std::map<std::string, Group>> GetCachedGroups(const StoreSlot& store) {
  auto listing = ListGroupCache(store);
  if (!listing) return Fail(listing.error());
  return std::move(static_cast<std::map<std::string, Group>&>(*listing));
}

// Integer division: with a time-to-live of 101 seconds the threshold is 50, so 49 seconds left is
// due and 50 is not.
bool CacheEntryDue(int64_t secondsLeft) { return secondsLeft < kCacheTTLSeconds / 2; }

CacheStats GetCacheStats(const StoreSlot& store) {
  auto groups = GetCachedGroups(store);
  auto users = GetCachedUsers(store);
  // If either listing fails, both counts are zero, never a partial answer.
  if (!groups || !users) return CacheStats{};
  return CacheStats{static_cast<int64_t>(groups->size()), static_cast<int64_t>(users->size())};
}

CacheStats GetCacheStatsAsInterface(const StoreSlot& store) { return GetCacheStats(store); }

vl::Status ClearGroupAndUserCache(const StoreSlot& store) {
  // Both listings are loaded before anything is deleted, so a failed listing deletes nothing;
  // groups are then deleted before users.
  auto groups = GetCachedGroups(store);
  if (!groups) return Fail(Sprintf("Could not load group cache data: %s", groups.error().Text().c_str()));
  auto users = GetCachedUsers(store);
  if (!users) return Fail("Could not load user cache data: " + users.error().Text());
  auto db = openStore(store);
  if (!db) return Fail(db.error());
  if (auto st = deleteEntries(**db, *groups, "group"); !st) return st;
  return deleteEntries(**db, *users, "user");
}

}  // namespace vl
