#include "directory/objects.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "codec/print.h"
#include "store/store.h"
#include "directory/dn.h"
#include "log/log.h"
#include "base/perf_timer.h"

namespace vl {
namespace {

Contact otherContact(std::string_view value) { return Contact{std::string(value), "other", true}; }

void writeAllUserQuery(const PerfDataEntry& e) {
  adPerf().Update([&](ADServicePerformance& p) { p.AllUserQuery = e; });
}

void writeGroupQuery(const PerfDataEntry& e) {
  adPerf().Update([&](ADServicePerformance& p) { p.GroupQuery = e; });
}

}  // namespace

std::string externalIdHex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool activeFromAccountControl(std::string_view uac) {
  std::string_view digits = uac;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return true;
  for (char c : digits)
    if (c < '0' || c > '9') return true;
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = uac.front() == '+' ? uac.substr(1) : uac;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return true;
  return (v & 2) == 0;
}

namespace {

// The names of the mapped attributes, read once per search.
struct UserAttrs {
  explicit UserAttrs(const SyncConfig& c)
      : extId(c.ExternalIdAttr()),
        uniqueName(c.UniqueNameAttr()),
        lastName(c.LastNameAttr()),
        firstName(c.FirstNameAttr()),
        fullName(c.FullNameAttr()),
        email(c.EmailAttr()),
        phone(c.PhoneNumberAttr()) {}
  std::string extId, uniqueName, lastName, firstName, fullName, email, phone;
};

// `dn` is the entry's DN, passed apart so a caller done with the entry can
// move it in.
User buildDirectoryUser(const LdapEntry& e, const UserAttrs& a, std::string dn) {
  User u;
  u.ExternalId = externalIdHex(e.FirstValue(a.extId));
  u.DistinguishedName = std::move(dn);
  u.Active = activeFromAccountControl(e.FirstValue("userAccountControl"));
  u.UserName = std::string(e.FirstValue(a.uniqueName));
  u.Name.FamilyName = std::string(e.FirstValue(a.lastName));
  u.Name.GivenName = std::string(e.FirstValue(a.firstName));
  u.Name.Formatted = std::string(e.FirstValue(a.fullName));
  u.Emails.emplace().push_back(otherContact(e.FirstValue(a.email)));
  u.PhoneNumbers.emplace().push_back(otherContact(e.FirstValue(a.phone)));
  u.Groups.emplace();
  return u;
}

// Moves every element of `from` to the end of `to`, freeing `from` as it
// goes, so the two are never both held in full.
void drainInto(std::deque<User>& from, std::vector<User>& to) {
  while (!from.empty()) {
    to.push_back(std::move(from.front()));
    from.pop_front();
  }
}

// The users of the user search, one entry at a time: one per ExternalId
// (the later entry wins) in first-seen order, entries without an id apart.
// A deque grows without copying and without a vector's slack; the lists are
// moved into vectors of their exact size at the end.
class UserGatherer {
 public:
  explicit UserGatherer(const SyncConfig& config) : attrs_(config) {}

  void Add(LdapEntry& entry) {
    User u = buildDirectoryUser(entry, attrs_, std::move(entry.DN));
    if (u.ExternalId.empty()) {
      withoutId_.push_back(std::move(u));
      return;
    }
    // The index views the ExternalId of the stored user (deque elements
    // never move), so a replacement re-keys it.
    auto it = byId_.find(u.ExternalId);
    if (it == byId_.end()) {
      users_.push_back(std::move(u));
      byId_.emplace(users_.back().ExternalId, users_.size() - 1);
      return;
    }
    const size_t at = it->second;
    byId_.erase(it);
    users_[at] = std::move(u);
    byId_.emplace(users_[at].ExternalId, at);
  }

  size_t WithId() const { return users_.size(); }

  DirectoryUsers Take() {
    byId_ = {};
    DirectoryUsers out;
    out.Users.reserve(users_.size());
    drainInto(users_, out.Users);
    out.UsersWithoutId.reserve(withoutId_.size());
    drainInto(withoutId_, out.UsersWithoutId);
    return out;
  }
  // Both lists in one: the users with an id (WithId() of them), then the rest.
  std::vector<User> TakeAll() {
    byId_ = {};
    std::vector<User> all;
    all.reserve(users_.size() + withoutId_.size());
    drainInto(users_, all);
    drainInto(withoutId_, all);
    return all;
  }

