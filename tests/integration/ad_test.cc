// Directory users and groups read from a real slapd seeded with the cases
// that matter: disabled users, users without mail, a nested group, members
// outside the base DN or outside the user class, a member DN spelled with
// other escaping, users without GUID, a user in no group.
#include "directory/objects.h"

#include <algorithm>
#include <set>

#include "ad_env.h"
#include "base/test_mode.h"
#include "codec/json.h"
#include "base/perf_timer.h"
#include "sync/group_refresh.h"

namespace vl::testing {
namespace {

// The DNs of users or of members (shared users).
template <class U>
std::vector<std::string> DNs(const std::vector<U>& users) {
  std::vector<std::string> out;
  // Each element is bound as const User&, so U must be User or convert to one. The DNs keep the
  // input order.
  for (const User& u : users) out.push_back(u.DistinguishedName);
  return out;
}

// Read-only checks against the shared slapd and the model it was seeded from.
class ADTest : public ADEnvTest {
 protected:
  static Slapd& Directory() { return SharedSlapd::Get(); }
  static const DirectoryModel& Model() { return Directory().Model(); }
  static std::string UserDn(const std::string& cn) { return Model().UserByCn(cn)->dn; }

  // Selects the group options with these names (others unselected).
  static void Select(SyncConfig& cfg, const std::set<std::string>& names) {
    // Selection is by option name: options not named become unselected, and names with no option
    // are ignored.
    for (auto& o : cfg.GroupOptions) o.Selected = names.contains(o.Name);
  }
};

TEST_F(ADTest, GroupsAndUsersAreLinkedByDirectMembership) {
  auto got = GetGroupAndUserList(ConfigFor(Directory()));
  ASSERT_TRUE(got) << got.error().Text();
  const DirectoryModel& m = Model();

  // Groups come back in the model's order, so index i of both lists is the same group.
  ASSERT_EQ(got->Groups.size(), m.groups.size());
  for (size_t i = 0; i < m.groups.size(); ++i) {
    const Group& g = got->Groups[i];
    SCOPED_TRACE(g.DisplayName);
    EXPECT_EQ(g.DisplayName, m.groups[i].cn);
    EXPECT_EQ(g.ExternalId, m.groups[i].guidHex);
    EXPECT_EQ(g.DistinguishedName, m.groups[i].dn);
    EXPECT_EQ(g.Description, m.groups[i].description);
    for (const User& member : *g.Members) EXPECT_FALSE(member.DistinguishedName.empty());
    // Only the generated "Group ..." groups are compared member for member in model order; the
    // special groups are checked by name below.
    if (m.groups[i].cn.starts_with("Group ")) {
      EXPECT_EQ(DNs(*g.Members), m.groups[i].members);
    }
  }

  auto group = [&](const std::string& cn) {
    // Every name asked for must exist among the groups, because the found position is dereferenced
    // directly.
    return *std::find_if(got->Groups.begin(), got->Groups.end(), [&](const Group& g) { return g.DisplayName == cn; });
  };
  // The other spelling of Jane Doe's DN matches; the nested group, the user
  // outside the base DN, the contact, the dangling DN and the GUID-less user
  // that lost to its namesake add nobody.
  EXPECT_EQ(DNs(*group("Special").Members), (std::vector<std::string>{UserDn("Doe, Jane"), UserDn("Disabled Dan"),
                                                                       UserDn("No Mail"),
                                                                       UserDn("Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m")}));
  EXPECT_EQ(DNs(*group("Nested").Members), std::vector<std::string>{UserDn("NestedOnly")});
  EXPECT_TRUE(group("Empty").Members->empty());

  // Every user once, with the groups that list it, in group order.
  std::map<std::string, std::vector<std::string>> expected;
  // The first loop gives every member DN in the model an empty entry. The second appends, in group
  // order, each group that lists the user.
  for (const auto& g : m.groups)
    for (const auto& dn : g.members) expected[dn];
  for (const auto& g : got->Groups)
    for (const User& u : *g.Members) expected[u.DistinguishedName].push_back(g.DisplayName);
  size_t inBase = 0;
  for (const auto& u : m.users) inBase += u.inBase ? 1 : 0;
  EXPECT_EQ(got->Users.size(), inBase - 2) << "the two GUID-less users are set apart";
  // They still carry the groups that list them (so a run can tell whether
  // one is selected), but are nobody's member.
  std::map<std::string, std::vector<std::string>> apart;
  for (const auto& u : got->UsersWithoutId) {
    for (const Group& g : *u.Groups) apart[u.DistinguishedName].push_back(g.DisplayName);
    // Touching the entry makes a GUID-less user in no group, NoGuid B, still appear with an empty
    // list.
    apart[u.DistinguishedName];
  }
  EXPECT_EQ(apart, (std::map<std::string, std::vector<std::string>>{{UserDn("NoGuid A"), {"Special"}},
                                                                     {UserDn("NoGuid B"), {}}}));
  // Every member of every group must have a non-empty external id, so set-apart users never appear
  // as members.
  for (const auto& g : got->Groups)
    for (const User& u : *g.Members) EXPECT_FALSE(u.ExternalId.empty()) << g.DisplayName;
  for (const auto& u : got->Users) {
    std::vector<std::string> names;
    for (const Group& g : *u.Groups) names.push_back(g.DisplayName);
    EXPECT_EQ(names, expected[u.DistinguishedName]) << u.DistinguishedName;
  }
}

TEST_F(ADTest, UserRecordsCarryTheMappedAttributes) {
  // Users are keyed by hex GUID, so users outside the base or without a GUID are skipped in the
  // comparison.
  auto got = GetAllDirectoryUsersAsMap(ConfigFor(Directory()));
  ASSERT_TRUE(got) << got.error().Text();
  size_t checked = 0;
  for (const auto& su : Model().users) {
    if (!su.inBase || su.guidHex.empty()) continue;
    ASSERT_TRUE(got->contains(su.guidHex)) << su.cn;
    const User& u = got->at(su.guidHex);
    EXPECT_EQ(u.DistinguishedName, su.dn);
    // Bit 2 of userAccountControl is Active Directory's disabled flag: 512 gives active, 514
    // inactive.
    EXPECT_EQ(u.Active, (su.uac & 2) == 0) << su.cn << " " << su.uac;
    // The mail address serves as the user name and as the single email, typed "other" and primary.
    EXPECT_EQ(u.UserName, su.mail);
    EXPECT_EQ(u.Name.Formatted, su.cn);
    EXPECT_EQ(u.Name.FamilyName, su.sn);
    EXPECT_EQ(u.Name.GivenName, su.givenName);
    ASSERT_EQ(u.Emails->size(), 1u);
    EXPECT_EQ((*u.Emails)[0].Value, su.mail);
    EXPECT_EQ((*u.Emails)[0].Type, "other");
    EXPECT_TRUE((*u.Emails)[0].Primary);
    ASSERT_EQ(u.PhoneNumbers->size(), 1u);
    EXPECT_EQ((*u.PhoneNumbers)[0].Value, su.mobile);
    ++checked;
  }
  // More than the 1200 generated users are checked, so the special users with a GUID count too.
  EXPECT_GT(checked, 1200u);
  EXPECT_FALSE(got->contains("")) << "GUID-less users are left out, never keyed by the empty id";
}

TEST_F(ADTest, FilteredUsersAreMembersOfSelectedGroupsOnce) {
  SyncConfig cfg = ConfigFor(Directory());
  // Options are read from the directory first, so Select names groups that exist.
  cfg.GroupOptions = GetGroupOptionList(cfg);
  Select(cfg, {"Special", "Group 001", "Group 002"});
  auto got = GetFilteredDirectoryUsers(cfg);
  ASSERT_TRUE(got) << got.error().Text();
  std::set<std::string> expected;
  // Expected users are the members of the two generated groups plus Special's four direct members,
  // with the set removing overlaps.
  for (const auto& g : Model().groups)
    if (g.cn == "Group 001" || g.cn == "Group 002") expected.insert(g.members.begin(), g.members.end());
  for (const char* cn : {"Doe, Jane", "Disabled Dan", "No Mail", "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m"})
    expected.insert(UserDn(cn));
  std::vector<std::string> dns = DNs(*got);
  EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()), expected);
  // Equal sizes show there are no duplicates, which the set comparison alone would hide.
  EXPECT_EQ(dns.size(), expected.size()) << "a user in two selected groups is listed once";
  // NestedOnly is reached only through Nested, a group inside Special, and Nested itself is not
  // selected. Loner belongs to no group.
  EXPECT_FALSE(std::count(dns.begin(), dns.end(), UserDn("NestedOnly"))) << "nested membership does not count";
  EXPECT_FALSE(std::count(dns.begin(), dns.end(), UserDn("Loner")));
}

