/*
 * Keeps an in-memory SCIM user and group store: two tables, each indexed by id and by external id,
 * plus per-user membership lists and issued access tokens with expiry, all behind one mutex. Each
 * handler returns an Answer of HTTP status and JSON body. Users pass through reportedLocked, so
 * their groups follow the stored memberships unless echoing is switched on. Seed, Reset,
 * ExpireAllTokens and Dump let a test shape and inspect the state between requests.
 */
#include "vorn_standin/cloud_state.h"

#include <algorithm>
#include <random>

#include "base/strings.h"
#include "codec/json.h"

namespace vl::standin {
namespace {

// Schema URNs written at the head of each entity and list response.
constexpr const char* kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr const char* kGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr const char* kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";

// The body of a membership replacement; null or absent "group_ids" is refused.
struct MembershipBody {
  // A nullable list keeps null or absent apart from an empty list. An empty list is accepted and
  // clears the user's memberships.
  NullableList<int64_t> GroupIds;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupIds", "group_ids", self.GroupIds);
  }
};

// Reply to a membership replacement: the user id and the list as stored.
struct MembershipAnswer {
  int64_t UserId = 0;
  std::vector<int64_t> GroupIds;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("UserId", "user_id", self.UserId);
    v("GroupIds", "group_ids", self.GroupIds);
  }
};

// Wraps our encoder's object with the cloud's extra members: "schemas" first,
// "meta" last. The encoder always writes one object, so splicing is safe.
std::string withExtras(std::string json, const char* schema, const char* type, int64_t id) {
  std::string head = Sprintf("{\"schemas\":[\"%s\"],", schema);
  std::string tail = Sprintf(",\"meta\":{\"resourceType\":\"%s\",\"location\":\"/api/scim/%ss/%lld/\"}}",
                             type, type, static_cast<long long>(id));
  // Swapping the first and last characters for head and tail turns {"a":1}, for type User and id
  // 7, into
  // {"schemas":[...],"a":1,"meta":{"resourceType":"User","location":"/api/scim/Users/7/"}}.
  json.replace(0, 1, head);
  json.replace(json.size() - 1, 1, tail);
  return json;
}

template <class T>
const std::string& externalIdOf(const T& e) {
  return e.ExternalId;
}

const char* word(Kind kind) { return kind == Kind::kUser ? "User" : "Group"; }

}  // namespace

std::string EntityJson(const User& user) {
  return withExtras(json::Encode(user), kUserSchema, "User", user.Id);
}

std::string EntityJson(const Group& group) {
  return withExtras(json::Encode(group), kGroupSchema, "Group", group.Id);
}

std::string ErrorJson(std::string_view error, std::string_view detail) {
  // Both parts are JSON-quoted, so any text is embedded as a string value.
  return "{\"error\":" + json::Quote(error) + ",\"detail\":" + json::Quote(detail) + "}";
}

