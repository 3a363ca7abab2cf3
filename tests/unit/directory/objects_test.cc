// The pure parts of the directory client: query building, the record
// builders, DN comparison and the membership pass, on hand-made entries.
#include "directory/objects.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/json.h"
#include "support/copying_link.h"

namespace vl {
namespace {

// A configuration with the built-in option lists (first option selected).
SyncConfig DefaultConfig() {
  SyncConfig c;
  c.GroupObjectClassOptions = DefaultOptions("groupObjectClassOptions");
  c.GroupNameOptions = DefaultOptions("groupNameOptions");
  c.UserObjectClassOptions = DefaultOptions("userObjectClassOptions");
  c.UniqueNameOptions = DefaultOptions("uniqueNameOptions");
  c.ExternalIdOptions = DefaultOptions("externalIdOptions");
  c.FirstNameOptions = DefaultOptions("firstNameOptions");
  c.LastNameOptions = DefaultOptions("lastNameOptions");
  c.FullNameOptions = DefaultOptions("fullNameOptions");
  c.EmailOptions = DefaultOptions("emailOptions");
  c.PhoneNumberOptions = DefaultOptions("phoneNumberOptions");
  // Host and base DN are copied into the connection parameters of each built query.
  c.ADConnParams.Host = "dc1.example.com";
  c.ADConnParams.BaseDN = "dc=example,dc=com";
  return c;
}

// Marks only the option with this name as selected; if no option has the name, nothing in the list
// stays selected.
void SelectOnly(std::vector<Option>& list, const std::string& name) {
  for (auto& o : list) o.Selected = o.Name == name;
}

LdapEntry Entry(std::string dn, std::vector<LdapAttribute> attrs) { return LdapEntry{std::move(dn), std::move(attrs)}; }

TEST(ADQueryBuild, UserQueryAsksEightAttributesInOrder) {
  SyncConfig c = DefaultConfig();
  ADQuery q = CreateUserQuery(c);
  // The selected user object class is placed inside an (&(objectClass=...)) filter.
  EXPECT_EQ(q.FilterString, "(&(objectClass=user))");
  // Attributes keep fixed positions, and a name chosen for two roles is asked for twice, not
  // merged.
  EXPECT_EQ(q.Attributes, (std::vector<std::string>{"cn", "objectGUID", "givenName", "sn", "userAccountControl",
                                                    "mail", "mobile", "mail"}));
  EXPECT_EQ(q.AdConnParams.Host, "dc1.example.com");
  EXPECT_EQ(q.AdConnParams.BaseDN, "dc=example,dc=com");

  // Nothing selected: empty names and an empty class are sent as built.
  for (auto& o : c.UserObjectClassOptions) o.Selected = false;
  for (auto& o : c.PhoneNumberOptions) o.Selected = false;
  SelectOnly(c.FullNameOptions, "displayName");
  q = CreateUserQuery(c);
  EXPECT_EQ(q.FilterString, "(&(objectClass=))");
  // There are still eight attributes. Position 0 takes the full-name choice, position 4 holds
  // userAccountControl, and position 6, the phone choice, is now empty.
  ASSERT_EQ(q.Attributes.size(), 8u);
  EXPECT_EQ(q.Attributes[0], "displayName");
  EXPECT_EQ(q.Attributes[4], "userAccountControl");
  EXPECT_EQ(q.Attributes[6], "");
}

TEST(ADQueryBuild, GroupQuery) {
  SyncConfig c = DefaultConfig();
  // Choosing entryUUID as the external id changes the third requested attribute of the group
  // query.
  SelectOnly(c.ExternalIdOptions, "entryUUID");
  ADQuery q = CreateGroupQuery(c);
  EXPECT_EQ(q.FilterString, "(&(objectClass=group))");
  EXPECT_EQ(q.Attributes, (std::vector<std::string>{"cn", "description", "entryUUID", "member"}));
}

// Each byte becomes two lowercase hex digits with leading zeros kept, and an empty id gives an
// empty string.
TEST(ADRecords, ExternalIdIsLowercaseHexOfTheRawBytes) {
  EXPECT_EQ(externalIdHex(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)),
            "00112233445566778899aabbccddeeff");
  EXPECT_EQ(externalIdHex(""), "");
  EXPECT_EQ(externalIdHex(std::string("\0\0", 2)), "0000");
}

TEST(ADRecords, ActiveFlagFromUserAccountControl) {
  struct Case {
    const char* uac;
    bool active;
  };
  // Per these cases, the text must be a decimal number with an optional plus or minus sign and no
  // spaces. The user is inactive when the value's 2 bit is set, so 514 = 512 + 2 is inactive, 512
  // is active, -2 is inactive and -4 is active. Text that fails to parse, including hex and values
  // beyond 64 bits, counts as active.
  const Case cases[] = {
      {"514", false},  {"512", true},   {"66050", false}, {"66048", true}, {"", true},
      {"abc", true},   {"2", false},    {"+514", false},  {"-2", false},   {"-4", true},
      {" 514", true},  {"514 ", true},  {"0x202", true},  {"+", true},     {"+-514", true},
      {"99999999999999999999", true},  // beyond 64 bits
      {"9223372036854775807", false},  // all bits set
  };
  for (const auto& c : cases) EXPECT_EQ(activeFromAccountControl(c.uac), c.active) << "'" << c.uac << "'";
}

TEST(ADRecords, UsersFromEntriesWithMissingAndOddAttributes) {
  SyncConfig c = DefaultConfig();
  SearchResult r;
  std::string guid("\x01\x00\xff\x10", 4);
  r.Entries.push_back(Entry("cn=Ann,dc=example,dc=com", {{"cn", {"Ann Lee", "second"}},
                                                         {"objectGUID", {guid}},
                                                         {"givenName", {"Ann"}},
                                                         {"sn", {"Lee"}},
                                                         {"userAccountControl", {"514"}},
                                                         {"mail", {"ann@example.com", "other@example.com"}},
                                                         {"mobile", {"+1 555"}}}));
  // Attribute names match case-sensitively, and an attribute with no values counts as missing.
  r.Entries.push_back(Entry("cn=Bare,dc=example,dc=com", {{"userAccountControl", {"not a number"}},
                                                          {"mail", {}},           // no values
                                                          {"Mobile", {"+1 999"}}  // other case: not found
                                                         }));
  std::vector<User> users = buildDirectoryUsers(r, c);
  ASSERT_EQ(users.size(), 2u);
  const User& ann = users[0];
  // Directory users have no cloud id yet, so Id stays 0.
  EXPECT_EQ(ann.Id, 0);
  EXPECT_EQ(ann.ExternalId, "0100ff10");
  EXPECT_EQ(ann.DistinguishedName, "cn=Ann,dc=example,dc=com");
  EXPECT_FALSE(ann.Active);
  // The user name is taken from the mail attribute here.
  EXPECT_EQ(ann.UserName, "ann@example.com");
  EXPECT_EQ(ann.Name.Formatted, "Ann Lee");
  EXPECT_EQ(ann.Name.GivenName, "Ann");
  EXPECT_EQ(ann.Name.FamilyName, "Lee");
  // Exactly one e-mail entry and one phone entry are built, each typed "other" and marked primary.
  EXPECT_EQ(json::Encode(ann.Emails), R"([{"value":"ann@example.com","type":"other","primary":true}])");
  EXPECT_EQ(json::Encode(ann.PhoneNumbers), R"([{"value":"+1 555","type":"other","primary":true}])");
  // Before linking, Groups is an empty list, not an absent one.
  EXPECT_EQ(json::Encode(ann.Groups), "[]");

  const User& bare = users[1];
  // Missing attributes give empty strings, and the unparsable account control counts as active.
  EXPECT_EQ(bare.ExternalId, "");
  EXPECT_TRUE(bare.Active);
  EXPECT_EQ(bare.UserName, "");
  // Even with no mail value, the e-mail list holds one entry with an empty value.
  EXPECT_EQ(json::Encode(bare.Emails), R"([{"value":"","type":"other","primary":true}])");
  EXPECT_EQ(json::Encode(bare.PhoneNumbers), R"([{"value":"","type":"other","primary":true}])");
}

TEST(ADRecords, UsersAreKeyedByExternalIdTheLaterWinsAndUsersWithoutOneAreSetApart) {
  SyncConfig c = DefaultConfig();
  SearchResult r;
  r.Entries.push_back(Entry("cn=A", {{"cn", {"A"}}}));  // no GUID
  r.Entries.push_back(Entry("cn=X", {{"cn", {"X1"}}, {"objectGUID", {"\x01"}}}));
  r.Entries.push_back(Entry("cn=B", {{"cn", {"B"}}, {"objectGUID", {""}}}));  // empty GUID
  r.Entries.push_back(Entry("cn=X2", {{"cn", {"X2"}}, {"objectGUID", {"\x01"}}}));
  // The search function stands in for the directory call and returns the query it built together
  // with the fixed entries.
  UserSearchFn search = [&](const SyncConfig& cfg) {
    return UserQueryRun{CreateUserQuery(cfg), r};
  };
  auto got = getUserSearchResult(search, c);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Queries.size(), 1u);
  std::vector<std::string> names;
  for (const auto& u : got->Users) names.push_back(u.Name.Formatted);
  // X1 and X2 share an id, so only the later entry is kept, while A and B have no id and are left
  // out of the keyed users.
  EXPECT_EQ(names, (std::vector<std::string>{"X2"}));
  // Entries without an id never share the empty key: both are kept apart.
  std::vector<std::string> apart;
  for (const auto& u : got->UsersWithoutId) apart.push_back(u.DistinguishedName);
  EXPECT_EQ(apart, (std::vector<std::string>{"cn=A", "cn=B"}));
}

