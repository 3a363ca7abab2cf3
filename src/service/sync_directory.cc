/*
 * Answers every directory read with a snapshot whose Err is a kNetwork failure. The group and user
 * accessors return empty collections, and UserIds passes Err on. DirectoryGroupsByExtId and
 * DirectoryUserIds each read a fresh snapshot, so the first gets an empty map and the second that
 * error.
 */
#include "service/sync_directory.h"

namespace vl {

// Placeholder until the directory operations land.
DirectorySnapshot ReadDirectory(const SyncConfig&) {
  DirectorySnapshot s;
  s.Err = Fail("directory access is not available", ErrorKind::kNetwork);
  return s;
}

std::map<std::string, Group> DirectorySnapshot::SelectedGroups(const SyncConfig&) const { return {}; }
std::vector<User> DirectorySnapshot::FilteredUsers(const SyncConfig&) const { return {}; }
std::map<std::string, Group> DirectorySnapshot::GroupsByExtId() const { return {}; }
Result<std::set<std::string>> DirectorySnapshot::UserIds() const {
  // A failed read is passed on as the error rather than as an empty set.
  if (!Err) return Fail(Err.error());
  return std::set<std::string>{};
}

std::map<std::string, Group> DirectoryGroupsByExtId(const SyncConfig& config) {
  return ReadDirectory(config).GroupsByExtId();
}
Result<std::set<std::string>> DirectoryUserIds(const SyncConfig& config) { return ReadDirectory(config).UserIds(); }

}  // namespace vl
