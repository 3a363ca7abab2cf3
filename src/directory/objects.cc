#include "directory/objects.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "data/print.h"
#include "data/store.h"
#include "directory/dn.h"
#include "log/log.h"
#include "status/perf.h"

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

User buildDirectoryUser(const LdapEntry& e, const UserAttrs& a) {
  User u;
  u.ExternalId = externalIdHex(e.FirstValue(a.extId));
  u.DistinguishedName = e.DN;
  u.Active = activeFromAccountControl(e.FirstValue("userAccountControl"));
  u.UserName = std::string(e.FirstValue(a.uniqueName));
  u.Name.FamilyName = std::string(e.FirstValue(a.lastName));
  u.Name.GivenName = std::string(e.FirstValue(a.firstName));
  u.Name.Formatted = std::string(e.FirstValue(a.fullName));
  u.Emails = std::vector<Contact>{otherContact(e.FirstValue(a.email))};
  u.PhoneNumbers = std::vector<Contact>{otherContact(e.FirstValue(a.phone))};
  u.Groups.emplace();
  return u;
}

}  // namespace

std::vector<User> buildDirectoryUsers(const SearchResult& result, const SyncConfig& config) {
  const UserAttrs attrs(config);
  std::vector<User> users;
  users.reserve(result.Entries.size());
  for (const auto& e : result.Entries) users.push_back(buildDirectoryUser(e, attrs));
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
    Log(kError, "Could not find users with query: " + FormatV(run.Query), true);
    return std::unexpected(run.Outcome.error());
  }
  DirectoryUsers out;
  const UserAttrs attrs(config);
  std::unordered_map<std::string, size_t> byId;
  {
    SearchResult& result = *run.Outcome;
    out.Users.reserve(result.Entries.size());
    for (auto& entry : result.Entries) {
      User u = buildDirectoryUser(entry, attrs);
      // Each entry is freed as soon as its user stands, so the entries and
      // the users of a large directory are not all held at once.
      entry = LdapEntry{};
      if (u.ExternalId.empty()) {
        out.UsersWithoutId.push_back(std::move(u));
        continue;
      }
      auto [it, added] = byId.try_emplace(u.ExternalId, out.Users.size());
      if (added) {
        out.Users.push_back(std::move(u));
      } else {
        out.Users[it->second] = std::move(u);
      }
    }
    result = SearchResult{};
  }
  out.Queries.push_back(std::move(run.Query));
  return out;
}

