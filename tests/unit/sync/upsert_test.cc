/*
 * Checks that assignProcessedGroups swaps each user's listed groups, matched by external id, for
 * member-less copies of the processed groups.
 */
#include "sync/upsert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vl {
namespace {

// Each user gets the processed groups it lists, in processed order, with
// their cloud ids and no members; unselected groups are dropped, and users
// of one group share its one copy.
TEST(AssignProcessedGroupsTest, UsersGetTheirProcessedGroupsInProcessedOrder) {
  // Every group built here carries one member, so a member-less result shows the assigned copies
  // had their members cleared.
  auto group = [](int64_t id, const std::string& ext) {
    Group g;
    g.Id = id;
    g.ExternalId = ext;
    g.DisplayName = "G " + ext;
    User member;
    member.ExternalId = "m";
    g.Members = std::vector<Shared<User>>{member};
    return g;
  };
  auto user = [&](const std::string& ext, const std::vector<std::string>& groups) {
    User u;
    u.ExternalId = ext;
    std::vector<Shared<Group>> listed;
    // Listed groups get id 0, so any id read back can only have come from a processed group.
    for (const std::string& g : groups) listed.push_back(group(0, g));
    u.Groups = listed;
    return u;
  };
  const std::vector<Group> processed = {group(30, "c"), group(10, "a"), group(20, "b")};
  // u1 lists a then c but gets 30 then 10, in processed order. u2 lists b twice and the unknown x
  // and gets only 20. u3 lists only x. User{} has no group list at all.
  std::vector<User> users = {user("u1", {"a", "c"}), user("u2", {"b", "x", "b"}), user("u3", {"x"}),
                             user("u4", {}), User{}};
  assignProcessedGroups(users, processed);

  auto ids = [](const User& u) {
    std::vector<int64_t> out;
    // An absent list reads as empty here, so users[4] is checked separately for the list's
    // presence.
    if (!u.Groups) return out;
    for (const Group& g : *u.Groups) {
      EXPECT_TRUE(g.Members.has_value() && g.Members->empty()) << u.ExternalId;
      out.push_back(g.Id);
    }
    return out;
  };
  EXPECT_EQ(ids(users[0]), (std::vector<int64_t>{30, 10}));
  EXPECT_EQ(ids(users[1]), (std::vector<int64_t>{20}));
  EXPECT_EQ(ids(users[2]), std::vector<int64_t>{});
  EXPECT_EQ(ids(users[3]), std::vector<int64_t>{});
  ASSERT_TRUE(users[4].Groups.has_value()) << "a user without a group list gets an empty one";
  EXPECT_TRUE(users[4].Groups->empty());
  EXPECT_EQ(processed[1].Members->size(), 1u) << "the processed groups themselves are left as they were";

  std::vector<User> twice = {user("v1", {"a"}), user("v2", {"a"})};
  assignProcessedGroups(twice, processed);
  EXPECT_TRUE(twice[0].Groups->at(0).SameAs(twice[1].Groups->at(0)));
}

}  // namespace
}  // namespace vl
