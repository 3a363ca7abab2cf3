/*
 * Tests the planning of a sync run. decideGroup and decideUser compare a directory record with its
 * cached JSON entry; the refresh planners choose which cache entries to drop, write or leave after
 * the cloud is read; PlanSync combines the decisions with departed objects, deletion holds and
 * suspend mode into one SyncPlan. The fixtures G and U build small records, and name turns enums
 * into words so a failed expectation prints actions readably. The listing test writes raw entries
 * through the records fixture and checks that the listing view decides every entry exactly as the
 * raw text does.
 */
#include "sync/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "codec/json.h"
#include "unit/data/records_fixture.h"

namespace vl {
namespace {

// Only id, external id and display name are set. The tests use id 0 for directory records and
// nonzero ids for cached or cloud records.
Group G(int64_t id, const std::string& ext, const std::string& name) {
  Group g;
  g.Id = id;
  g.ExternalId = ext;
  g.DisplayName = name;
  return g;
}

// The user is active and has one work email equal to its user name. Passing an empty group vector
// gives a present but empty group list; tests call Groups.reset() when they need the list absent.
User U(int64_t id, const std::string& ext, const std::string& mail, std::vector<Group> groups) {
  User u;
  u.Id = id;
  u.ExternalId = ext;
  u.UserName = mail;
  u.Active = true;
  u.Emails = std::vector<Contact>{{mail, "work", true}};
  u.Groups = std::vector<Shared<Group>>(groups.begin(), groups.end());
  return u;
}

// kRemove reads "delete". "?" covers any value outside the listed cases.
const char* name(SyncAction a) {
  switch (a) {
    case SyncAction::kCreate: return "create";
    case SyncAction::kUpdate: return "update";
    case SyncAction::kUnchanged: return "unchanged";
    case SyncAction::kUnreadable: return "unreadable";
    case SyncAction::kRemove: return "delete";
    case SyncAction::kSuspend: return "suspend";
    case SyncAction::kReactivate: return "reactivate";
    case SyncAction::kHold: return "hold";
  }
  return "?";
}

// An empty entry gives create, an entry that decodes and matches gives unchanged, one that decodes
// and differs gives update, and one that does not decode gives unreadable.
TEST(DecideTest, TheCacheEntryDecidesEachGroup) {
  const Group dir = G(0, "g1", "Sales");
  Group movedDn = G(7, "g1", "Sales");
  movedDn.DistinguishedName = "cn=Sales,ou=elsewhere";  // neither id nor DN counts
  struct Case {
    const char* what;
    std::string entry;
    SyncAction want;
  };
  const Case cases[] = {
      {"no entry", "", SyncAction::kCreate},
      {"same record", json::Encode(movedDn), SyncAction::kUnchanged},
      {"renamed", json::Encode(G(7, "g1", "Sales EMEA")), SyncAction::kUpdate},
      {"broken entry", "{\"id\":", SyncAction::kUnreadable},
  };
  for (const Case& c : cases) {
    const SyncDecision<Group> d = decideGroup(dir, c.entry);
    EXPECT_STREQ(name(d.Action), name(c.want)) << c.what;
    // Only an unreadable decision carries an error outcome.
    EXPECT_EQ(static_cast<bool>(d.Outcome), c.want != SyncAction::kUnreadable) << c.what;
    if (c.want == SyncAction::kUnchanged || c.want == SyncAction::kUpdate) {
      // For unchanged and update, Cached holds the decoded entry, so its cloud id 7 goes on to the
      // run.
      EXPECT_EQ(d.Cached.Id, 7) << c.what;
    }
  }
}

// The user comparison covers mail and group membership, including each group's cloud id. An entry
// that has only an externalId still decodes, as a record that differs, so it gives update rather
// than unreadable.
TEST(DecideTest, TheCacheEntryDecidesEachUser) {
  const User dir = U(0, "u1", "ann@example.com", {G(7, "g1", "Sales")});
  User noGroups = U(42, "u1", "ann@example.com", {});
  // Unlike U's empty vector, reset leaves the group list absent.
  noGroups.Groups.reset();
  struct Case {
    const char* what;
    std::string entry;
    SyncAction want;
  };
  const Case cases[] = {
      {"no entry", "", SyncAction::kCreate},
      {"same record with its cloud id", json::Encode(U(42, "u1", "ann@example.com", {G(7, "g1", "Sales")})),
       SyncAction::kUnchanged},
      {"other mail", json::Encode(U(42, "u1", "anne@example.com", {G(7, "g1", "Sales")})), SyncAction::kUpdate},
      // Memberships unknown (left out after a failed membership call): sent again.
      {"no group list", json::Encode(noGroups), SyncAction::kUpdate},
      // The group's cloud id counts: a group made again in the cloud changes every member.
      {"group with another id", json::Encode(U(42, "u1", "ann@example.com", {G(8, "g1", "Sales")})),
       SyncAction::kUpdate},
      {"entry without id is an empty record", "{\"externalId\":\"u1\"}", SyncAction::kUpdate},
      {"not JSON", "{{", SyncAction::kUnreadable},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(name(decideUser(dir, c.entry).Action), name(c.want)) << c.what;
  }
}

// The run decides each user on the gathering's listing rather than reading
// and decoding its entry again: both ways decide alike on every kind of
// entry.
class ListingDecideTest : public testing::RecordsTest {};

// The entries cover a matching record, a differing one, entries without id, an id of the wrong
// JSON type, an array, broken text and null, so each decode path is compared.
TEST_F(ListingDecideTest, TheListingViewDecidesAsTheRawEntry) {
  const User dir = U(0, "u1", "ann@example.com", {G(7, "g1", "Sales")});
  const std::map<std::string, std::string> entries = {
      {"user:same", json::Encode(U(42, "u1", "ann@example.com", {G(7, "g1", "Sales")}))},
      {"user:other", json::Encode(U(42, "u1", "anne@example.com", {G(7, "g1", "Sales")}))},
      {"user:noid", R"({"externalId":"u1","active":"yes"})"},
      {"user:emptynoid", "{}"},
      {"user:badid", R"({"Id":"x","externalId":"u1"})"},
      {"user:array", "[1]"},
      {"user:broken", "{{"},
      {"user:null", "null"},
  };
  // Each raw entry is written under its user: key with the cache TTL, and the listing then reads
  // them all back in one pass.
  for (const auto& [key, entry] : entries) ASSERT_TRUE(db_->WriteKeyValTTL(key, entry, kCacheTTLSeconds));
  auto listing = ListUserCache(store_);
  ASSERT_TRUE(listing);
  for (const auto& [key, entry] : entries) {
    const SyncDecision<User> raw = decideUser(dir, entry);
    const SyncDecision<User> listed = decideUser(dir, viewOf(*listing, key));
    EXPECT_STREQ(name(listed.Action), name(raw.Action)) << key;
    // The decoded record and the error text must also match, not only the action.
    EXPECT_EQ(json::Encode(listed.Cached), json::Encode(raw.Cached)) << key;
    EXPECT_EQ(listed.Outcome ? "" : listed.Outcome.error().Text(), raw.Outcome ? "" : raw.Outcome.error().Text())
        << key;
  }
  // A key missing from the listing decides like an empty entry: create.
  EXPECT_STREQ(name(decideUser(dir, viewOf(*listing, "user:absent")).Action), "create");
  EXPECT_STREQ(name(decideUser(dir, viewOf(*listing, "user:same")).Action), "unchanged");
  // A string where the id should be makes the entry unreadable through the listing as well.
  EXPECT_STREQ(name(decideUser(dir, viewOf(*listing, "user:badid")).Action), "unreadable");
}

// The cache holds g1 and gone; the cloud holds g1, g3 and foreign; the directory names g1 and g3.
// Only gone is dropped, since the cloud lost it. g1 and g3 are saved because the directory names
// them, and foreign, known only to the cloud, is neither saved nor dropped.
TEST(RefreshPlanTest, DropsWhatTheCloudLostAndSavesWhatTheDirectoryNames) {
  const std::map<std::string, Group> cache = {{"group:g1", G(1, "g1", "A")}, {"group:gone", G(2, "gone", "B")}};
  const std::map<std::string, Group> cloud = {{"g1", G(1, "g1", "A")}, {"g3", G(3, "g3", "C")},
                                              {"foreign", G(4, "foreign", "D")}};
  Group g1 = G(0, "g1", "A");
  g1.DistinguishedName = "cn=A,ou=groups";
  Group g3 = G(0, "g3", "C");
  g3.DistinguishedName = "cn=C,ou=groups";
  const CacheRefresh<Group> r = planGroupRefresh(cache, cloud, {{"g1", g1}, {"g3", g3}});
  EXPECT_EQ(r.Drop, std::vector<std::string>{"group:gone"});
  ASSERT_EQ(r.Save.size(), 2u);
  EXPECT_EQ(r.Save[0].Id, 1);
  // The saved record keeps the cloud's id 1 and takes the directory's distinguished name.
  EXPECT_EQ(r.Save[0].DistinguishedName, "cn=A,ou=groups");  // the cloud's record, the directory's DN
  EXPECT_EQ(r.Save[1].ExternalId, "g3");
}

// refreshedGroups keeps the cached group list only when the cloud reports no list or reports the
// same group ids. Order, names and external ids of the cloud's groups do not matter, as the cases
// with empty strings show.
TEST(RefreshPlanTest, ARefreshedUserKeepsItsGroupsOnlyWhileTheCloudAgrees) {
  const User cached = U(5, "u1", "ann@example.com", {G(7, "g1", "Sales"), G(9, "g2", "Ops")});
  User silent = U(5, "u1", "ann@example.com", {});
  silent.Groups.reset();
  struct Case {
    const char* what;
    const User* cached;
    User cloud;
    bool keeps;
  };
  const Case cases[] = {
      {"no cache entry", nullptr, U(5, "u1", "ann@example.com", {G(7, "g1", "x")}), false},
      {"cloud reports nothing", &cached, silent, true},
      {"same ids in another order", &cached, U(5, "u1", "a", {G(9, "", ""), G(7, "", "")}), true},
      {"a membership missing", &cached, U(5, "u1", "a", {G(7, "", "")}), false},
  };
  for (const Case& c : cases) {
    // An absent result means the memberships are unknown, so the next decideUser sends the user
    // again.
    const NullableList<Shared<Group>> kept = refreshedGroups(c.cached, c.cloud);
    EXPECT_EQ(kept.has_value(), c.keeps) << c.what;
    if (c.keeps) {
      EXPECT_EQ(kept->size(), 2u) << c.what;
    }
  }

  // old is dropped because the cloud lost it. stranger is not saved because it is not among the
  // directory's ids {"u1"}. u1 is saved with its two cached groups, because the cloud reported
  // none.
  const CacheRefresh<User> r = planUserRefresh({{"user:u1", cached}, {"user:old", U(6, "old", "o", {})}},
                                               {{"u1", silent}, {"stranger", U(8, "stranger", "s", {})}}, {"u1"});
  EXPECT_EQ(r.Drop, std::vector<std::string>{"user:old"});
  ASSERT_EQ(r.Save.size(), 1u);
  ASSERT_TRUE(r.Save[0].Groups);
  EXPECT_EQ(r.Save[0].Groups->size(), 2u);
}

// The same lookup as above, for refresh actions.
const char* name(RefreshAction a) {
  switch (a) {
    case RefreshAction::kLeave: return "leave";
    case RefreshAction::kKeep: return "keep";
    case RefreshAction::kWrite: return "write";
  }
  return "?";
}

// An entry is written again only when the refresh would change it or it is
// due; the plan of the preview, which knows no entry's notes, saves all.
TEST(RefreshPlanTest, AnEntryIsWrittenOnlyWhenItWouldChangeOrIsDue) {
  Group staff = G(7, "g1", "Sales");
  staff.Members.emplace();  // as cached
  const User cached = U(5, "u", "ann@example.com", {staff});
  User cloudForm = cached;
  cloudForm.Groups.reset();  // the cloud reports no memberships: the cached ones are kept
  // The error carried by the view of an unreadable entry below.
  const Error broken("json: cannot unmarshal string into field User.active of type bool");
  struct Case {
    const char* what;
    // The cases fill the view by position: the cached record, the entry's decode error, then two
    // flags that the case names show mean "without id" and "due".
    CacheEntryView<User> entry;
    void (*change)(User&);
    const char* want;
  };
  const Case cases[] = {
      {"no entry", {}, [](User&) {}, "write"},
      {"the same record", {&cached}, [](User&) {}, "keep"},
      {"another user name in the cloud", {&cached}, [](User& u) { u.UserName = "anne@example.com"; }, "write"},
      {"other memberships in the cloud", {&cached},
       [](User& u) { u.Groups = std::vector<Shared<Group>>{G(8, "g1", "Sales")}; }, "write"},
      {"due", {&cached, nullptr, false, true}, [](User&) {}, "write"},
      {"unreadable", {&cached, &broken}, [](User&) {}, "write"},
      {"without id", {&cached, nullptr, true}, [](User&) {}, "write"},
      {"not a directory user", {&cached}, [](User& u) { u.ExternalId = "stranger"; }, "leave"},
  };
  for (const Case& c : cases) {
    // Each case starts from the cloud's form without memberships and changes one thing. The
    // directory's ids are {"u"}, so changing the external id makes the user foreign and gives
    // leave.
    User cloud = cloudForm;
    c.change(cloud);
    EXPECT_STREQ(name(refreshUser(cloud, c.entry, {"u"})), c.want) << c.what;
  }
  User kept = cloudForm;
  // On keep, refreshUser fills the cloud record's absent group list from the entry, so the record
  // encodes exactly as the cached one.
  ASSERT_EQ(refreshUser(kept, {&cached}, {"u"}), RefreshAction::kKeep);
  EXPECT_EQ(json::Encode(kept), json::Encode(cached));

  // This is the same record that refreshUser keeps above, yet planUserRefresh still saves it: one
  // write.
  EXPECT_EQ(planUserRefresh({{"user:u", cached}}, {{"u", cloudForm}}, {"u"}).Save.size(), 1u);

  Group dir = G(0, "g1", "Sales");
  dir.DistinguishedName = "cn=Sales,ou=groups";
  Group cachedGroup = G(7, "g1", "Sales");
  cachedGroup.DistinguishedName = "cn=Sales,ou=groups";
  Group same = G(7, "g1", "Sales");
  // The cloud record lacks a DN, and refreshGroup gives it the directory's DN. It then equals the
  // cached entry, which already had that DN, so the group is kept.
  EXPECT_EQ(refreshGroup(same, {&cachedGroup}, {{"g1", dir}}), RefreshAction::kKeep);
  EXPECT_EQ(same.DistinguishedName, "cn=Sales,ou=groups") << "the directory's DN";
  Group renamed = G(7, "g1", "Sales EMEA");
  EXPECT_EQ(refreshGroup(renamed, {&cachedGroup}, {{"g1", dir}}), RefreshAction::kWrite);
  Group foreign = G(9, "g9", "Other");
  // Without an entry and outside the directory, the group is left as it is.
  EXPECT_EQ(refreshGroup(foreign, {}, {{"g1", dir}}), RefreshAction::kLeave);
}

// The plan of a run from small fixtures: two selected groups (g1 Sales, g2
// Ops) with a member each (u1, u2), against caches of every kind.
TEST(PlanSyncTest, DecidesWhatARunCreatesUpdatesSkipsDeletesAndHolds) {
  const std::map<std::string, Group> selected = {{"g1", G(0, "g1", "Sales")}, {"g2", G(0, "g2", "Ops")}};
  const std::vector<User> users = {U(0, "u1", "ann@example.com", {G(0, "g1", "Sales")}),
                                   U(0, "u2", "bob@example.com", {G(0, "g2", "Ops")})};
  // The decode error stored for unreadable group entries; unreadable decisions must carry it
  // unchanged.
  const Error broken("json: cannot unmarshal string into field Group.id of type int64");
  // One directory entry has no external id, and user deletions are held for it.
  DirectorySnapshot::MissingIds userWithoutId;
  userWithoutId.UserDNs = {"cn=nobody"};
  userWithoutId.HoldUserDeletions = true;
  // Only the start of each reason is compared; the full wording is checked in DeletionHoldsTest.
  const std::string limitHeld = "Deletion limit exceeded";
  const std::string missingHeld = "No users deleted";
  struct Case {
    const char* what;
    std::vector<Group> cachedGroups;  // entered under "group:<ExternalId>"
    std::vector<std::string> unreadable;  // group external ids whose entries do not decode
    std::vector<User> cachedUsers;
    DirectorySnapshot::MissingIds missing;
    const char* limit;
    bool removal;
    std::vector<std::string> actions;  // g1, g2
    std::vector<std::string> departedGroups, departedUsers;
    std::string groupsHeld, usersHeld;  // the start of the reasons, "" when not held
    bool limitExceeded;
  };
  const Group cachedSales = G(11, "g1", "Sales"), cachedOps = G(12, "g2", "Ops");
  const User cachedU1 = U(21, "u1", "ann@example.com", {}), cachedU3 = U(23, "u3", "cy@example.com", {});
  // In the limit cases, limit "1" lets one departed group and one departed user through. Two
  // departed groups exceed it and hold both kinds back, even the single departed user. Missing ids
  // hold only users, and a removal run holds nothing.
  const Case cases[] = {
      {"new objects", {}, {}, {}, {}, "", false, {"create", "create"}, {}, {}, "", "", false},
      {"unchanged", {cachedSales, cachedOps}, {}, {cachedU1}, {}, "", false, {"unchanged", "unchanged"}, {}, {}, "",
       "", false},
      {"changed", {cachedSales, G(12, "g2", "Operations")}, {}, {}, {}, "", false, {"unchanged", "update"}, {}, {},
       "", "", false},
      {"unreadable entry", {cachedSales, cachedOps}, {"g1"}, {}, {}, "", false, {"unreadable", "unchanged"}, {}, {},
       "", "", false},
      {"departed", {cachedSales, G(13, "g3", "Gone")}, {}, {cachedU1, cachedU3}, {}, "", false,
       {"unchanged", "create"}, {"g3"}, {"u3"}, "", "", false},
      {"deletion limit reached", {G(13, "g3", "Gone"), G(14, "g4", "Gone too")}, {}, {cachedU1, cachedU3}, {}, "1",
       false, {"create", "create"}, {"g3", "g4"}, {"u3"}, limitHeld, limitHeld, true},
      {"deletion limit not reached", {G(13, "g3", "Gone")}, {}, {cachedU3}, {}, "1", false, {"create", "create"},
       {"g3"}, {"u3"}, "", "", false},
      {"entries without an external id", {G(13, "g3", "Gone")}, {}, {cachedU3}, userWithoutId, "", false,
       {"create", "create"}, {"g3"}, {"u3"}, "", missingHeld, false},
      {"without ids and over the limit: the first reason of each kind", {G(13, "g3", "Gone"), G(14, "g4", "Gone")},
       {}, {cachedU3}, userWithoutId, "1", false, {"create", "create"}, {"g3", "g4"}, {"u3"}, limitHeld,
       missingHeld, true},
      {"the removal run holds nothing back", {G(13, "g3", "Gone"), G(14, "g4", "Gone")}, {}, {cachedU3},
       userWithoutId, "1", true, {"create", "create"}, {"g3", "g4"}, {"u3"}, "", "", false},
  };
  auto ids = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.ExternalId);
    return out;
  };
  // An empty expected start means "not held", so the reason itself must be empty.
  auto startsWith = [](const std::string& text, const std::string& start) {
    return start.empty() ? text.empty() : text.starts_with(start);
  };
  for (const Case& c : cases) {
    CacheListing<Group> groups;
    for (const Group& g : c.cachedGroups) groups.Add("group:" + g.ExternalId, g);
    for (const std::string& id : c.unreadable) groups.Unreadable.emplace("group:" + id, broken);
    CacheListing<User> cachedUsers;
    for (const User& u : c.cachedUsers) cachedUsers.Add("user:" + u.ExternalId, u);
    // An empty limit string leaves the default DeletionLimit, which never holds anything back (see
    // TheLimitHoldsBothKindsBack).
    DeletionLimit limit;
    if (*c.limit != '\0') {
      auto parsed = DeletionLimit::Parse(c.limit);
      ASSERT_TRUE(parsed) << c.what;
      limit = *parsed;
    }
    const std::string idAttr = "objectGUID";
    // The planner takes, by position: the selected groups, the directory users, the missing ids,
    // the id attribute, both cache listings, the limit and whether this is the removal run.
    const SyncPlan plan = PlanSync({selected, users, c.missing, idAttr, groups, cachedUsers, limit, c.removal});

    std::vector<std::string> actions;
    for (const SyncDecision<Group>& d : plan.Groups) actions.push_back(name(d.Action));
    EXPECT_EQ(actions, c.actions) << c.what;
    EXPECT_EQ(ids(plan.DepartedGroups), c.departedGroups) << c.what;
    EXPECT_EQ(ids(plan.DepartedUsers), c.departedUsers) << c.what;
    EXPECT_TRUE(startsWith(plan.Held.Groups, c.groupsHeld)) << c.what << ": " << plan.Held.Groups;
    EXPECT_TRUE(startsWith(plan.Held.Users, c.usersHeld)) << c.what << ": " << plan.Held.Users;
    EXPECT_EQ(plan.LimitExceeded, c.limitExceeded) << c.what;
    // Nothing of a kind held back is deleted; everything else departed is.
    EXPECT_EQ(ids(plan.GroupsToDelete()), c.groupsHeld.empty() ? c.departedGroups : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(ids(plan.UsersToDelete()), c.usersHeld.empty() ? c.departedUsers : std::vector<std::string>{})
        << c.what;
    // Groups are planned in the order g1, g2, so index 0 must carry cachedSales's id 11 and index
    // 1 cachedOps's id 12.
    for (size_t i = 0; i < plan.Groups.size(); ++i) {
      if (plan.Groups[i].Action == SyncAction::kUpdate || plan.Groups[i].Action == SyncAction::kUnchanged) {
        EXPECT_EQ(plan.Groups[i].Cached.Id, i == 0 ? 11 : 12) << c.what << ": the cached cloud id is carried";
      }
      if (plan.Groups[i].Action == SyncAction::kUnreadable) {
        // The unreadable decision reports the listing's stored error, not a new one.
        EXPECT_EQ(plan.Groups[i].Outcome.error().Text(), broken.Text()) << c.what;
      }
    }
  }
}

// Suspend mode: a departed user is suspended first and deleted only once
// its date has come; the suspensions themselves keep track of departed
// users whose cache entries are gone; a returning user is reactivated.
TEST(PlanSyncTest, SuspendModeSuspendsThenDeletesWhenDueAndReactivatesReturningUsers) {
  const std::map<std::string, Group> selected = {{"g1", G(0, "g1", "Sales")}};
  const std::vector<User> users = {U(0, "u1", "ann@example.com", {G(0, "g1", "Sales")})};
  // A fixed now, with one hour either side, makes the due dates exact. A DeleteAfter equal to now
  // counts as due.
  const Time now = Time(1700000000, 0, 0);
  const Time past = now.Add(-std::chrono::hours(1)), future = now.Add(std::chrono::hours(1));
  // Every suspension has cloud id 90; only its external id and DeleteAfter vary between cases.
  auto suspension = [](const std::string& ext, Time deleteAfter) {
    Suspension s;
    s.ExternalId = ext;
    s.Id = 90;
    s.UserName = ext + "@example.com";
    s.DeleteAfter = deleteAfter;
    return s;
  };
  DirectorySnapshot::MissingIds userWithoutId;
  userWithoutId.UserDNs = {"cn=nobody"};
  userWithoutId.HoldUserDeletions = true;
  struct Case {
    const char* what;
    const char* mode;
    std::vector<std::string> cachedUsers;  // external ids
    std::vector<Suspension> suspended;
    DirectorySnapshot::MissingIds missing;
    const char* limit;
    bool removal;
    std::vector<std::string> toDelete, toSuspend, waiting, returning;
    bool suspensionsHeld;
  };
  // Limit "0" in suspend mode still suspends two users without exceeding, so suspensions do not
  // count as deletions. With missing ids, u3 is still planned for suspension, but
  // UsersSuspendedNow leaves it out.
  const Case cases[] = {
      {"delete mode deletes at once", "delete", {"u1", "u3"}, {}, {}, "", false, {"u3"}, {}, {}, {}, false},
      {"a departed user is suspended, not deleted", "suspend:30d", {"u1", "u3"}, {}, {}, "", false, {}, {"u3"}, {},
       {}, false},
      {"a suspended user waits for its date", "suspend:30d", {"u3"}, {suspension("u3", future)}, {}, "", false, {},
       {}, {"u3"}, {}, false},
      {"its date come, it is deleted", "suspend:30d", {"u3"}, {suspension("u3", now)}, {}, "", false, {"u3"}, {}, {},
       {}, false},
      {"a cleared cache forgets no suspension", "suspend:30d", {}, {suspension("u3", past), suspension("u4", future)},
       {}, "", false, {"u3"}, {}, {"u4"}, {}, false},
      {"a returning user is reactivated", "suspend:30d", {"u1"}, {suspension("u1", past)}, {}, "", false, {}, {}, {},
       {"u1"}, false},
      {"the removal run deletes suspended users at once", "suspend:30d", {"u3"},
       {suspension("u3", future), suspension("u4", future)}, {}, "", true, {"u3", "u4"}, {}, {}, {}, false},
      {"suspensions do not count toward the deletion limit", "suspend:30d", {"u1", "u3", "u5"}, {}, {}, "0", false,
       {}, {"u3", "u5"}, {}, {}, false},
      {"entries without an external id hold suspensions", "suspend:30d", {"u3"}, {}, userWithoutId, "", false, {},
       {"u3"}, {}, {}, true},
      {"delete mode deletes a leftover suspension", "delete", {}, {suspension("u4", future)}, {}, "", false, {"u4"},
       {}, {}, {}, false},
  };
  auto ids = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.ExternalId);
    return out;
  };
  for (const Case& c : cases) {
    CacheListing<Group> groups;
    CacheListing<User> cachedUsers;
    // Every cached user has cloud id 20. The group cache is empty, and group decisions are not
    // checked here.
    for (const std::string& ext : c.cachedUsers) cachedUsers.Add("user:" + ext, U(20, ext, ext + "@example.com", {}));
    std::map<std::string, Suspension> suspended;
    for (const Suspension& s : c.suspended) suspended[s.ExternalId] = s;
    auto mode = DeprovisionMode::Parse(c.mode);
    ASSERT_TRUE(mode) << c.what;
    auto limit = DeletionLimit::Parse(c.limit);
    ASSERT_TRUE(limit) << c.what;
    const std::string idAttr = "objectGUID";
    const SyncPlan plan = PlanSync(
        {selected, users, c.missing, idAttr, groups, cachedUsers, *limit, c.removal, *mode, &suspended, now});
    EXPECT_EQ(ids(plan.UsersToDelete()), c.toDelete) << c.what;
    EXPECT_EQ(ids(plan.UsersToSuspend), c.toSuspend) << c.what;
    // UsersSuspendedNow equals UsersToSuspend unless suspensions are held back, in which case it
    // is empty.
    EXPECT_EQ(ids(plan.UsersSuspendedNow()), c.suspensionsHeld ? std::vector<std::string>{} : c.toSuspend) << c.what;
    EXPECT_EQ(ids(plan.Waiting), c.waiting) << c.what;
    // Returning holds external ids rather than records, so it is copied into a vector to compare.
    EXPECT_EQ(std::vector<std::string>(plan.Returning.begin(), plan.Returning.end()), c.returning) << c.what;
    EXPECT_FALSE(plan.LimitExceeded) << c.what;
    if (!c.toSuspend.empty()) {
      // "suspend:30d" sets DeleteAfter to now plus 30 * 24 hours for the users suspended in this
      // run.
      EXPECT_EQ(plan.DeleteAfter, now.Add(std::chrono::hours(24 * 30))) << c.what;
    }
  }
}

