// The directory as one sync run sees it. The gathering step asks four
// questions of the directory (the selected groups, the members of those
// groups, every group by external id, every user's external id); one read
// of the groups and users (GetGroupAndUserList) answers them all, instead of
// a group and user search per question, so a run reads the directory once.
//
// The answers are those of the directory operations they replace: selected
// groups are found by external id (by distinguished name only for options
// without one) among the directory's groups and carry no members; filtered
// users are the users that belong to a selected group (by external id), each
// once, in the order read.
//
// Entries without an external id take part in no answer; they are listed
// apart so the run can report them and hold back deletions it could not
// judge (MissingIds).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "data/users.h"

namespace vl {

struct DirectorySnapshot {
  std::vector<Group> Groups;  // in search order, with their members
  std::vector<User> Users;    // every user, with the groups that list it
  std::vector<Group> GroupsWithoutId;  // entries without an external id
  std::vector<User> UsersWithoutId;    // the same, with the groups that list them
  Status Outcome;  // true when the read succeeded; on error everything above is empty

  // Entries without an external id, as far as they matter to a run of
  // `config`. Groups: any such group, since a selected group cannot be told
  // apart from it and its members may be missing from the selection. Users:
  // those listed by a selected group, or every one when a group lacks its id.
  struct MissingIds {
    std::vector<std::string> GroupDNs;       // every group without an id
    std::vector<std::string> UserDNs;        // every user without an id
    bool HoldGroupDeletions = false;
    bool HoldUserDeletions = false;
  };
  MissingIds Missing(const SyncConfig& config) const;

  // External id -> group, for the selected options of `config` whose
  // distinguished name is a directory group's (getSelectedGroups).
  std::map<std::string, Group> SelectedGroups(const SyncConfig& config) const;
  // Users in at least one selected group of `config` (GetFilteredDirectoryUsers).
  std::vector<User> FilteredUsers(const SyncConfig& config) const;
  // External id -> group (without members) for every directory group
  // (getADGroupListExtID).
  std::map<std::string, Group> GroupsByExtId() const;
  // The external ids of every directory user, or the read's error.
  Result<std::set<std::string>> UserIds() const;
};

// Reads the directory's groups and users with `config`.
DirectorySnapshot ReadDirectory(const SyncConfig& config);

}  // namespace vl
