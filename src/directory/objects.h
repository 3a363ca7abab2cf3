// Directory users and groups: the entries of the two directory searches
// turned into User and Group records, linked through the groups' "member"
// values, offered as group options, and the questions the sync engine asks
// of the directory. Every call reads the directory afresh (two connections
// for a full read); nothing is kept but the refreshed group options.
//
// External ids are the lowercase hex of the first raw value of
// ExternalIdAttr() (bytes in stored order; "" when missing). Entries without
// one never share a key: they are kept apart (the *WithoutId lists below)
// for the caller to report, and stay out of every map, list and option.
//
// Membership is direct only and found by distinguished name. Member values
// and entry DNs are compared in their normalised form (directory/dn.h), so
// one DN spelled with other escaping ("\," versus "\2C") or type case still
// matches.
//
// Thread-safety: no shared state but the store and the timing records
// (adPerf, filled in test mode only).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "directory/search.h"

namespace vl {

// Lowercase hex, two digits per byte.
std::string externalIdHex(std::string_view raw);
// False exactly when `userAccountControl` is a decimal integer (optional
// sign, digits only, within 64 bits) with the bit of value 2 set.
bool activeFromAccountControl(std::string_view userAccountControl);
// One User per entry, in entry order (Groups empty; one e-mail and one phone
// contact, type "other", primary).
std::vector<User> buildDirectoryUsers(const SearchResult& result, const SyncConfig& config);
// The Group of one group-search entry, Members empty.
Group buildDirectoryGroup(const LdapEntry& entry, const SyncConfig& config);

struct DirectoryUsers {
  std::vector<ADQuery> Queries;        // the one query run
  std::vector<User> Users;             // one per ExternalId (the later entry wins), in first-seen order
  std::vector<User> UsersWithoutId;    // entries without an external id, in entry order
};
// Runs `search` and builds its users. On error logs "Could not find users
// with query: %v" (the query, never the bind password) at ERROR, echoed.
Result<DirectoryUsers> getUserSearchResult(const UserSearchFn& search, const SyncConfig& config);
// As getUserSearchResult(getUserEntries, config), each entry becoming its
// user as it arrives; timed into adPerf().AllUserQuery.
Result<DirectoryUsers> GetAllDirectoryUsers(const SyncConfig& config);
// The same users keyed by ExternalId.
Result<std::map<std::string, User>> GetAllDirectoryUsersAsMap(const SyncConfig& config);

struct GroupsAndUsers {
  // Search order. Members: the users whose DN is among the "member" values,
  // in value order, each the user as read, without its groups (Groups is an
  // empty list): one shared copy per user, so a membership costs a reference.
  std::vector<Group> Groups;
  // Each with the groups that list it, in group order: no members, one
  // shared copy per group.
  std::vector<User> Users;
  // Entries without an external id: users with the groups that list them
  // (they are nobody's member in Groups), groups with their members.
  std::vector<User> UsersWithoutId;
  std::vector<Group> GroupsWithoutId;
};
// Links group entries and users (the pure part of GetGroupAndUserList).
// Each entry's "member" values are first kept in comparison form, back to
// back, and dropped group by group once resolved, so they and the member
// lists built from them are not all held at once.
GroupsAndUsers linkGroupsAndUsers(SearchResult groupResult, std::vector<User> users, const SyncConfig& config);
// The group search, then every user (as GetAllDirectoryUsers), linked; each
// entry becomes its compact form or its record as it arrives, so neither
// search answer is held in full. A failed user read logs "Problem
// retrieving user list for filtering by groups" at ERROR (log file only).
// Timed into adPerf().GroupQuery.
Result<GroupsAndUsers> GetGroupAndUserList(const SyncConfig& config);
// Users in at least one selected group of config.GroupOptions (by external
// id), each once, in the order GetGroupAndUserList answers them.
Result<std::vector<User>> GetFilteredDirectoryUsers(const SyncConfig& config);

// Option of a directory group (unselected) and the group of an option.
Option optionFromGroup(const Group& group);
Group groupFromOption(const Option& option);

// One unselected option per directory group, in group order. Never fails: on
// error logs "Could not load group option list: <error>" at ERROR (log file
// only) and answers no options.
std::vector<Option> GetGroupOptionList(const SyncConfig& config);

using GroupMapBuilder = std::function<std::map<std::string, Group>(const std::vector<Option>&)>;
// builder(GetGroupOptionList(config)).
std::map<std::string, Group> getGroupList(const GroupMapBuilder& builder, const SyncConfig& config);
// The directory's groups (no members) keyed by DistinguishedName / ExternalId.
std::map<std::string, Group> getADGroupListDN(const SyncConfig& config);
std::map<std::string, Group> getADGroupListExtID(const SyncConfig& config);
// The directory's groups (read with config's connection) of the selected
// options of config.GroupOptions, keyed by ExternalId: an option is matched by its ObjectGUID, so a renamed
// or moved group stays selected; only an option without ObjectGUID is
// matched by distinguished name.
std::map<std::string, Group> getSelectedGroups(const SyncConfig& config);
// The same over a list of directory groups (with ids) already read.
std::map<std::string, Group> selectGroups(const std::vector<Option>& options, const std::vector<Group>& groups);

}  // namespace vl
