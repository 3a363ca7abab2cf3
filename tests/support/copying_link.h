// The membership pass of the directory read as first written: each member
// is a full copy of the user together with the groups it had collected so
// far, so memory grows with the square of the memberships per user. Kept as
// the reference the linear pass (linkGroupsAndUsers) must encode like, and
// as the "before" of the directory read benchmark.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "directory/dn.h"
#include "directory/objects.h"

namespace vl::testing {

inline GroupsAndUsers CopyingLink(const SearchResult& groupResult, std::vector<User> users, const SyncConfig& config) {
  std::map<std::string, size_t> byDN;
  for (size_t i = 0; i < users.size(); ++i) byDN.insert_or_assign(normalizeDN(users[i].DistinguishedName), i);
  GroupsAndUsers out;
  for (const auto& entry : groupResult.Entries) {
    Group group = buildDirectoryGroup(entry, config);
    Group plain = group;
    plain.Members.reset();
    if (const LdapAttribute* member = entry.Attribute("member")) {
      for (const auto& value : member->Values) {
        auto it = byDN.find(normalizeDN(value));
        if (it == byDN.end()) continue;
        group.Members->push_back(users[it->second]);
        users[it->second].Groups->push_back(plain);
      }
    }
    out.Groups.push_back(std::move(group));
  }
  out.Users = std::move(users);
  return out;
}

}  // namespace vl::testing