 private:
  const UserAttrs attrs_;
  std::deque<User> users_;
  std::deque<User> withoutId_;
  std::unordered_map<std::string_view, size_t> byId_;
};

void logUserSearchFailure(const ADQuery& query) {
  Log(kError, "Could not find users with query: " + FormatV(query), Echo::kConsole);
}

// The user search under the configuration's BaseDN, each entry handed to
// `gatherer` as it arrives; logs as getUserSearchResult(getUserEntries)
// does. Timed into adPerf().AllUserQuery.
Status gatherAllUsers(const SyncConfig& config, UserGatherer& gatherer, ADQuery& query) {
  PerfTimer timer(&writeAllUserQuery, "vl::GetAllDirectoryUsers");
  query = CreateUserQuery(config);
  Status st = streamUserQuery(config.ADConnParams.BaseDN, query, [&](LdapEntry& entry) {
    gatherer.Add(entry);
    return Ok();
  });
  if (!st) logUserSearchFailure(query);
  return st;
}

// A group entry as kept between the group search and the linking: the
// record (Members empty) and its "member" values in comparison form, back
// to back, which costs little more than the values' own bytes.
struct GroupEntry {
  Group group;
  std::string memberDNs;
  std::vector<uint32_t> memberLengths;
};

GroupEntry compactGroupEntry(const LdapEntry& entry, const SyncConfig& config, std::string& scratch) {
  GroupEntry out;
  out.group = buildDirectoryGroup(entry, config);
  const LdapAttribute* member = entry.Attribute("member");
  if (member == nullptr) return out;
  size_t bytes = 0;
  for (const auto& value : member->Values) bytes += value.size();
  out.memberDNs.reserve(bytes);
  out.memberLengths.reserve(member->Values.size());
  for (const auto& value : member->Values) {
    if (!normalizePlainDN(value, scratch)) scratch = normalizeDNWithLibrary(value);
    // No DN of 4 GiB names a user; such a value simply matches nobody.
    if (scratch.size() > std::numeric_limits<uint32_t>::max()) continue;
    out.memberDNs += scratch;
    out.memberLengths.push_back(static_cast<uint32_t>(scratch.size()));
  }
  out.memberDNs.shrink_to_fit();
  return out;
}

// The linking of linkGroupsAndUsers, over compacted group entries.
GroupsAndUsers linkCompact(std::vector<GroupEntry> entries, std::vector<User> users) {
  // Users by normalised DN. The keys view the users' own DNs where these are
  // already in normal form (the usual case) and the side store otherwise;
  // `users` is not resized while the index lives.
  std::deque<std::string> normalForms;
  std::unordered_map<std::string_view, uint32_t> byDN;
  byDN.reserve(users.size());
  std::string scratch;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& dn = users[i].DistinguishedName;
    if (!normalizePlainDN(dn, scratch)) scratch = normalizeDNWithLibrary(dn);
    std::string_view key = dn;
    if (scratch != dn) key = normalForms.emplace_back(scratch);
    byDN.insert_or_assign(key, static_cast<uint32_t>(i));
  }

  // First the member values become user positions, each group's values
  // freed as soon as they are resolved, so every list below is allocated
  // once at its final size.
  const size_t groupCount = entries.size();
  std::vector<std::vector<uint32_t>> memberOf(groupCount);
  std::vector<uint32_t> groupsPerUser(users.size(), 0);
  for (size_t g = 0; g < groupCount; ++g) {
    GroupEntry& e = entries[g];
    std::vector<uint32_t>& positions = memberOf[g];
    positions.reserve(e.memberLengths.size());
    std::string_view rest = e.memberDNs;
    for (uint32_t length : e.memberLengths) {
      auto it = byDN.find(rest.substr(0, length));
      rest.remove_prefix(length);
      if (it == byDN.end()) continue;
      positions.push_back(it->second);
      ++groupsPerUser[it->second];
    }
    positions.shrink_to_fit();
    std::string().swap(e.memberDNs);
    std::vector<uint32_t>().swap(e.memberLengths);
  }
  byDN = {};
  normalForms = {};