TEST(ADRecords, AnIdSeenManyTimesKeepsItsFirstPlaceAndItsLastEntry) {
  SyncConfig c = DefaultConfig();
  SearchResult r;
  for (const auto& [dn, guid] : std::vector<std::pair<std::string, std::string>>{
           {"cn=X1", "\x01"}, {"cn=Y", "\x02"}, {"cn=X2", "\x01"}, {"cn=Z", "\x03"}, {"cn=X3", "\x01"},
           {"cn=Y2", "\x02"}, {"cn=X4", "\x01"}}) {
    // The cn value is the DN without its "cn=" prefix, so the names show which entry won.
    r.Entries.push_back(Entry(dn, {{"cn", {dn.substr(3)}}, {"objectGUID", {guid}}}));
  }
  UserSearchFn search = [&](const SyncConfig& cfg) { return UserQueryRun{CreateUserQuery(cfg), r}; };
  auto got = getUserSearchResult(search, c);
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const auto& u : got->Users) names.push_back(u.Name.Formatted + "/" + u.ExternalId);
  // Id 01 appears four times and keeps X1's first position with X4's data; Y2 replaces Y the same
  // way, giving X4, Y2, Z.
  EXPECT_EQ(names, (std::vector<std::string>{"X4/01", "Y2/02", "Z/03"}));
  EXPECT_TRUE(got->UsersWithoutId.empty());
}