TEST_F(ADTest, GroupMapsAndSelectedGroupsReadTheStoredConfiguration) {
  SyncConfig cfg = ConfigFor(Directory());
  // Option order and fields follow the model, and freshly read options are all unselected.
  cfg.GroupOptions = GetGroupOptionList(cfg);
  ASSERT_EQ(cfg.GroupOptions.size(), Model().groups.size());
  for (size_t i = 0; i < cfg.GroupOptions.size(); ++i) {
    const Option& o = cfg.GroupOptions[i];
    EXPECT_EQ(o.Name, Model().groups[i].cn);
    EXPECT_EQ(o.ObjectGUID, Model().groups[i].guidHex);
    EXPECT_EQ(o.DistinguishedName, Model().groups[i].dn);
    EXPECT_FALSE(o.Selected);
  }
  Select(cfg, {"Special", "Nested"});
  ASSERT_TRUE(cfg.Save(config_));

  // Both maps are read from the saved configuration and hold every group, selected or not.
  auto byDn = getADGroupListDN(LoadSyncConfig(config_));
  auto byId = getADGroupListExtID(LoadSyncConfig(config_));
  EXPECT_EQ(byDn.size(), Model().groups.size());
  EXPECT_EQ(byId.size(), Model().groups.size());
  const SeededGroup* special = Model().GroupByCn("Special");
  EXPECT_EQ(byDn.at(special->dn).ExternalId, special->guidHex);
  EXPECT_EQ(byId.at(special->guidHex).DisplayName, "Special");
  // Map entries carry the group's data but no members.
  EXPECT_TRUE(byId.at(special->guidHex).Members->empty());

  std::map<std::string, Group> selected = getSelectedGroups(cfg);
  std::set<std::string> names;
  // getSelectedGroups keys each group by its external id.
  for (const auto& [id, g] : selected) {
    EXPECT_EQ(id, g.ExternalId);
    names.insert(g.DisplayName);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Special", "Nested"}));

  // A selected option whose DN changed is still synced: options match by
  // their objectGUID; only an option without one goes by DN.
  cfg.GroupOptions[0].Selected = true;
  cfg.GroupOptions[0].DistinguishedName = "cn=Renamed," + Slapd::BaseDN();
  // Option 0 is now selected with a DN no entry has. It still matches by GUID, giving three
  // groups; once its GUID is cleared it goes by that DN, matches nothing, and two remain.
  EXPECT_EQ(getSelectedGroups(cfg).size(), 3u);
  cfg.GroupOptions[0].ObjectGUID.clear();
  EXPECT_EQ(getSelectedGroups(cfg).size(), 2u);
}

TEST_F(ADTest, UnreachableDirectoryGivesNoOptionsAndEmptyMaps) {
  // Nothing listens on a FreePort port, so each call fails at the reachability check.
  SyncConfig cfg = ConfigFor("127.0.0.1", FreePort(), "none", "cn=x", "pw", "dc=x");
  ASSERT_TRUE(cfg.Save(config_));
  ::testing::internal::CaptureStdout();
  // The option list and both maps come back empty, and the failure is logged to the file only. The
  // filtered user list instead returns the error.
  EXPECT_TRUE(GetGroupOptionList(cfg).empty());
  EXPECT_TRUE(getADGroupListExtID(LoadSyncConfig(config_)).empty());
  EXPECT_TRUE(getSelectedGroups(cfg).empty());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(LogText().find("ERROR: Could not load group option list: AD host 127.0.0.1 not reachable"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(out.find("Could not load group option list"), std::string::npos) << "log file only";
  auto filtered = GetFilteredDirectoryUsers(cfg);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().Text(), "AD host 127.0.0.1 not reachable");
}

TEST_F(ADTest, TimingRecordsOnlyInTestMode) {
  SyncConfig cfg = ConfigFor(Directory());
  // Outside test mode nothing is recorded, so the record stays equal to a default-constructed one,
  // compared through its JSON.
  adPerf().Clear();
  ASSERT_TRUE(GetGroupAndUserList(cfg));
  EXPECT_EQ(json::Encode(adPerf().Get()), json::Encode(ADServicePerformance{}));

  // Test mode is switched off right after the call, before any assertion can return early.
  SetTestMode(true);
  auto got = GetGroupAndUserList(cfg);
  SetTestMode(false);
  ASSERT_TRUE(got);
  ADServicePerformance p = adPerf().Get();
  // Each record must name the function and source file it timed, with a start time and a positive
  // run time.
  for (const auto& [entry, name] : {std::pair{&p.GroupQuery, "vl::GetGroupAndUserList"},
                                    std::pair{&p.AllUserQuery, "vl::GetAllDirectoryUsers"}}) {
    EXPECT_EQ(entry->FunctionName, name);
    EXPECT_TRUE(entry->FileName.ends_with("src/directory/objects.cc")) << entry->FileName;
    EXPECT_FALSE(entry->StartTime.IsZero());
    EXPECT_GT(entry->RuntimeSeconds, 0);
  }
  // The group query must take at least as long as the all-user query. The filtered user query is
  // not run here, so its record stays empty.
  EXPECT_GE(p.GroupQuery.RuntimeSeconds, p.AllUserQuery.RuntimeSeconds);
  EXPECT_TRUE(p.FilteredUserQuery.FunctionName.empty());
  // Cleared so later tests start with no records.
  adPerf().Clear();
}

// Refreshes change the directory, so they get a directory of their own.
class ADRefreshTest : public ADEnvTest {
 protected:
  // Each test gets a fresh slapd with 6 users and 3 groups and no special cases, started after the
  // base set-up.
  void SetUp() override {
    ADEnvTest::SetUp();
    Slapd::Options o;
    o.seed.users = 6;
    o.seed.groups = 3;
    o.seed.specialCases = false;
    slapd_ = std::make_unique<Slapd>(slapdDir_.path(), o);
    ASSERT_EQ(slapd_->Start(), "");
  }
  void TearDown() override {
    // The directory stops before the base tear-down closes the store and the logger.
    slapd_.reset();
    ADEnvTest::TearDown();
  }
  TempDir slapdDir_;
  std::unique_ptr<Slapd> slapd_;
};

// The refresh of the group filter list (sync/group_refresh) against a real
// directory: what it keeps across renames, moves and removals.
TEST_F(ADRefreshTest, SelectionFollowsTheExternalId) {
  ASSERT_TRUE(ConfigFor(*slapd_).Save(config_));
  // The first refresh fills the options from the directory with its three groups.
  auto first = RefreshGroupOptions(config_);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 3u);
  SyncConfig cfg = LoadSyncConfig(config_);
  for (auto& o : cfg.GroupOptions) o.Selected = o.Name != "Group 003";
  ASSERT_TRUE(cfg.Save(config_));

  const std::string groups = "ou=groups," + Slapd::BaseDN();
  // Renames Group 001, deletes Group 002 and adds Newcomer with a fixed binary objectGUID.
  ASSERT_EQ(slapd_->Modify("dn: cn=Group 001," + groups + "\nchangetype: modrdn\nnewrdn: cn=Renamed\ndeleteoldrdn: 1\n\n"
                           "dn: cn=Group 002," + groups + "\nchangetype: delete\n\n"
                           "dn: cn=Newcomer," + groups + "\nchangetype: add\nobjectClass: group\ncn: Newcomer\n"
                           "objectGUID:: AQIDBAUGBwgJCgsMDQ4PEA==\n"),
            "");

  auto refreshed = RefreshGroupOptions(config_);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  std::vector<std::string> got;
  for (const auto& o : *refreshed) got.push_back(o.Name + (o.Selected ? "*" : ""));
  // The renamed group keeps its selection through its external id. The deleted group disappears,
  // the new one is appended unselected, and Group 003 stays unselected.
  EXPECT_EQ(got, (std::vector<std::string>{"Renamed*", "Group 003", "Newcomer"}));
  // The refreshed list must be exactly what was saved.
  EXPECT_EQ(json::Encode(LoadSyncConfig(config_).GroupOptions), json::Encode(*refreshed));
  // The added objectGUID must appear as lowercase hex.
  EXPECT_EQ(refreshed->back().ObjectGUID, "0102030405060708090a0b0c0d0e0f10");
}

TEST_F(ADRefreshTest, UnreachableDirectoryLeavesEverythingAsItWas) {
  ASSERT_TRUE(ConfigFor(*slapd_).Save(config_));
  ASSERT_TRUE(RefreshGroupOptions(config_));
  SyncConfig cfg = LoadSyncConfig(config_);
  // A selection made before the directory goes away must survive the failed refresh.
  cfg.GroupOptions[1].Selected = true;
  ASSERT_TRUE(cfg.Save(config_));
  const std::string stored = json::Encode(LoadSyncConfig(config_).GroupOptions);
  // With slapd stopped, the refresh fails at reachability, logs the error and saves nothing.
  slapd_->Stop();
  auto refreshed = RefreshGroupOptions(config_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Text(), "AD host localhost not reachable");
  EXPECT_NE(LogText().find("ERROR: Could not load group option list: AD host localhost not reachable"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(json::Encode(LoadSyncConfig(config_).GroupOptions), stored);
}

}  // namespace
}  // namespace vl::testing
