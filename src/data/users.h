// User and group records and the cache of synced objects.
//
// One JSON form serves the cache and the cloud's request bodies: every key
// present in field order, an absent list (nullopt) as null, an empty list as
// []. Users and groups are matched everywhere by ExternalId.
//
// The cache holds one store entry per synced object: "user:<externalId>" and
// "group:<externalId>", each expiring 31 days after its last save. Every
// cache operation is one store transaction; the functions are thread-safe as
// the store is. ClearGroupAndUserCache is not atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fields.h"

namespace vl {

class StoreSlot;  // store/store.h

inline constexpr const char* kUserKeyPrefix = "user:";
inline constexpr const char* kGroupKeyPrefix = "group:";
inline constexpr int64_t kCacheTTLSeconds = 2678400;  // 31 days

struct Name {
  std::string FamilyName;
  std::string GivenName;
  std::string Formatted;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FamilyName", "familyName", self.FamilyName);
    v("GivenName", "givenName", self.GivenName);
    v("Formatted", "formatted", self.Formatted);
  }
};

// An e-mail address or phone number.
struct Contact {
  std::string Value;
  std::string Type;
  bool Primary = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Value", "value", self.Value);
    v("Type", "type", self.Type);
    v("Primary", "primary", self.Primary);
  }
};

struct User;

struct Group {
  int64_t Id = 0;  // the cloud's id; 0 while unknown
  std::string ExternalId;
  std::string DisplayName;
  std::string DistinguishedName;  // in JSON, unlike the user's
  bool Device = false;
  std::string Description;
  // Shared: a user who is a member of many groups is held once.
  NullableList<Shared<User>> Members;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    v("ExternalId", "externalId", self.ExternalId);
    v("DisplayName", "displayName", self.DisplayName);
    v("DistinguishedName", "distinguishedName", self.DistinguishedName);
    v("Device", "device", self.Device);
    v("Description", "description", self.Description);
    v("Members", "members", self.Members);
  }

  // Change hash: Id, DistinguishedName and Members do not count.
  std::string Hash() const;
  // Hash() == other.Hash(), found field by field without hashing.
  bool HashesLike(const Group& other) const;
  // Caches the group as given. Store failures are logged (INFO, echoed) and
  // returned.
  vl::Status Save(const StoreSlot& store) const;
  // Removes the cache entry; failures are logged by processDelete only.
  void Delete(const StoreSlot& store) const;
};

struct User {
  int64_t Id = 0;  // the cloud's id; 0 while unknown
  std::string ExternalId;
  std::string DistinguishedName;  // not in JSON
  bool Active = false;
  std::string UserName;
  vl::Name Name;
  NullableList<Contact> Emails;
  NullableList<Contact> PhoneNumbers;
  // Shared: a group listed by many users is held once.
  NullableList<Shared<Group>> Groups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    v("ExternalId", "externalId", self.ExternalId);
    v("DistinguishedName", nullptr, self.DistinguishedName);
    v("Active", "active", self.Active);
    v("UserName", "userName", self.UserName);
    v("Name", "name", self.Name);
    v("Emails", "emails", self.Emails);
    v("PhoneNumbers", "phoneNumbers", self.PhoneNumbers);
    v("Groups", "groups", self.Groups);
  }

  // Change hash: Id and DistinguishedName do not count; the groups count
  // with all their fields, members included.
  std::string Hash() const;
  // Hash() == other.Hash(), found field by field without hashing.
  bool HashesLike(const User& other) const;
  // Caches the user. First replaces each group's Members by an empty list
  // (this changes the record). Store failures are logged (INFO, echoed) and
  // returned.
  vl::Status Save(const StoreSlot& store);
  // Removes the cache entry; failures are logged by processDelete only.
  void Delete(const StoreSlot& store) const;
  // True when some group of the user has this ExternalId, byte for byte.
  bool HasGroup(std::string_view groupUUID) const;
};

struct CacheStats {
  int64_t GroupCount = 0;
  int64_t UserCount = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupCount", "groupCount", self.GroupCount);
    v("UserCount", "userCount", self.UserCount);
  }
};