// Options are matched by ObjectGUID, so a group renamed or moved since the
// options were refreshed stays selected; only options without one go by DN.
TEST(ADRecords, SelectedGroupsMatchByObjectGUIDFirst) {
  auto group = [](std::string id, std::string dn) {
    Group g;
    g.ExternalId = std::move(id);
    g.DistinguishedName = std::move(dn);
    g.DisplayName = g.DistinguishedName;
    return g;
  };
  const std::vector<Group> directory = {group("aa", "cn=Renamed,ou=g"), group("bb", "cn=Staff,ou=g"),
                                        group("cc", "cn=Old,ou=g")};
  auto option = [](std::string id, std::string dn, bool selected) {
    Option o;
    o.ObjectGUID = std::move(id);
    o.DistinguishedName = std::move(dn);
    o.Selected = selected;
    return o;
  };
  struct Case {
    const char* name;
    Option option;
    const char* selected;  // external id selected, "" for none
  };
  const Case cases[] = {
      {"renamed: the GUID wins over a stale DN", option("aa", "cn=Before,ou=g", true), "aa"},
      {"GUID and DN agree", option("bb", "cn=Staff,ou=g", true), "bb"},
      {"a stale DN naming another group does not select it", option("zz", "cn=Old,ou=g", true), ""},
      {"no GUID: matched by DN", option("", "cn=Old,ou=g", true), "cc"},
      {"no GUID, unknown DN", option("", "cn=Gone,ou=g", true), ""},
      {"unselected", option("aa", "cn=Renamed,ou=g", false), ""},
  };
  // Each case runs selectGroups on a single option against the three directory groups.
  for (const Case& c : cases) {
    auto got = selectGroups({c.option}, directory);
    // An empty expected id means that no group may be selected.
    if (*c.selected == '\0') {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      // The result is keyed by external id, and the key equals the chosen group's own id.
      EXPECT_EQ(got.begin()->first, c.selected) << c.name;
      EXPECT_EQ(got.begin()->second.ExternalId, c.selected) << c.name;
    }
  }
}