Result<DirectoryUsers> GetAllDirectoryUsers(const SyncConfig& config) {
  PerfTimer timer(&writeAllUserQuery, "vl::GetAllDirectoryUsers");
  return getUserSearchResult(getUserEntries, config);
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
  // Users by normalised DN. The keys view the users' own DNs where these are
  // already in normal form (the usual case) and the side store otherwise;
  // `users` is not resized while the index lives.
  std::deque<std::string> normalForms;
  std::unordered_map<std::string_view, size_t> byDN;
  byDN.reserve(users.size());
  std::string scratch;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& dn = users[i].DistinguishedName;
    if (!normalizePlainDN(dn, scratch)) scratch = normalizeDNWithLibrary(dn);
    std::string_view key = dn;
    if (scratch != dn) key = normalForms.emplace_back(scratch);
    byDN.insert_or_assign(key, i);
  }

  // First the member values become user positions, so every list below is
  // allocated once at its final size.
  const size_t groupCount = groupResult.Entries.size();
  std::vector<std::vector<size_t>> memberOf(groupCount);
  std::vector<size_t> groupsPerUser(users.size(), 0);
  for (size_t g = 0; g < groupCount; ++g) {
    auto& attrs = groupResult.Entries[g].Attributes;
    auto member = std::find_if(attrs.begin(), attrs.end(), [](const LdapAttribute& a) { return a.Name == "member"; });
    if (member == attrs.end()) continue;
    for (const auto& value : member->Values) {
      if (!normalizePlainDN(value, scratch)) scratch = normalizeDNWithLibrary(value);
      auto it = byDN.find(scratch);
      if (it == byDN.end()) continue;
      memberOf[g].push_back(it->second);
      ++groupsPerUser[it->second];
    }
    std::vector<std::string>().swap(member->Values);
  }

  // A member is the user as built from its entry, before any group list is
  // filled in, held once however many groups list it; a user's groups are
  // likewise one shared copy per group, without members. So the memory per
  // user stays flat as the memberships per user grow.
  std::vector<Shared<User>> asMember(users.size());
  for (size_t u = 0; u < users.size(); ++u)
    if (groupsPerUser[u] > 0) asMember[u] = users[u];
  GroupsAndUsers out;
  out.Groups.reserve(groupCount);
  std::vector<Shared<Group>> plain;  // what each member's Groups gets: no members
  plain.reserve(groupCount);
  for (size_t g = 0; g < groupCount; ++g) {
    Group group = buildDirectoryGroup(groupResult.Entries[g], config);
    Group withoutMembers = group;
    withoutMembers.Members.reset();
    plain.emplace_back(std::move(withoutMembers));
    group.Members->reserve(memberOf[g].size());
    for (size_t u : memberOf[g]) group.Members->push_back(asMember[u]);
    out.Groups.push_back(std::move(group));
  }
  for (size_t u = 0; u < users.size(); ++u) {
    if (!users[u].Groups) users[u].Groups.emplace();
    users[u].Groups->reserve(groupsPerUser[u]);
  }
  for (size_t g = 0; g < groupCount; ++g) {
    for (size_t u : memberOf[g]) users[u].Groups->push_back(plain[g]);
  }
  out.Users = std::move(users);
  return out;
}

Result<GroupsAndUsers> GetGroupAndUserList(const SyncConfig& config) {
  PerfTimer timer(&writeGroupQuery, "vl::GetGroupAndUserList");
  auto groups = getSearchResult(CreateGroupQuery(config));
  if (!groups) return std::unexpected(groups.error());
  auto users = GetAllDirectoryUsers(config);
  if (!users) {
    Log(kError, "Problem retrieving user list for filtering by groups", false);
    return std::unexpected(users.error());
  }
  // Users without an id are linked too, so the caller can tell whether one
  // is in a selected group; then both kinds are set apart.
  const size_t withId = users->Users.size();
  std::vector<User> all = std::move(users->Users);
  all.insert(all.end(), std::make_move_iterator(users->UsersWithoutId.begin()),
             std::make_move_iterator(users->UsersWithoutId.end()));
  GroupsAndUsers out = linkGroupsAndUsers(std::move(*groups), std::move(all), config);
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
    Log(kError, "Could not load group option list: " + all.error().Text(), false);
    return {};
  }
  std::vector<Option> out;
  out.reserve(all->Groups.size());
  for (const auto& g : all->Groups) out.push_back(optionFromGroup(g));
  return out;
}

std::map<std::string, Group> getGroupList(const GroupMapBuilder& builder) {
  return builder(GetGroupOptionList(LoadSyncConfig()));
}

std::map<std::string, Group> getADGroupListDN() {
  return getGroupList([](const std::vector<Option>& options) {
    std::map<std::string, Group> m;
    for (const auto& o : options) m.insert_or_assign(o.DistinguishedName, groupFromOption(o));
    return m;
  });
}

std::map<std::string, Group> getADGroupListExtID() {
  return getGroupList([](const std::vector<Option>& options) {
    std::map<std::string, Group> m;
    for (const auto& o : options) m.insert_or_assign(o.ObjectGUID, groupFromOption(o));
    return m;
  });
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
  for (const Option& o : GetGroupOptionList(LoadSyncConfig())) groups.push_back(groupFromOption(o));
  return selectGroups(config.GroupOptions, groups);
}

}  // namespace vl