  // A member is the user as built from its entry, before any group list is
  // filled in, held once however many groups list it; a user's groups are
  // likewise one shared copy per group, without members. So a membership
  // costs two one-pointer handles, whatever the memberships per user.
  std::vector<Shared<User>> asMember(users.size());
  for (size_t u = 0; u < users.size(); ++u)
    if (groupsPerUser[u] > 0) asMember[u] = users[u];
  GroupsAndUsers out;
  out.Groups.reserve(groupCount);
  std::vector<Shared<Group>> plain;  // what each member's Groups gets: no members
  plain.reserve(groupCount);
  for (size_t g = 0; g < groupCount; ++g) {
    Group group = std::move(entries[g].group);
    Group withoutMembers = group;
    withoutMembers.Members.reset();
    plain.emplace_back(std::move(withoutMembers));
    if (!group.Members) group.Members.emplace();
    group.Members->reserve(memberOf[g].size());
    for (uint32_t u : memberOf[g]) group.Members->push_back(asMember[u]);
    out.Groups.push_back(std::move(group));
  }
  entries = {};
  asMember = {};
  for (size_t u = 0; u < users.size(); ++u) {
    if (!users[u].Groups) users[u].Groups.emplace();
    users[u].Groups->reserve(users[u].Groups->size() + groupsPerUser[u]);
  }
  for (size_t g = 0; g < groupCount; ++g) {
    for (uint32_t u : memberOf[g]) users[u].Groups->push_back(plain[g]);
    std::vector<uint32_t>().swap(memberOf[g]);
  }
  out.Users = std::move(users);
  return out;
}

}  // namespace

std::vector<User> buildDirectoryUsers(const SearchResult& result, const SyncConfig& config) {
  const UserAttrs attrs(config);
  std::vector<User> users;
  users.reserve(result.Entries.size());
  for (const auto& e : result.Entries) users.push_back(buildDirectoryUser(e, attrs, e.DN));
  return users;
}

Group buildDirectoryGroup(const LdapEntry& entry, const SyncConfig& config) {
  Group g;
  g.ExternalId = externalIdHex(entry.FirstValue(config.ExternalIdAttr()));
  g.DisplayName = std::string(entry.FirstValue(config.GroupNameAttr()));
  g.DistinguishedName = entry.DN;
  g.Description = std::string(entry.FirstValue("description"));
  g.Members.emplace();
  return g;
}

Result<DirectoryUsers> getUserSearchResult(const UserSearchFn& search, const SyncConfig& config) {
  UserQueryRun run = search(config);
  if (!run.Outcome) {
    logUserSearchFailure(run.Query);
    return std::unexpected(run.Outcome.error());
  }
  UserGatherer gatherer(config);
  {
    SearchResult& result = *run.Outcome;
    for (auto& entry : result.Entries) {
      gatherer.Add(entry);
      // Each entry is freed as soon as its user stands, so the entries and
      // the users of a large directory are not all held at once.
      entry = LdapEntry{};
    }
    result = SearchResult{};
  }
  DirectoryUsers out = gatherer.Take();
  out.Queries.push_back(std::move(run.Query));
  return out;
}

Result<DirectoryUsers> GetAllDirectoryUsers(const SyncConfig& config) {
  UserGatherer gatherer(config);
  ADQuery query;
  if (Status st = gatherAllUsers(config, gatherer, query); !st) return Fail(st.error());
  DirectoryUsers out = gatherer.Take();
  out.Queries.push_back(std::move(query));
  return out;
}

Result<std::map<std::string, User>> GetAllDirectoryUsersAsMap(const SyncConfig& config) {
  auto all = GetAllDirectoryUsers(config);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, User> out;
  for (auto& u : all->Users) {
    std::string key = u.ExternalId;
    out.insert_or_assign(std::move(key), std::move(u));
  }
  return out;
}

GroupsAndUsers linkGroupsAndUsers(SearchResult groupResult, std::vector<User> users, const SyncConfig& config) {
  std::vector<GroupEntry> entries;
  entries.reserve(groupResult.Entries.size());
  std::string scratch;
  for (LdapEntry& entry : groupResult.Entries) {
    entries.push_back(compactGroupEntry(entry, config, scratch));
    entry = LdapEntry{};
  }
  groupResult = SearchResult{};
  return linkCompact(std::move(entries), std::move(users));
}