TEST(ADRecords, MembershipIsDirectAndByDistinguishedName) {
  SyncConfig c = DefaultConfig();
  SearchResult userResult;
  // Jane's DN escapes the comma in hex while the group lists her with a backslash-comma, so only a
  // normalised DN comparison links the two.
  userResult.Entries.push_back(Entry("cn=Doe\\2C Jane,ou=people,dc=x", {{"objectGUID", {"\x01"}}, {"cn", {"Jane"}}}));
  userResult.Entries.push_back(Entry("cn=Bob,ou=people,dc=x", {{"objectGUID", {"\x02"}}, {"cn", {"Bob"}}}));
  userResult.Entries.push_back(Entry("cn=Loner,ou=people,dc=x", {{"objectGUID", {"\x03"}}, {"cn", {"Loner"}}}));
  std::vector<User> users = buildDirectoryUsers(userResult, c);

  SearchResult groups;
  // Outer lists four values, but only the two that name users become members: the nested group is
  // not expanded and the DN outside the user set matches no one.
  groups.Entries.push_back(Entry("cn=Outer,ou=groups,dc=x",
                                 {{"cn", {"Outer"}},
                                  {"objectGUID", {"\x10"}},
                                  {"description", {"outer group"}},
                                  {"member",
                                   {"CN=Doe\\, Jane,OU=people,dc=x",  // other spelling
                                    "cn=Inner,ou=groups,dc=x",        // nested group
                                    "cn=Far,ou=elsewhere,dc=y",       // outside the base DN
                                    "cn=Bob,ou=people,dc=x"}}}));
  groups.Entries.push_back(Entry("cn=Inner,ou=groups,dc=x",
                                 {{"cn", {"Inner"}}, {"objectGUID", {"\x11"}}, {"member", {"cn=Bob,ou=people,dc=x"}}}));
  groups.Entries.push_back(Entry("cn=Empty,ou=groups,dc=x", {{"cn", {"Empty"}}, {"objectGUID", {"\x12"}}}));

  // Groups come back in the order of the group entries.
  GroupsAndUsers linked = linkGroupsAndUsers(groups, users, c);
  ASSERT_EQ(linked.Groups.size(), 3u);
  const Group& outer = linked.Groups[0];
  EXPECT_EQ(outer.ExternalId, "10");
  EXPECT_EQ(outer.DisplayName, "Outer");
  EXPECT_EQ(outer.Description, "outer group");
  EXPECT_EQ(outer.DistinguishedName, "cn=Outer,ou=groups,dc=x");
  EXPECT_FALSE(outer.Device);
  ASSERT_EQ(outer.Members->size(), 2u);
  // Members follow the order of the group's member values.
  EXPECT_EQ((*outer.Members)[0]->Name.Formatted, "Jane");
  EXPECT_EQ((*outer.Members)[1]->Name.Formatted, "Bob");
  ASSERT_EQ(linked.Groups[1].Members->size(), 1u);
  // A group with no member attribute gets an empty member list, not an absent one.
  EXPECT_EQ(json::Encode(linked.Groups[2].Members), "[]");

  ASSERT_EQ(linked.Users.size(), 3u);
  auto groupNames = [](const User& u) {
    std::vector<std::string> out;
    for (const Group& g : *u.Groups) {
      out.push_back(g.DisplayName);
      EXPECT_FALSE(g.Members.has_value()) << "a user's groups carry no members";
    }
    return out;
  };
  // Each user's group list follows group order, so Bob has Outer then Inner, and Loner has an
  // empty list.
  EXPECT_EQ(groupNames(linked.Users[0]), std::vector<std::string>{"Outer"});
  EXPECT_EQ(groupNames(linked.Users[1]), (std::vector<std::string>{"Outer", "Inner"}));
  EXPECT_TRUE(groupNames(linked.Users[2]).empty());
  // A member is the user as read, without the group lists filled in later.
  for (const Group& g : linked.Groups)
    for (const User& m : *g.Members) EXPECT_EQ(json::Encode(m.Groups), "[]") << m.DistinguishedName;
  // Bob, in two groups, is held once; both users hold Outer's one copy.
  EXPECT_TRUE((*outer.Members)[1].SameAs((*linked.Groups[1].Members)[0]));
  EXPECT_TRUE((*linked.Users[0].Groups)[0].SameAs((*linked.Users[1].Groups)[0]));
}