// A stored group list that could not be read plans no run, but the removal.
TEST(PlanSyncTest, AnUnreadableGroupListPlansNoRunButTheRemoval) {
  // A default config is readable. Once GroupOptionsUnreadable holds a reason, the check refuses
  // with that exact text, unless the second argument marks the removal run.
  SyncConfig config;
  EXPECT_TRUE(groupListReadable(config, false));
  config.GroupOptionsUnreadable = "groupOptions: not a JSON array";
  const Status refused = groupListReadable(config, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "groupOptions: not a JSON array");
  EXPECT_TRUE(groupListReadable(config, true));
}

TEST(DeletionHoldsTest, TheLimitHoldsBothKindsBack) {
  auto limit = DeletionLimit::Parse("10%");
  ASSERT_TRUE(limit);
  // Arguments after the limit are two departed/cached pairs; the message shows the second pair
  // counts users. 10 of 100 at 10% only reaches the limit, so it holds nothing.
  EXPECT_EQ(deletionLimitHolds(*limit, 1, 10, 10, 100).Users, "");
  const DeletionHolds over = deletionLimitHolds(*limit, 1, 10, 11, 100);
  EXPECT_EQ(over.Users,
            "Deletion limit exceeded: this run would delete 11 users of 100 cached, the limit is 10%; nothing was "
            "deleted");
  // Exceeding with users alone also sets the groups' reason, although 1 of 10 on its own would not
  // exceed.
  EXPECT_NE(over.Groups, "");
  EXPECT_EQ(deletionLimitHolds(DeletionLimit(), 100, 100, 100, 100).Groups, "");  // off

  DirectorySnapshot::MissingIds m;
  m.UserDNs = {"cn=a", "cn=b"};
  m.HoldUserDeletions = true;
  // Two directory entries without ids hold users only, and the count and attribute name appear in
  // the reason. Empty missing ids hold nothing.
  const DeletionHolds missing = missingIdHolds(m, "objectGUID");
  EXPECT_EQ(missing.Groups, "");
  EXPECT_EQ(missing.Users,
            "No users deleted: 2 directory entries have no external id (attribute \"objectGUID\"), so departed users "
            "cannot be told apart");
  EXPECT_EQ(missingIdHolds({}, "objectGUID").Users, "");
}

}  // namespace
}  // namespace vl