Result<GroupsAndUsers> GetGroupAndUserList(const SyncConfig& config) {
  PerfTimer timer(&writeGroupQuery, "vl::GetGroupAndUserList");
  // Each group entry is compacted as it arrives and each user entry becomes
  // its record as it arrives: no search answer is ever held in full.
  std::vector<GroupEntry> groups;
  {
    const ADQuery query = CreateGroupQuery(config);
    std::string scratch;
    Status st = searchDirectoryEach(query.AdConnParams, query.AdConnParams.BaseDN, query.FilterString,
                                    query.Attributes, [&](LdapEntry& entry) {
                                      groups.push_back(compactGroupEntry(entry, config, scratch));
                                      return Ok();
                                    });
    if (!st) return Fail(st.error());
  }
  UserGatherer gatherer(config);
  ADQuery userQuery;
  if (Status st = gatherAllUsers(config, gatherer, userQuery); !st) {
    Log(kError, "Problem retrieving user list for filtering by groups", Echo::kFileOnly);
    return Fail(st.error());
  }
  // Users without an id are linked too, so the caller can tell whether one
  // is in a selected group; then both kinds are set apart.
  const size_t withId = gatherer.WithId();
  GroupsAndUsers out = linkCompact(std::move(groups), gatherer.TakeAll());
  out.UsersWithoutId.assign(std::make_move_iterator(out.Users.begin() + static_cast<std::ptrdiff_t>(withId)),
                            std::make_move_iterator(out.Users.end()));
  out.Users.resize(withId);
  if (!out.UsersWithoutId.empty()) {
    for (Group& g : out.Groups) {
      if (g.Members) std::erase_if(*g.Members, [](const Shared<User>& u) { return u->ExternalId.empty(); });
    }
  }
  auto noId = std::stable_partition(out.Groups.begin(), out.Groups.end(),
                                    [](const Group& g) { return !g.ExternalId.empty(); });
  out.GroupsWithoutId.assign(std::make_move_iterator(noId), std::make_move_iterator(out.Groups.end()));
  out.Groups.erase(noId, out.Groups.end());
  return out;
}

Result<std::vector<User>> GetFilteredDirectoryUsers(const SyncConfig& config) {
  std::unordered_set<std::string> selected;
  for (const auto& o : config.GroupOptions)
    if (o.Selected) selected.insert(o.ObjectGUID);
  auto all = GetGroupAndUserList(config);
  if (!all) return std::unexpected(all.error());
  std::vector<User> out;
  for (auto& u : all->Users) {
    const bool in = u.Groups && std::any_of(u.Groups->begin(), u.Groups->end(),
                                            [&](const Group& g) { return selected.contains(g.ExternalId); });
    if (in) out.push_back(std::move(u));
  }
  return out;
}

Option optionFromGroup(const Group& group) {
  Option o;
  o.Name = group.DisplayName;
  o.ObjectGUID = group.ExternalId;
  o.DistinguishedName = group.DistinguishedName;
  o.Description = group.Description;
  o.Selected = false;
  return o;
}

Group groupFromOption(const Option& option) {
  Group g;
  g.ExternalId = option.ObjectGUID;
  g.DisplayName = option.Name;
  g.DistinguishedName = option.DistinguishedName;
  g.Description = option.Description;
  g.Members.emplace();
  return g;
}

std::vector<Option> GetGroupOptionList(const SyncConfig& config) {
  auto all = GetGroupAndUserList(config);
  if (!all) {
    Log(kError, "Could not load group option list: " + all.error().Text(), Echo::kFileOnly);
    return {};
  }
  std::vector<Option> out;
  out.reserve(all->Groups.size());
  for (const auto& g : all->Groups) out.push_back(optionFromGroup(g));
  return out;
}

std::map<std::string, Group> getGroupList(const GroupMapBuilder& builder, const SyncConfig& config) {
  return builder(GetGroupOptionList(config));
}

std::map<std::string, Group> getADGroupListDN(const SyncConfig& config) {
  return getGroupList([](const std::vector<Option>& options) {
    std::map<std::string, Group> m;
    for (const auto& o : options) m.insert_or_assign(o.DistinguishedName, groupFromOption(o));
    return m;
  }, config);
}

std::map<std::string, Group> getADGroupListExtID(const SyncConfig& config) {
  return getGroupList([](const std::vector<Option>& options) {
    std::map<std::string, Group> m;
    for (const auto& o : options) m.insert_or_assign(o.ObjectGUID, groupFromOption(o));
    return m;
  }, config);
}

std::map<std::string, Group> selectGroups(const std::vector<Option>& options, const std::vector<Group>& groups) {
  std::unordered_map<std::string_view, const Group*> byId, byDN;
  for (const Group& g : groups) {
    byId.insert_or_assign(g.ExternalId, &g);
    byDN.insert_or_assign(g.DistinguishedName, &g);
  }
  std::map<std::string, Group> out;
  for (const auto& o : options) {
    if (!o.Selected) continue;
    const auto& index = o.ObjectGUID.empty() ? byDN : byId;
    auto it = index.find(o.ObjectGUID.empty() ? o.DistinguishedName : o.ObjectGUID);
    if (it != index.end()) out.insert_or_assign(it->second->ExternalId, *it->second);
  }
  return out;
}

std::map<std::string, Group> getSelectedGroups(const SyncConfig& config) {
  std::vector<Group> groups;
  for (const Option& o : GetGroupOptionList(config)) groups.push_back(groupFromOption(o));
  return selectGroups(config.GroupOptions, groups);
}

}  // namespace vl