Answer CloudState::List(Kind kind, int64_t page, int64_t perPage) const {
  // Paging is 1-based, and bad arguments are refused before the lock is taken.
  if (page < 1 || perPage < 1 || perPage > 1000) {
    return {400, ErrorJson("invalid_paging", "page must be >= 1 and per_page 1..1000")};
  }
  // Copy the page under the lock, encode outside it.
  std::vector<User> users;
  std::vector<Group> groups;
  size_t total = 0;
  // Page 3 with 10 per page starts at index 20 and reports startIndex 21.
  size_t first = static_cast<size_t>((page - 1) * perPage);
  {
    std::lock_guard lock(mu_);
    auto copyPage = [&](const auto& table, auto& out) {
      total = table.byId.size();
      // An empty table also returns here, so rbegin below never sees an empty map. List then
      // answers 404 even for page 1.
      if (first >= total) return;
      // Ids are handed out from 1 and never reused, so while none has been
      // deleted they are exactly 1..total and position p holds id p + 1:
      // found at once, where walking the map would make a listing's cost
      // grow with the square of its pages.
      auto it = table.byId.end();
      // Ids are distinct and at least 1, so if the largest of total ids equals total, none is
      // missing. For 50 users ending at id 50, index 20 is id 21.
      if (table.byId.rbegin()->first == static_cast<int64_t>(total)) {
        it = table.byId.find(static_cast<int64_t>(first) + 1);
      } else {
        // A gap exists, so the map is walked in id order from its start.
        it = table.byId.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(first));
      }
      // Each entity is copied through reportedLocked while the lock is held.
      for (int64_t n = 0; n < perPage && it != table.byId.end(); ++n, ++it) out.push_back(reportedLocked(it->second));
    };
    if (kind == Kind::kUser) copyPage(users_, users);
    else copyPage(groups_, groups);
  }
  // Decided from the total copied inside the lock, after it is released.
  if (first >= total) return {404, ErrorJson("not_found", "Invalid page.")};
  std::string body = Sprintf("{\"schemas\":[\"%s\"],\"totalResults\":%zu,\"itemsPerPage\":%lld,\"startIndex\":%zu,"
                             "\"Resources\":[",
                             kListSchema, total, static_cast<long long>(perPage), first + 1);
  bool firstItem = true;
  auto append = [&](const auto& e) {
    if (!firstItem) body += ',';
    firstItem = false;
    body += EntityJson(e);
  };
  // Only the vector of the requested kind was filled, so the resources are never mixed.
  for (const auto& u : users) append(u);
  for (const auto& g : groups) append(g);
  body += "]}";
  return {200, std::move(body)};
}

Answer CloudState::Get(Kind kind, int64_t id) const {
  std::lock_guard lock(mu_);
  if (kind == Kind::kUser) {
    auto it = users_.byId.find(id);
    if (it != users_.byId.end()) return {200, EntityJson(reportedLocked(it->second))};
  } else {
    auto it = groups_.byId.find(id);
    if (it != groups_.byId.end()) return {200, EntityJson(it->second)};
  }
  // A missing group 9 reads "Group 9 not found".
  return {404, ErrorJson("not_found", Sprintf("%s %lld not found", word(kind), static_cast<long long>(id)))};
}

template <class T>
Answer CloudState::createLocked(Table<T>& table, Kind kind, T entity) {
  // ext refers into entity, so it is used up before entity is moved into the table.
  const std::string& ext = externalIdOf(entity);
  if (!ext.empty()) {
    auto it = table.byExternalId.find(ext);
    // A duplicate non-empty external id answers 409 with the holder and uses up no id. Empty
    // external ids are never indexed or checked.
    if (it != table.byExternalId.end()) return {409, EntityJson(reportedLocked(table.byId.at(it->second)))};
  }
  // Delete leaves this counter alone, so a deleted id is not handed out again.
  entity.Id = table.nextId++;
  if (!ext.empty()) table.byExternalId[ext] = entity.Id;
  (void)kind;
  auto [pos, _] = table.byId.emplace(entity.Id, std::move(entity));
  return {201, EntityJson(reportedLocked(pos->second))};
}

Answer CloudState::Create(Kind kind, std::string_view body) {
  auto create = [&](auto& table, auto entity) -> Answer {
    // The body is decoded before the lock is taken, so a slow or malformed body never holds up
    // other requests.
    if (auto st = json::Decode(body, entity); !st) return {400, ErrorJson("invalid_body", st.error().Text())};
    std::lock_guard lock(mu_);
    return createLocked(table, kind, std::move(entity));
  };
  if (kind == Kind::kUser) return create(users_, User{});
  return create(groups_, Group{});
}