// One cache entry as a listing reads it: its store key, its record decoded
// once (straight from the entry, as far as it decodes), and what is known
// of the entry beyond the record.
template <class T>
struct CacheEntry {
  std::string Key;
  T Record;
  std::optional<Error> Unreadable;  // the entry does not decode: why
  bool WithoutId = false;           // the entry has no "id" member
  bool Due = false;                 // less than half of its lifetime left (CacheEntryDue)
};

// The cache of one kind as one listing read it: every record keyed by its
// full store key (the map itself), and the notes of the entries that are
// not whole records or are due for a rewrite.
template <class T>
struct CacheListing : std::map<std::string, T> {
  std::map<std::string, Error> Unreadable;
  std::set<std::string> WithoutId;
  std::set<std::string> Due;

  // Enters an entry, in place of one under the same key. Entries entered
  // in key order (as a listing reads them) go in at the end at once.
  void Add(CacheEntry<T>&& e) {
    forgetNotes(e.Key);
    if (e.Unreadable) Unreadable.emplace(e.Key, std::move(*e.Unreadable));
    if (e.WithoutId) WithoutId.insert(e.Key);
    if (e.Due) Due.insert(e.Key);
    this->insert_or_assign(this->end(), std::move(e.Key), std::move(e.Record));
  }
  // Enters a record just saved: a whole, fresh entry.
  void Add(std::string key, T record) {
    forgetNotes(key);
    this->insert_or_assign(this->end(), std::move(key), std::move(record));
  }
  // Removes an entry and its notes.
  void Erase(const std::string& key) {
    forgetNotes(key);
    this->erase(key);
  }

 private:
  void forgetNotes(const std::string& key) {
    Unreadable.erase(key);
    WithoutId.erase(key);
    Due.erase(key);
  }
};

// Reads the user / group cache entry by entry, in key order, and hands each
// entry to fn, decoded once. At most a bounded number of raw entries is
// held at a time (DataStore::ForEachPair), and fn runs outside the store's
// lock, so it may write and delete entries. A user's groups that are alike
// in several entries are held once. An entry that does not parse is logged
// at DEBUG (echoed). Errors: no store open.
Status ForEachCachedUser(const StoreSlot& store, const std::function<void(CacheEntry<User>&)>& fn);
Status ForEachCachedGroup(const StoreSlot& store, const std::function<void(CacheEntry<Group>&)>& fn);

// Every cached user / group (ForEachCachedUser / ForEachCachedGroup).
Result<CacheListing<User>> ListUserCache(const StoreSlot& store);
Result<CacheListing<Group>> ListGroupCache(const StoreSlot& store);
// The records of ListUserCache / ListGroupCache alone.
Result<std::map<std::string, User>> GetCachedUsers(const StoreSlot& store);
Result<std::map<std::string, Group>> GetCachedGroups(const StoreSlot& store);

// Whether an entry with `secondsLeft` of its kCacheTTLSeconds lifetime is to
// be written again even when its content is the same: when less than half
// is left. So an entry outlives any pause between two refreshes shorter than
// half its lifetime.
bool CacheEntryDue(int64_t secondsLeft);

// Makes a record what a reading of its cache entry gives: a user's groups
// without their members (as Save writes them) and no distinguished name
// (not part of its JSON form); a group as it is.
void ToCacheForm(User& user);
void ToCacheForm(Group& group);


// Counts of cached groups and users; both 0 when either listing fails.
CacheStats GetCacheStats(const StoreSlot& store);
CacheStats GetCacheStatsAsInterface(const StoreSlot& store);
// Deletes every cached group, then every cached user. Stops at the first
// failure (an entry gone in between included) with "Could not delete group
// cache data: <json>; error: <text>" or the user variant; what was deleted
// stays deleted. Logs nothing.
vl::Status ClearGroupAndUserCache(const StoreSlot& store);
// Deletes one key; an absent key counts as success. Other failures are logged
// at ERROR and returned.
vl::Status processDelete(const StoreSlot& store, const std::string& key);

}  // namespace vl
