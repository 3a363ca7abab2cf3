/*
 * Tests the user and group cache records: their JSON form, saving to and deleting from the
 * key-value store with a 31-day expiry, change hashes and their field-by-field comparison, cache
 * listings and clearing, and printed forms. Each test builds records with MakeUser or MakeGroup
 * and changes some fields. It then checks the encoded text, the store entries read back through
 * the RecordsTest fixture's Get, or the log text. Advance moves the clock and FailWritesWhere
 * makes chosen store commands fail, so the expiry and error paths run inside the test.
 */
#include "data/users.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "codec/print.h"
#include "records_fixture.h"

namespace vl {
namespace {

using testing::RecordsTest;

// Every group gets cloud id 7, and the DN and description are derived from the name, so
// MakeGroup("g1", "Staff") yields "cn=Staff,dc=acme" and "Staff team".
Group MakeGroup(const std::string& ext, const std::string& name) {
  Group g;
  g.Id = 7;
  g.ExternalId = ext;
  g.DisplayName = name;
  g.DistinguishedName = "cn=" + name + ",dc=acme";
  g.Description = name + " team";
  return g;
}

// A fully filled user whose phone list is present but empty, and whose one group holds one member
// that has only an external id; the tests remove or empty parts of this base.
User MakeUser() {
  User u;
  u.Id = 42;
  u.ExternalId = "0a1b2c";
  u.DistinguishedName = "cn=Ann,dc=acme";
  u.Active = true;
  u.UserName = "ann@acme";
  u.Name = {"Lee", "Ann", "Ann Lee"};
  u.Emails = std::vector<Contact>{{"ann@acme", "work", true}};
  u.PhoneNumbers = std::vector<Contact>{};
  Group g = MakeGroup("g1", "Staff");
  User member;
  member.ExternalId = "m1";
  g.Members = std::vector<Shared<User>>{member};
  u.Groups = std::vector<Shared<Group>>{g};
  return u;
}

class UsersTest : public RecordsTest {};

TEST_F(UsersTest, JsonFormKeepsEveryKeyAndTellsNullFromEmpty) {
  User u = MakeUser();
  // Setting an empty member list makes the group encode as "members":[] instead of nesting the
  // member user.
  u.Groups->at(0).Edit().Members = std::vector<Shared<User>>{};
  // The user's distinguished name is left out of its JSON while the group's is kept, and the group
  // also carries a "device" key.
  EXPECT_EQ(json::Encode(u),
            R"({"id":42,"externalId":"0a1b2c","active":true,"userName":"ann@acme",)"
            R"("name":{"familyName":"Lee","givenName":"Ann","formatted":"Ann Lee"},)"
            R"("emails":[{"value":"ann@acme","type":"work","primary":true}],"phoneNumbers":[],)"
            R"("groups":[{"id":7,"externalId":"g1","displayName":"Staff","distinguishedName":"cn=Staff,dc=acme",)"
            R"("device":false,"description":"Staff team","members":[]}]})");
  // Absent lists encode as null and present empty lists as [], so a reader can tell the two apart.
  EXPECT_EQ(json::Encode(User{}),
            R"({"id":0,"externalId":"","active":false,"userName":"","name":{"familyName":"","givenName":"",)"
            R"("formatted":""},"emails":null,"phoneNumbers":null,"groups":null})");
  EXPECT_EQ(json::Encode(CacheStats{3, 5}), R"({"groupCount":3,"userCount":5})");

  // Cloud answers carry more keys and other letter cases.
  User back;
  // Key matching ignores letter case ("ID", "externalid"), and unknown keys such as schemas and
  // meta are skipped without failing the decode.
  ASSERT_TRUE(json::Decode(R"({"ID":9,"externalid":"x","schemas":["s"],"meta":{"a":1},"emails":[]})", back));
  EXPECT_EQ(back.Id, 9);
  EXPECT_EQ(back.ExternalId, "x");
  ASSERT_TRUE(back.Emails.has_value());
  EXPECT_TRUE(back.Emails->empty());
  // A key missing from the input leaves its optional list absent, not empty.
  EXPECT_FALSE(back.Groups.has_value());
}

TEST_F(UsersTest, SaveCachesGroupsWithoutMembersFor31Days) {
  User u = MakeUser();
  ASSERT_TRUE(u.Save(store_));
  // Save writes the cached form back into the caller's own record, so the group's members become
  // an empty list.
  EXPECT_TRUE(u.Groups->at(0)->Members.has_value() && u.Groups->at(0)->Members->empty())
      << "Save changes the caller's record";
  const std::string stored = Get("user:0a1b2c");
  EXPECT_NE(stored.find(R"("members":[])"), std::string::npos) << stored;
  // The key is "user:" followed by the external id, and the stored text is the JSON form, which
  // has no user DN.
  EXPECT_EQ(stored.find("cn=Ann"), std::string::npos) << "the user's DN is not cached";

  User noGroups = MakeUser();
  noGroups.ExternalId = "nogroups";
  noGroups.Groups.reset();
  ASSERT_TRUE(noGroups.Save(store_));
  // An absent group list stays null in the store and an empty one stays [], so Save does not fill
  // one in.
  EXPECT_NE(Get("user:nogroups").find(R"("groups":null)"), std::string::npos);
  User emptyGroups = noGroups;
  emptyGroups.ExternalId = "emptygroups";
  emptyGroups.Groups = std::vector<Shared<Group>>{};
  ASSERT_TRUE(emptyGroups.Save(store_));
  EXPECT_NE(Get("user:emptygroups").find(R"("groups":[])"), std::string::npos);

  Group g = MakeGroup("g1", "Staff");
  ASSERT_TRUE(g.Save(store_));
  EXPECT_NE(Get("group:g1").find(R"("distinguishedName":"cn=Staff,dc=acme")"), std::string::npos);

  // Every write made by this test sets an expiry of 2678400 seconds, which is 31 × 86400, or 31
  // days.
  for (const auto& c : Commands()) EXPECT_EQ(c.exSeconds, 2678400) << c.key;
  // One second before expiry the entry is still there; at exactly 2678400 seconds it is gone, and
  // so is the group entry.
  Advance(2678400 - 1);
  EXPECT_NE(Get("user:0a1b2c"), "<absent>");
  Advance(1);
  EXPECT_EQ(Get("user:0a1b2c"), "<absent>");
  EXPECT_EQ(Get("group:g1"), "<absent>");
}

// Users linked from the directory share one copy of each group: saving one
// user gives it groups with [] members without touching the others' groups.
TEST_F(UsersTest, SaveOfAUserLeavesGroupsSharedWithOthersAsTheyWere) {
  User a = MakeUser();
  // With members absent, the shared group differs from the [] form that Save writes, so Save must
  // not change it in place.
  a.Groups->at(0).Edit().Members.reset();
  User b = a;
  b.ExternalId = "0b";
  // Copying a user copies only the handle, so b's group is the same object as a's.
  ASSERT_TRUE(b.Groups->at(0).SameAs(a.Groups->at(0)));
  ASSERT_TRUE(b.Save(store_));
  EXPECT_EQ(json::Encode(b.Groups->at(0)->Members), "[]");
  // b got its own group copy with [] members, while a still sees absent members.
  EXPECT_FALSE(a.Groups->at(0)->Members.has_value()) << "the other user's group changed";
  EXPECT_NE(Get("user:0b").find(R"("members":[])"), std::string::npos);
  // A group that already has an empty member list is left shared.
  User c = b;
  c.ExternalId = "0c";
  ASSERT_TRUE(c.Save(store_));
  // This group already has [] members, so Save keeps sharing it instead of copying it.
  EXPECT_TRUE(c.Groups->at(0).SameAs(b.Groups->at(0)));
}

TEST_F(UsersTest, SaveFailureIsLoggedAndReturned) {
  // The predicate matches every command, so every store write fails.
  FailWritesWhere([](std::string_view) { return true; });
  User u = MakeUser();
  auto st = u.Save(store_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(MakeGroup("g", "G").Save(store_));
  // The failure is returned to the caller and is also logged at INFO with the same error text.
  EXPECT_NE(LogText().find("INFO: " + st.error().Text()), std::string::npos) << LogText();
}

TEST_F(UsersTest, UserHashIgnoresIdAndDnButNotContent) {
  User dir = MakeUser();
  dir.Groups->at(0).Edit().Members.reset();  // directory groups carry no members

  User cached = dir;
  // The cached copy comes back without a DN and with [] members; a new cloud id is then set, yet
  // its hash still equals the directory user's.
  ASSERT_TRUE(cached.Save(store_));
  auto all = GetCachedUsers(store_);
  ASSERT_TRUE(all);
  User fromCache = all->at("user:0a1b2c");
  fromCache.Id = 1234;
  EXPECT_EQ(dir.Hash(), fromCache.Hash()) << "DN not cached, cloud id differs, members [] vs absent";

  // equal says whether the changed user must keep dir's hash.
  struct Case {
    const char* what;
    void (*change)(User&);
    bool equal;
  };
  // Content changes alter the hash: e-mail, active flag, group description, and a group member
  // that has data. dir's phone list is empty, so making it absent keeps the hash, and so do a new
  // DN or cloud id.
  const Case cases[] = {
      {"other e-mail", [](User& u) { u.Emails->at(0).Value = "ann2@acme"; }, false},
      {"inactive", [](User& u) { u.Active = false; }, false},
      {"other group description", [](User& u) { u.Groups->at(0).Edit().Description = "x"; }, false},
      {"group members",
       [](User& u) {
         User m;
         m.UserName = "m";
         u.Groups->at(0).Edit().Members = std::vector<Shared<User>>{m};
       },
       false},
      {"absent phone list", [](User& u) { u.PhoneNumbers.reset(); }, true},
      {"other DN", [](User& u) { u.DistinguishedName = "cn=x"; }, true},
      {"other id", [](User& u) { u.Id = 99; }, true},
  };
  for (const auto& c : cases) {
    User changed = dir;
    c.change(changed);
    EXPECT_EQ(changed.Hash() == dir.Hash(), c.equal) << c.what;
  }
}

// The decisions compare hashes field by field (HashesLike) rather than
// hashing both sides: on every change below both ways agree.
TEST_F(UsersTest, HashesLikeAgreesWithTheHashes) {
  User base = MakeUser();
  // Members is made present and empty, so the group cases below can push onto it.
  base.Groups->at(0).Edit().Members.emplace();
  const std::vector<std::pair<const char*, void (*)(User&)>> changes = {
      {"nothing", [](User&) {}},
      {"other id and DN", [](User& u) { u.Id = 1; u.DistinguishedName = "cn=other"; }},
      {"other e-mail", [](User& u) { u.Emails->at(0).Value = "x"; }},
      {"e-mail not primary", [](User& u) { u.Emails->at(0).Primary = false; }},
      {"no e-mails", [](User& u) { u.Emails.reset(); }},
      {"empty e-mail list", [](User& u) { u.Emails->clear(); }},
      {"absent phones", [](User& u) { u.PhoneNumbers.reset(); }},
      {"one empty phone entry", [](User& u) { u.PhoneNumbers->push_back(Contact{}); }},
      {"name cleared", [](User& u) { u.Name = {}; }},
      {"inactive", [](User& u) { u.Active = false; }},
      {"group with another cloud id", [](User& u) { u.Groups->at(0).Edit().Id = 8; }},
      {"group without DN", [](User& u) { u.Groups->at(0).Edit().DistinguishedName.clear(); }},
      {"group members absent", [](User& u) { u.Groups->at(0).Edit().Members.reset(); }},
      {"group with an empty member", [](User& u) { u.Groups->at(0).Edit().Members->push_back(User{}); }},
      {"group with a member", [](User& u) { u.Groups->at(0).Edit().Members->push_back(MakeUser()); }},
      {"no groups", [](User& u) { u.Groups.reset(); }},
      {"empty group list", [](User& u) { u.Groups->clear(); }},
      {"one more group", [](User& u) { u.Groups->push_back(MakeGroup("g2", "Ops")); }},
      {"an empty group", [](User& u) { u.Groups->push_back(Group{}); }},
  };
  // All 19 × 19 ordered pairs, 361 comparisons, each change also meeting itself.
  for (const auto& [what, change] : changes) {
    for (const auto& [other, change2] : changes) {
      User a = base, b = base;
      change(a);
      change2(b);
      // HashesLike must be true exactly when the two full hashes are equal.
      EXPECT_EQ(a.HashesLike(b), a.Hash() == b.Hash()) << what << " / " << other;
    }
  }

  const Group g = MakeGroup("g1", "Staff");
  const std::vector<std::pair<const char*, void (*)(Group&)>> groupChanges = {
      {"nothing", [](Group&) {}},
      {"other id, DN and members",
       [](Group& x) {
         x.Id = 1;
         x.DistinguishedName = "cn=x";
         // Id, DN and members all lie outside the group hash, so this case must still compare
         // equal.
         x.Members = std::vector<Shared<User>>{MakeUser()};
       }},
      {"renamed", [](Group& x) { x.DisplayName = "Staff2"; }},
      {"device", [](Group& x) { x.Device = true; }},
      {"no description", [](Group& x) { x.Description.clear(); }},
  };
  for (const auto& [what, change] : groupChanges) {
    Group a = g;
    change(a);
    EXPECT_EQ(a.HashesLike(g), a.Hash() == g.Hash()) << what;
    // Both directions are checked, so HashesLike agrees with the hashes whichever side holds the
    // change.
    EXPECT_EQ(g.HashesLike(a), a.Hash() == g.Hash()) << what;
  }
}

TEST_F(UsersTest, GroupHashIgnoresIdDnAndMembers) {
  Group a = MakeGroup("g1", "Staff");
  Group b = a;
  // Clearing the id and DN and adding a member leave the group hash unchanged.
  b.Id = 0;
  b.DistinguishedName = "";
  b.Members = std::vector<Shared<User>>{MakeUser()};
  EXPECT_EQ(a.Hash(), b.Hash());
  // The device flag and the display name are part of the group hash.
  b.Device = true;
  EXPECT_NE(a.Hash(), b.Hash());
  Group c = a;
  c.DisplayName = "Staff2";
  EXPECT_NE(a.Hash(), c.Hash());
  // The hash text is 28 characters long.
  EXPECT_EQ(a.Hash().size(), 28u);
}

TEST_F(UsersTest, HasGroupMatchesExternalIdExactly) {
  User u = MakeUser();
  EXPECT_TRUE(u.HasGroup("g1"));
  // Matching uses the external id and is case-sensitive; an empty id matches nothing.
  EXPECT_FALSE(u.HasGroup("G1"));
  EXPECT_FALSE(u.HasGroup(""));
  // With no group list at all, the answer is false rather than an error.
  u.Groups.reset();
  EXPECT_FALSE(u.HasGroup("g1"));
}

TEST_F(UsersTest, DeleteRemovesTheEntryAndAnAbsentKeyIsNoError) {
  User u = MakeUser();
  ASSERT_TRUE(u.Save(store_));
  Group g = MakeGroup("g1", "Staff");
  ASSERT_TRUE(g.Save(store_));
  u.Delete(store_);
  g.Delete(store_);
  EXPECT_EQ(Get("user:0a1b2c"), "<absent>");
  EXPECT_EQ(Get("group:g1"), "<absent>");
  // Removing a key that does not exist counts as success and logs no "not removed" message.
  EXPECT_TRUE(processDelete(store_, "user:never-there"));
  EXPECT_EQ(LogText().find("not removed"), std::string::npos);

  ASSERT_TRUE(g.Save(store_));
  // Only commands containing "del" fail, so the Save just above has already succeeded.
  FailWritesWhere([](std::string_view cmd) { return cmd.find("del") != std::string_view::npos; });
  auto st = processDelete(store_, "group:g1");
  ASSERT_FALSE(st);
  // The failed removal is logged at ERROR with its key and error text, and the same error is
  // returned.
  EXPECT_NE(LogText().find("ERROR: Key -> Val: group:g1 ->  not removed from local database: " + st.error().Text()),
            std::string::npos)
      << LogText();
  // Delete returns nothing to check, so the failure shows only in the store, where the entry
  // remains.
  g.Delete(store_);  // the outcome is dropped
  EXPECT_NE(Get("group:g1"), "<absent>");
}

TEST_F(UsersTest, BrokenCacheEntriesAreStillListed) {
  User u = MakeUser();
  ASSERT_TRUE(u.Save(store_));
  // These entries go straight into the store, bypassing Save, to create broken cache contents.
  ASSERT_TRUE(db_->WriteKeyVal("user:broken", "{not json"));
  ASSERT_TRUE(db_->WriteKeyVal("user:partial", R"({"id":"seven","userName":"bob"})"));
  ASSERT_TRUE(db_->WriteKeyVal("group:broken", "[]"));
  // This key lacks the "user:" prefix, so it is not a user entry.
  ASSERT_TRUE(db_->WriteKeyVal("userx", "not a cache key"));

  auto users = GetCachedUsers(store_);
  ASSERT_TRUE(users);
  // Three user entries are listed, the saved one plus both broken ones; entries that do not decode
  // are not dropped.
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ(users->at("user:broken").ExternalId, "");
  EXPECT_EQ(users->at("user:partial").UserName, "bob");
  // A wrongly typed id leaves Id at 0, while other keys such as userName are still read.
  EXPECT_EQ(users->at("user:partial").Id, 0);
  EXPECT_EQ(users->at("user:0a1b2c").UserName, "ann@acme");
  auto groups = GetCachedGroups(store_);
  ASSERT_TRUE(groups);
  // The "[]" group entry is listed too, though it fails to decode, as the log below shows.
  EXPECT_EQ(groups->size(), 1u);
  const std::string log = LogText();
  EXPECT_NE(log.find("DEBUG: Could not unmarhsal user json: "), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG: Could not unmarhsal group json: "), std::string::npos) << log;

  // The counts follow the listed entries, broken ones included.
  EXPECT_EQ(json::Encode(GetCacheStats(store_)), R"({"groupCount":1,"userCount":3})");
}

// One listing reads each entry once and notes what the sync decisions and
// the refresh need beyond the records: entries that do not decode, entries
// without an "id", and entries with less than half of their lifetime left.
TEST_F(UsersTest, ListingNotesUnreadableEntriesEntriesWithoutIdAndDueOnes) {
  User old = MakeUser();
  old.ExternalId = "old";
  ASSERT_TRUE(old.Save(store_));
  // After half the lifetime, old has exactly half of it left.
  Advance(kCacheTTLSeconds / 2);  // exactly half left: not yet due
  User young = MakeUser();
  ASSERT_TRUE(young.Save(store_));
  ASSERT_TRUE(db_->WriteKeyVal("user:broken", "{not json"));
  ASSERT_TRUE(db_->WriteKeyVal("user:partial", R"({"ID":"seven","userName":"bob"})"));
  // This entry has no id and a text where a boolean is expected, so it is both unreadable and
  // noted as without id.
  ASSERT_TRUE(db_->WriteKeyVal("user:noid", R"({"userName":"carl","active":"yes"})"));
  ASSERT_TRUE(db_->WriteKeyVal("user:array", "[1]"));

  auto listing = ListUserCache(store_);
  ASSERT_TRUE(listing);
  // Six entries: old, young (stored as user:0a1b2c), broken, partial, noid and array.
  EXPECT_EQ(listing->size(), 6u);
  std::set<std::string> unreadable;
  for (const auto& [key, err] : listing->Unreadable) unreadable.insert(key);
  EXPECT_EQ(unreadable, (std::set<std::string>{"user:array", "user:broken", "user:noid", "user:partial"}));
  EXPECT_EQ(listing->WithoutId, (std::set<std::string>{"user:noid"}));
  EXPECT_TRUE(listing->Due.empty());
  // A decode failure still keeps the fields that were read before it.
  EXPECT_EQ(listing->at("user:noid").UserName, "carl") << "read as far as it goes";
  // Saved entries come back with the empty member list that Save wrote.
  EXPECT_EQ(listing->at("user:0a1b2c").Groups->at(0)->Members->size(), 0u);

  Advance(1);
  listing = ListUserCache(store_);
  ASSERT_TRUE(listing);
  // One second later old has half minus one second left and becomes due; young is still far from
  // that point.
  EXPECT_EQ(listing->Due, (std::set<std::string>{"user:old"}));
  // The argument is the remaining lifetime, and an entry is due only when it is strictly less than
  // half of kCacheTTLSeconds.
  EXPECT_FALSE(CacheEntryDue(kCacheTTLSeconds / 2));
  EXPECT_TRUE(CacheEntryDue(kCacheTTLSeconds / 2 - 1));

  // The plain listing is the same records.
  auto users = GetCachedUsers(store_);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 6u);
  // Both listings decode an entry to the same record.
  EXPECT_EQ(json::Encode(users->at("user:old")), json::Encode(listing->at("user:old")));
}

TEST_F(UsersTest, ClearCacheRemovesOnlyCacheEntries) {
  for (const char* ext : {"u1", "u2"}) {
    User u = MakeUser();
    u.ExternalId = ext;
    ASSERT_TRUE(u.Save(store_));
  }
  ASSERT_TRUE(MakeGroup("g1", "A").Save(store_));
  // Entries outside the group: and user: key spaces must survive the clear.
  ASSERT_TRUE(db_->WriteKeyVal("adHost", "dc1"));
  ASSERT_TRUE(db_->WriteKeyVal("sync:run", "{}"));
  ASSERT_TRUE(ClearGroupAndUserCache(store_));
  EXPECT_EQ(json::Encode(GetCacheStats(store_)), R"({"groupCount":0,"userCount":0})");
  EXPECT_EQ(Get("adHost"), "dc1");
  EXPECT_EQ(Get("sync:run"), "{}");
  // A second clear, with nothing left to delete, still succeeds.
  EXPECT_TRUE(ClearGroupAndUserCache(store_)) << "an empty cache clears fine";
}

TEST_F(UsersTest, ClearCacheStopsAtTheFirstFailedDeletion) {
  ASSERT_TRUE(MakeGroup("g1", "A").Save(store_));
  ASSERT_TRUE(MakeGroup("g2", "B").Save(store_));
  User u = MakeUser();
  ASSERT_TRUE(u.Save(store_));
  // Only the deletion of group:g2 fails.
  FailWritesWhere([](std::string_view cmd) { return cmd.find("group:g2") != std::string_view::npos; });
  auto st = ClearGroupAndUserCache(store_);
  ASSERT_FALSE(st);
  // The error starts with a fixed message and the group's JSON form, followed by "; error: " and
  // the store's message.
  EXPECT_EQ(st.error().Text().rfind("Could not delete group cache data: {\"id\":7,\"externalId\":\"g2\"", 0), 0u)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("; error: "), std::string::npos);
  // Groups are cleared before users and nothing is undone on failure, so g1 stays deleted while g2
  // and the user remain.
  EXPECT_EQ(Get("group:g1"), "<absent>") << "what was deleted stays deleted";
  EXPECT_NE(Get("group:g2"), "<absent>");
  EXPECT_NE(Get("user:0a1b2c"), "<absent>") << "users are not reached";

  // Now g2 can be deleted and the user deletion fails, which gives the user form of the message.
  FailWritesWhere([](std::string_view cmd) { return cmd.find("user:") != std::string_view::npos; });
  st = ClearGroupAndUserCache(store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Could not delete user cache data: {", 0), 0u) << st.error().Text();
}

TEST_F(UsersTest, WithoutAStoreListingsFailAndCountsAreZero) {
  ASSERT_TRUE(MakeGroup("g1", "A").Save(store_));
  // With no store, listings fail and stats report zeros instead of an error, while clearing fails
  // as it loads groups, before any deletion.
  store_.Set(nullptr);
  EXPECT_FALSE(GetCachedUsers(store_));
  EXPECT_EQ(json::Encode(GetCacheStats(store_)), R"({"groupCount":0,"userCount":0})");
  auto st = ClearGroupAndUserCache(store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Could not load group cache data: ", 0), 0u) << st.error().Text();
  store_.Set(db_);
}

TEST_F(UsersTest, PrintedFormsForLogMessages) {
  User u = MakeUser();
  // FormatV prints values in braces or brackets, separated by spaces and without field names.
  EXPECT_EQ(FormatV(u.Name), "{Lee Ann Ann Lee}");
  EXPECT_EQ(FormatV(*u.Emails), "[{ann@acme work true}]");
  // A present empty list prints as [].
  EXPECT_EQ(FormatV(u.PhoneNumbers), "[]");
  // With members reset, the absent list still prints as [] below.
  u.Groups->at(0).Edit().Members.reset();
  // FormatPlusV prefixes each value with its field name.
  EXPECT_EQ(FormatPlusV(*u.Groups),
            "[{Id:7 ExternalId:g1 DisplayName:Staff DistinguishedName:cn=Staff,dc=acme Device:false "
            "Description:Staff team Members:[]}]");
  // Unlike the JSON form, the printed user includes its DN.
  EXPECT_EQ(FormatV(u),
            "{42 0a1b2c cn=Ann,dc=acme true ann@acme {Lee Ann Ann Lee} [{ann@acme work true}] [] "
            "[{7 g1 Staff cn=Staff,dc=acme false Staff team []}]}");
}

}  // namespace
}  // namespace vl