Answer CloudState::Patch(Kind kind, int64_t id, std::string_view body) {
  auto patch = [&](auto& table) -> Answer {
    std::lock_guard lock(mu_);
    auto it = table.byId.find(id);
    if (it == table.byId.end()) {
      return {404, ErrorJson("not_found", Sprintf("%s %lld not found", word(kind), static_cast<long long>(id)))};
    }
    // Members given replace the stored ones; members left out stay.
    auto updated = it->second;
    // Decoding onto a copy leaves the stored entity untouched when the body is malformed or the
    // new external id is taken.
    if (auto st = json::Decode(body, updated); !st) return {400, ErrorJson("invalid_body", st.error().Text())};
    // The id in the path wins over any id in the body.
    updated.Id = id;
    const std::string& oldExt = externalIdOf(it->second);
    const std::string& newExt = externalIdOf(updated);
    // Moving to an external id that another entity holds answers 409 with that entity. Clearing
    // the external id needs no check.
    if (newExt != oldExt && !newExt.empty()) {
      auto taken = table.byExternalId.find(newExt);
      if (taken != table.byExternalId.end()) return {409, EntityJson(reportedLocked(table.byId.at(taken->second)))};
    }
    if (newExt != oldExt) {
      // Erasing an empty old id does nothing, because empty ids are never indexed.
      table.byExternalId.erase(oldExt);
      if (!newExt.empty()) table.byExternalId[newExt] = id;
    }
    // newExt refers into updated and is no longer needed once updated is moved.
    it->second = std::move(updated);
    return {200, EntityJson(reportedLocked(it->second))};
  };
  if (kind == Kind::kUser) return patch(users_);
  return patch(groups_);
}

Answer CloudState::Delete(Kind kind, int64_t id) {
  std::lock_guard lock(mu_);
  auto erase = [&](auto& table) {
    auto it = table.byId.find(id);
    if (it == table.byId.end()) return false;
    // Freeing the external id lets a later Create or Patch take it again.
    table.byExternalId.erase(externalIdOf(it->second));
    table.byId.erase(it);
    return true;
  };
  bool found = kind == Kind::kUser ? erase(users_) : erase(groups_);
  if (!found) {
    return {404, ErrorJson("not_found", Sprintf("%s %lld not found", word(kind), static_cast<long long>(id)))};
  }
  if (kind == Kind::kUser) {
    // A deleted user's list goes with it. A deleted group is removed from every user's list.
    memberships_.erase(id);
  } else {
    for (auto& [user, ids] : memberships_) std::erase(ids, id);
  }
  // 204 carries an empty body.
  return {204, ""};
}

Answer CloudState::PutMemberships(int64_t userId, std::string_view body) {
  MembershipBody in;
  if (auto st = json::Decode(body, in); !st) return {400, ErrorJson("invalid_body", st.error().Text())};
  if (!in.GroupIds) return {400, ErrorJson("invalid_body", "\"group_ids\" must be a list")};
  std::lock_guard lock(mu_);
  if (!users_.byId.contains(userId)) {
    return {404, ErrorJson("not_found", Sprintf("User %lld not found", static_cast<long long>(userId)))};
  }
  // Every group id must exist before anything is stored, so one bad id leaves the user's old list
  // untouched.
  for (int64_t gid : *in.GroupIds) {
    if (!groups_.byId.contains(gid)) {
      return {400, ErrorJson("invalid_group", Sprintf("Group %lld not found", static_cast<long long>(gid)))};
    }
  }
  // The list is stored as sent, order and duplicates included.
  memberships_[userId] = *in.GroupIds;
  return {200, json::Encode(MembershipAnswer{userId, *in.GroupIds})};
}

User CloudState::reportedLocked(const User& user) const {
  // With echoing on, the user is returned as stored, groups and all.
  if (echoGroups_) return user;
  User out = user;
  // The stored groups are discarded, so a user with no memberships reports an empty list rather
  // than none.
  out.Groups.emplace();
  auto m = memberships_.find(user.Id);
  if (m == memberships_.end()) return out;
  for (int64_t gid : m->second) {
    auto g = groups_.byId.find(gid);
    // Ids of groups that no longer exist are skipped.
    if (g == groups_.byId.end()) continue;
    Group member = g->second;
    // Each nested group is reported with an empty member list rather than none.
    member.Members.emplace();
    out.Groups->push_back(std::move(member));
  }
  return out;
}

void CloudState::SetEchoGroups(bool echo) {
  std::lock_guard lock(mu_);
  echoGroups_ = echo;
}

