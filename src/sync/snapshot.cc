/*
 * Reads the directory's groups and users once into a DirectorySnapshot and answers each gathering
 * question from that copy. ReadDirectory fills the snapshot or, on failure, records the error in
 * Outcome and leaves every list empty. The const methods then derive their answers from those
 * lists and the options of a SyncConfig, and Missing decides whether a run must hold back
 * deletions.
 */
#include "sync/snapshot.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "directory/objects.h"

namespace vl {
namespace {

// The directory's groups as the group options present them (no members),
// the form every group map of the directory operations holds.
std::vector<Group> groupsAsOptions(const std::vector<Group>& groups) {
  // One output group per input group, in the same order, each passed through its option form.
  std::vector<Group> out;
  out.reserve(groups.size());
  for (const Group& g : groups) out.push_back(groupFromOption(optionFromGroup(g)));
  return out;
}

}  // namespace

DirectorySnapshot ReadDirectory(const SyncConfig& config) {
  DirectorySnapshot s;
  auto read = GetGroupAndUserList(config);
  // A failed read leaves every list empty; UserIds later returns this error instead of an empty
  // set.
  if (!read) {
    s.Outcome = Fail(read.error());
    return s;
  }
  s.Groups = std::move(read->Groups);
  s.Users = std::move(read->Users);
  s.GroupsWithoutId = std::move(read->GroupsWithoutId);
  s.UsersWithoutId = std::move(read->UsersWithoutId);
  return s;
}

std::map<std::string, Group> DirectorySnapshot::SelectedGroups(const SyncConfig& config) const {
  return selectGroups(config.GroupOptions, groupsAsOptions(Groups));
}

DirectorySnapshot::MissingIds DirectorySnapshot::Missing(const SyncConfig& config) const {
  MissingIds m;
  for (const Group& g : GroupsWithoutId) m.GroupDNs.push_back(g.DistinguishedName);
  for (const User& u : UsersWithoutId) m.UserDNs.push_back(u.DistinguishedName);
  // One group without an id holds both kinds of deletion, and the selection scan below is skipped.
  m.HoldGroupDeletions = !GroupsWithoutId.empty();
  m.HoldUserDeletions = m.HoldGroupDeletions;
  // This also returns early when every user has an id, so a run where all entries have ids never
  // builds the selected set.
  if (m.HoldUserDeletions || UsersWithoutId.empty()) return m;
  // The selected ids come from two sources: the external ids of SelectedGroups and the ObjectGUID
  // of every selected option.
  std::unordered_set<std::string> selected;
  for (const auto& [id, g] : SelectedGroups(config)) selected.insert(id);
  for (const Option& o : config.GroupOptions) {
    if (o.Selected && !o.ObjectGUID.empty()) selected.insert(o.ObjectGUID);
  }
  for (const User& u : UsersWithoutId) {
    // A user with no group list is never counted as listed by a selected group.
    if (u.Groups && std::any_of(u.Groups->begin(), u.Groups->end(),
                                [&](const Group& g) { return selected.contains(g.ExternalId); })) {
      m.HoldUserDeletions = true;
      break;
    }
  }
  return m;
}

std::vector<User> DirectorySnapshot::FilteredUsers(const SyncConfig& config) const {
  std::unordered_set<std::string> selected;
  for (const Option& o : config.GroupOptions) {
    if (o.Selected && !o.ObjectGUID.empty()) selected.insert(o.ObjectGUID);
  }
  std::vector<User> out;
  for (const User& u : Users) {
    if (!u.Groups) continue;
    for (const Group& g : *u.Groups) {
      if (selected.contains(g.ExternalId)) {
        out.push_back(u);
        break;
      }
    }
  }
  return out;
}

std::map<std::string, Group> DirectorySnapshot::GroupsByExtId() const {
  std::map<std::string, Group> out;
  for (Group& g : groupsAsOptions(Groups)) {
    std::string id = g.ExternalId;
    // The id is copied before the move. When two groups share an external id, the later one in
    // search order replaces the earlier.
    out.insert_or_assign(std::move(id), std::move(g));
  }
  return out;
}

Result<std::set<std::string>> DirectorySnapshot::UserIds() const {
  if (!Outcome) return Fail(Outcome.error());
  std::set<std::string> ids;
  for (const User& u : Users) ids.insert(u.ExternalId);
  return ids;
}

}  // namespace vl
