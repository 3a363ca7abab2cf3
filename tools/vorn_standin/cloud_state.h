// The stand-in cloud's data: users and groups with integer ids, each user's
// group memberships, and the OAuth tokens handed out. One mutex guards it
// all; answers are built from copies taken under the lock.
//
// Every operation answers the HTTP status and body the cloud sends back, so
// the server layer only routes. Entities are answered as stored, with extra
// members ("schemas", "meta") that clients must ignore.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/users.h"

namespace vl::standin {

enum class Kind { kUser, kGroup };

struct Answer {
  int status = 200;
  std::string body;  // JSON text ("" for 204)
};

// Identity of the account the stand-in logs in as.
struct Account {
  std::string email;
};

class CloudState {
 public:
  using Clock = std::chrono::steady_clock;

  // Listing: page counts from 1; the first page past the end is 404.
  Answer List(Kind kind, int64_t page, int64_t perPage) const;
  Answer Get(Kind kind, int64_t id) const;
  // 201 with the stored entity; 409 with the stored one for a taken
  // external id; 400 for a body that does not decode.
  Answer Create(Kind kind, std::string_view body);
  // 200 with the stored entity; 404 unknown id; 409 external id taken by another.
  Answer Patch(Kind kind, int64_t id, std::string_view body);
  // 204; 404 unknown id. Removes the entity from every membership.
  Answer Delete(Kind kind, int64_t id);
  // Replaces the user's memberships with {"group_ids":[...]}: 200; 404 unknown
  // user; 400 for null/missing "group_ids" or an unknown group id.
  Answer PutMemberships(int64_t userId, std::string_view body);
  Answer CurrentUser(const Account& account) const;

  // Password grant bookkeeping: a new bearer token valid for `lifetime`.
  std::string IssueToken(std::chrono::seconds lifetime);
  enum class TokenCheck { kValid, kUnknown, kExpired };
  TokenCheck CheckToken(std::string_view token) const;
  void ExpireAllTokens();

  // See Behaviour::EchoGroups.
  void SetEchoGroups(bool echo);

  // Generated entities for tests: groups "Group 0001"..., users "user0001"...
  void Seed(int groups, int users, int usersWithoutExternalId);
  void Reset();

  struct Snapshot {
    std::vector<User> users;
    std::vector<Group> groups;
    std::map<std::string, std::vector<int64_t>> memberships;  // user id -> group ids
    int64_t grants = 0;
    int64_t activeTokens = 0;
  };
  Snapshot Dump() const;

 private:
  template <class T>
  struct Table {
    std::map<int64_t, T> byId;
    std::map<std::string, int64_t> byExternalId;  // non-empty external ids only
    int64_t nextId = 1;
  };

  // REQUIRES: mu_ held.
  template <class T>
  Answer createLocked(Table<T>& table, Kind kind, T entity);
  // The user as answered: with "groups" from its memberships unless echoing.
  // REQUIRES: mu_ held.
  User reportedLocked(const User& user) const;
  Group reportedLocked(const Group& group) const { return group; }

  mutable std::mutex mu_;  // guards everything below
  Table<User> users_;
  Table<Group> groups_;
  std::map<int64_t, std::vector<int64_t>> memberships_;
  std::map<std::string, Clock::time_point, std::less<>> tokens_;
  int64_t grants_ = 0;
  uint64_t tokenCounter_ = 0;
  bool echoGroups_ = false;
};

// The JSON of one stored entity with the extra members of the cloud.
std::string EntityJson(const User& user);
std::string EntityJson(const Group& group);
// {"error": ..., "detail": ...}
std::string ErrorJson(std::string_view error, std::string_view detail);

}  // namespace vl::standin