Answer CloudState::CurrentUser(const Account& account) const {
  // A fixed profile in which only the account's email varies, JSON-quoted.
  return {200, Sprintf("{\"user\":{\"id\":1,\"uuid\":\"7d3c2a52-2a4e-4c1b-9a51-0f6c1a2b3c4d\","
                       "\"organization_id\":42,\"email\":%s,\"first_name\":\"Stand\",\"last_name\":\"In\","
                       "\"is_admin\":true},\"permissions\":[\"scim\"]}",
                       json::Quote(account.email).c_str())};
}

std::string CloudState::IssueToken(std::chrono::seconds lifetime) {
  // One generator per thread, seeded once from random_device.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu_);
  // Two 16-digit random words and the counter padded to 8 hex digits. The counter only grows, so
  // two tokens differ even if the random words repeat.
  std::string token = Sprintf("%016llx%016llx%08llx", static_cast<unsigned long long>(rng()),
                              static_cast<unsigned long long>(rng()),
                              static_cast<unsigned long long>(++tokenCounter_));
  tokens_[token] = Clock::now() + lifetime;
  // Counts every token issued since the last Reset, which Dump reports.
  ++grants_;
  return token;
}

CloudState::TokenCheck CloudState::CheckToken(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return TokenCheck::kUnknown;
  // Expiry is inclusive, so a token issued with zero lifetime is already expired. Unknown and
  // expired stay distinct.
  return it->second <= Clock::now() ? TokenCheck::kExpired : TokenCheck::kValid;
}

void CloudState::ExpireAllTokens() {
  std::lock_guard lock(mu_);
  // Tokens are backdated rather than removed, so CheckToken answers kExpired instead of kUnknown.
  auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& [token, expiry] : tokens_) expiry = past;
}

void CloudState::Seed(int groups, int users, int usersWithoutExternalId) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < groups; ++i) {
    Group g;
    // n is the id createLocked is about to assign, so names and external ids carry the entity's
    // own id. With ids from 1, the third group is named Group 0003.
    int64_t n = groups_.nextId;
    g.ExternalId = Sprintf("5eed0000%024llx", static_cast<long long>(n));
    g.DisplayName = Sprintf("Group %04lld", static_cast<long long>(n));
    g.DistinguishedName = Sprintf("cn=%s,ou=groups,dc=example,dc=com", g.DisplayName.c_str());
    g.Description = "seeded";
    createLocked(groups_, Kind::kGroup, std::move(g));
  }
  for (int i = 0; i < users + usersWithoutExternalId; ++i) {
    User u;
    int64_t n = users_.nextId;
    // The last usersWithoutExternalId users get no external id and so are never indexed by one.
    if (i < users) u.ExternalId = Sprintf("5eee0000%024llx", static_cast<long long>(n));
    u.UserName = Sprintf("user%04lld@example.com", static_cast<long long>(n));
    u.Active = true;
    u.Name.GivenName = "Seeded";
    u.Name.FamilyName = Sprintf("User%04lld", static_cast<long long>(n));
    createLocked(users_, Kind::kUser, std::move(u));
  }
}

void CloudState::Reset() {
  std::lock_guard lock(mu_);
  users_ = {};
  groups_ = {};
  memberships_.clear();
  // tokenCounter_ is kept, so tokens issued after a Reset still differ from earlier ones.
  tokens_.clear();
  grants_ = 0;
}

CloudState::Snapshot CloudState::Dump() const {
  Snapshot s;
  // Everything is copied under one lock, so users, groups, memberships and tokens come from the
  // same moment.
  std::lock_guard lock(mu_);
  for (const auto& [id, u] : users_.byId) s.users.push_back(u);
  for (const auto& [id, g] : groups_.byId) s.groups.push_back(g);
  // Membership lists are keyed by the user id as decimal text.
  for (const auto& [id, ids] : memberships_) s.memberships[std::to_string(id)] = ids;
  s.grants = grants_;
  auto now = Clock::now();
  // Counts the tokens CheckToken would still report as valid.
  for (const auto& [token, expiry] : tokens_) s.activeTokens += expiry > now ? 1 : 0;
  return s;
}

}  // namespace vl::standin