// Users in several groups each (listed twice in one group, spelled with
// other type case, beside values that name no user): the users' JSON and
// change hashes, the groups' and the cloud bodies made from them are the
// same bytes as the copying pass gives; members differ only in the group
// lists they no longer carry.
TEST(ADRecords, LinearLinkingEncodesLikeTheCopyingPass) {
  SyncConfig c = DefaultConfig();
  SearchResult userResult;
  // Forty users and nine groups, enough to put each user in several groups.
  const int kUsers = 40, kGroups = 9;
  for (int i = 0; i < kUsers; ++i) {
    std::string n = std::to_string(i);
    // Each user's GUID is the single byte i + 1, and every third user gets the inactive account
    // control value.
    userResult.Entries.push_back(Entry("cn=User " + n + ",ou=people,dc=x",
                                       {{"objectGUID", {std::string(1, static_cast<char>(i + 1))}},
                                        {"cn", {"User " + n}},
                                        {"sn", {"Sur" + n}},
                                        {"mail", {"u" + n + "@x"}},
                                        {"userAccountControl", {i % 3 == 0 ? "514" : "512"}}}));
  }
  SearchResult groups;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> members;
    for (int i = 0; i < kUsers; ++i) {
      // User i joins group g when (i + g) is divisible by g % 3 + 1. Groups 0, 3 and 6 take all 40
      // users, group 1 takes the odd i, and group 2 takes i = 1, 4, 7 and so on.
      if ((i + g) % (g % 3 + 1) != 0) continue;
      std::string n = std::to_string(i);
      // Every fourth user is listed with upper-case attribute types, so matching must use the
      // normalised form.
      members.push_back(i % 4 == 0 ? "CN=User " + n + ",OU=people,DC=x" : "cn=User " + n + ",ou=people,dc=x");
    }
    members.push_back("cn=Group 0,ou=groups,dc=x");  // nested group
    // User 7 is added a second time to every group, and both passes must treat the repeat alike.
    members.push_back("cn=User 7,ou=people,dc=x");   // listed twice
    std::string n = std::to_string(g);
    groups.Entries.push_back(Entry("cn=Group " + n + ",ou=groups,dc=x",
                                   {{"cn", {"Group " + n}},
                                    {"objectGUID", {std::string(1, static_cast<char>(0x40 + g))}},
                                    {"description", {"group " + n}},
                                    {"member", members}}));
  }
  const std::vector<User> users = buildDirectoryUsers(userResult, c);
  const GroupsAndUsers got = linkGroupsAndUsers(groups, users, c);
  // The copying pass from the test support serves as the expected result.
  const GroupsAndUsers want = testing::CopyingLink(groups, users, c);

  ASSERT_EQ(got.Users.size(), want.Users.size());
  size_t memberships = 0;
  for (size_t i = 0; i < want.Users.size(); ++i) {
    EXPECT_EQ(json::Encode(got.Users[i]), json::Encode(want.Users[i]));
    EXPECT_EQ(got.Users[i].Hash(), want.Users[i].Hash());
    memberships += want.Users[i].Groups->size();
  }
  // Groups 0, 3 and 6 alone give 3 × 40 = 120 memberships, so with the other groups added the sum
  // must exceed 120.
  EXPECT_GT(memberships, 3u * kUsers) << "the fixture puts users in several groups";

  ASSERT_EQ(got.Groups.size(), want.Groups.size());
  for (size_t g = 0; g < want.Groups.size(); ++g) {
    const Group& a = got.Groups[g];
    const Group& b = want.Groups[g];
    EXPECT_EQ(a.Hash(), b.Hash());
    // Converting to an option and back gives the group body sent to the cloud, which must be
    // identical for both passes.
    EXPECT_EQ(json::Encode(groupFromOption(optionFromGroup(a))), json::Encode(groupFromOption(optionFromGroup(b))));
    ASSERT_EQ(a.Members->size(), b.Members->size());
    for (size_t m = 0; m < b.Members->size(); ++m) {
      User member = (*b.Members)[m];
      // emplace replaces the expected member's group list with an empty one, because members from
      // the linear pass no longer carry group lists.
      member.Groups.emplace();
      EXPECT_EQ(json::Encode((*a.Members)[m]), json::Encode(member));
      EXPECT_EQ((*a.Members)[m]->DistinguishedName, member.DistinguishedName);
    }
    // With members removed, the two groups must encode to the same bytes.
    Group withoutMembers = a, wantWithout = b;
    withoutMembers.Members.reset();
    wantWithout.Members.reset();
    EXPECT_EQ(json::Encode(withoutMembers), json::Encode(wantWithout));
  }
}

TEST(ADRecords, OptionsAndGroupsConvert) {
  Group g;
  g.Id = 7;
  g.ExternalId = "ab";
  g.DisplayName = "Staff";
  g.DistinguishedName = "cn=Staff,dc=x";
  g.Description = "all staff";
  // The cloud id is not carried into the option, and selected starts false.
  Option o = optionFromGroup(g);
  EXPECT_EQ(json::Encode(o),
            R"({"name":"Staff","objectGUID":"ab","distinguishedName":"cn=Staff,dc=x","description":"all staff","selected":false})");
  o.Selected = true;
  Group back = groupFromOption(o);
  // Converting back gives cloud id 0 and device false, and the other fields return unchanged.
  EXPECT_EQ(back.Id, 0);
  EXPECT_EQ(back.ExternalId, "ab");
  EXPECT_EQ(back.DisplayName, "Staff");
  EXPECT_EQ(back.DistinguishedName, "cn=Staff,dc=x");
  EXPECT_EQ(back.Description, "all staff");
  EXPECT_FALSE(back.Device);
}

}  // namespace
}  // namespace vl
