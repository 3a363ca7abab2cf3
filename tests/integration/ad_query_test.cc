// The paged searches: against slapd (paging past the size limit, a base DN
// that does not exist, binary values) and against the responder (paging
// quirks, ranged values, broken servers).
#include "directory/search.h"

#include <chrono>

#include "ad_env.h"
#include "base/strings.h"
#include "directory/objects.h"

namespace vl::testing {
namespace {

using SteadyTime = std::chrono::steady_clock;

// Builds n user entries named u00000, u00001, ... under base. Each 16-byte objectGUID holds i in
// its first two bytes, low byte first, and 0xff in its last, so the GUIDs are distinct for n up to
// 65536. For example, i = 300 gives 0x2c, 0x01.
std::vector<ResponderEntry> Users(int n, const std::string& base = "ou=people,dc=test") {
  std::vector<ResponderEntry> out;
  for (int i = 0; i < n; ++i) {
    std::string guid(16, '\0');
    guid[0] = static_cast<char>(i & 0xff);
    guid[1] = static_cast<char>((i >> 8) & 0xff);
    guid[15] = '\xff';
    out.push_back({Sprintf("cn=u%05d,%s", i, base.c_str()),
                   {{"objectClass", {"top", "user"}},
                    {"cn", {Sprintf("u%05d", i)}},
                    {"objectGUID", {guid}},
                    {"userAccountControl", {"512"}}}});
  }
  return out;
}

class ADQueryTest : public ADEnvTest {
 protected:
  // Runs the user search against a responder serving `entries`.
  Result<SearchResult> SearchUsers(const std::vector<ResponderEntry>& entries, const ResponderOptions& o,
                                   std::vector<ResponderSearch>* searches = nullptr) {
    // The responder lives only for this call, so its recorded searches are copied out before it is
    // destroyed. EXPECT_EQ is used because ASSERT_* cannot appear in a function that returns a
    // value.
    LdapResponder r(entries, o);
    EXPECT_EQ(r.Start(), "");
    SyncConfig cfg = ConfigFor(r, o, "dc=test");
    auto result = getSearchResult(CreateUserQuery(cfg));
    if (searches != nullptr) *searches = r.Searches();
    return result;
  }
};

TEST_F(ADQueryTest, PagesOfFiveHundredAreGatheredIntoOneResult) {
  std::vector<ResponderSearch> searches;
  auto result = SearchUsers(Users(1200), ResponderOptions{}, &searches);
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->Entries.size(), 1200u);
  EXPECT_EQ(result->Entries.front().DN, "cn=u00000,ou=people,dc=test");
  EXPECT_EQ(result->Entries.back().DN, "cn=u01199,ou=people,dc=test");
  // 1200 entries in pages of 500 take three searches. The first sends no cookie, and the next two
  // send "500" and "1000", the counts of entries already delivered.
  ASSERT_EQ(searches.size(), 3u);
  for (const auto& s : searches) {
    EXPECT_TRUE(s.paged);
    EXPECT_EQ(s.pageSize, 500u);
    EXPECT_EQ(s.scope, 2);  // whole subtree
    EXPECT_EQ(s.base, "dc=test");
  }
  EXPECT_EQ(searches[0].cookie, "");
  EXPECT_EQ(searches[1].cookie, "500");
  EXPECT_EQ(searches[2].cookie, "1000");
  // The eight attributes as built, repeated "mail" included.
  EXPECT_EQ(searches[0].attributes, (std::vector<std::string>{"cn", "objectGUID", "givenName", "sn",
                                                              "userAccountControl", "mail", "mobile", "mail"}));
}

TEST_F(ADQueryTest, PagingQuirksStillGiveEveryEntryOnce) {
  struct Case {
    const char* name;
    int entries;
    ResponderOptions opts;
  };
  // Each case turns on one responder quirk: a repeated cookie, an empty last page, references
  // mixed in, or a server that ignores paging. In every case each entry must arrive exactly once,
  // in order.
  std::vector<Case> cases;
  cases.push_back({"same cookie every page", 1200, {}});
  cases.back().opts.repeatCookie = true;
  // 1000 is exactly two pages of 500, so the search runs into the extra empty page this option
  // adds.
  cases.push_back({"empty last page, count a multiple of 500", 1000, {}});
  cases.back().opts.emptyFinalPage = true;
  cases.push_back({"search references", 1200, {}});
  cases.back().opts.sendReferences = true;
  cases.push_back({"paging control ignored", 1200, {}});
  cases.back().opts.ignorePaging = true;
  cases.push_back({"no entries", 0, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = SearchUsers(Users(c.entries), c.opts);
    ASSERT_TRUE(result) << result.error().Text();
    ASSERT_EQ(result->Entries.size(), static_cast<size_t>(c.entries));
    // Checking each DN by index proves both completeness and server order, not just the count.
    for (int i = 0; i < c.entries; ++i) ASSERT_EQ(result->Entries[i].DN, Sprintf("cn=u%05d,ou=people,dc=test", i));
  }
}

TEST_F(ADQueryTest, BrokenServersGiveAnErrorAndNoEntries) {
  struct Case {
    const char* name;
    ResponderOptions opts;
    const char* text;
  };
  std::vector<Case> cases;
  // 53 is LDAP's unwillingToPerform and 32 its noSuchObject.
  cases.push_back({"paging refused", {}, "LDAP Result Code 53"});
  cases.back().opts.refusePaging = true;
  cases.push_back({"connection dropped mid-page", {}, "LDAP Result Code -1"});
  // With 700 users the answer spans two pages, so dropping after 120 entries breaks the first
  // page.
  cases.back().opts.dropAfterEntries = 120;
  cases.push_back({"malformed entry", {}, "LDAP Result Code -4"});
  cases.back().opts.malformedEntry = true;
  cases.push_back({"no such object", {}, "LDAP Result Code 32"});
  cases.back().opts.searchResultCode = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = SearchUsers(Users(700), c.opts);
    // The error replaces any entries already received, so a half-read result is never returned.
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Text().find(c.text), std::string::npos) << result.error().Text();
  }
}

TEST_F(ADQueryTest, HungSearchEndsAfterTheAnswerTimeOut) {
  // A 5 s time-out cannot end the search within 3 s, so the 500 ms answer time-out must be what
  // stops it.
  adTimeouts_ = {std::chrono::seconds(5), std::chrono::milliseconds(500)};
  ResponderOptions o;
  o.hangSearches = true;
  auto t0 = SteadyTime::now();
  auto result = SearchUsers(Users(10), o);
  ASSERT_FALSE(result);
  EXPECT_LT(SteadyTime::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(result.error().Kind(), ErrorKind::kNetwork);
  EXPECT_NE(result.error().Text().find("Timed out"), std::string::npos) << result.error().Text();
}

TEST_F(ADQueryTest, RangedMemberValuesAreFetchedAndJoinedInOrder) {
  std::vector<ResponderEntry> entries = Users(3400);
  // Big has 3400 members, Small 2 and Edge 3000, taken in user order. The expected follow-ups show
  // answers of 1500 values: Big needs ranges from 0, 1500 and 3000, Edge from 0 and 1500, and
  // Small needs none.
  ResponderEntry big{"cn=Big,ou=groups,dc=test", {{"objectClass", {"group"}}, {"cn", {"Big"}}, {"member", {}}}};
  for (int i = 0; i < 3400; ++i) big.attrs[2].second.push_back(entries[i].dn);
  ResponderEntry small{"cn=Small,ou=groups,dc=test",
                       {{"objectClass", {"group"}}, {"cn", {"Small"}}, {"member", {entries[0].dn, entries[1].dn}}}};
  ResponderEntry edge{"cn=Edge,ou=groups,dc=test", {{"objectClass", {"group"}}, {"cn", {"Edge"}}, {"member", {}}}};
  for (int i = 0; i < 3000; ++i) edge.attrs[2].second.push_back(entries[i].dn);  // exactly two ranges
  entries.push_back(big);
  entries.push_back(small);
  entries.push_back(edge);

  ResponderOptions o;
  LdapResponder r(entries, o);
  ASSERT_EQ(r.Start(), "");
  SyncConfig cfg = ConfigFor(r, o, "dc=test");
  auto result = getSearchResult(CreateGroupQuery(cfg));
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->Entries.size(), 3u);
  // Every group's member list must be whole and in server order, and no attribute name may keep a
  // ";range=" suffix after the parts are joined.
  for (const auto& [index, size] : std::vector<std::pair<int, int>>{{0, 3400}, {1, 2}, {2, 3000}}) {
    const LdapEntry& e = result->Entries[index];
    SCOPED_TRACE(e.DN);
    const LdapAttribute* member = e.Attribute("member");
    ASSERT_NE(member, nullptr);
    ASSERT_EQ(member->Values.size(), static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) ASSERT_EQ(member->Values[i], entries[i].dn);
    for (const auto& a : e.Attributes) EXPECT_EQ(a.Name.find(";range="), std::string::npos) << a.Name;
  }
  // Follow-up ranges are base searches on the group, asked from HIGH+1.
  std::vector<std::string> ranged;
  // Only scope 0 (base object) searches are range follow-ups, so the subtree group search is left
  // out.
  for (const auto& s : r.Searches())
    if (s.scope == 0) ranged.push_back(s.base + " " + s.attributes.at(0));
  EXPECT_EQ(ranged, (std::vector<std::string>{"cn=Big,ou=groups,dc=test member;range=1500-*",
                                              "cn=Big,ou=groups,dc=test member;range=3000-*",
                                              "cn=Edge,ou=groups,dc=test member;range=1500-*"}));
}

TEST_F(ADQueryTest, StreamedEntriesKeepServerOrderAroundRangedOnesAndASinkErrorStops) {
  // Pages of 500; the ranged group sits on the second page, so it and every
  // later entry wait for the paging to end, yet arrive in server order.
  std::vector<ResponderEntry> entries = Users(1200);
  ResponderEntry big{"cn=Big,ou=groups,dc=test", {{"objectClass", {"group"}}, {"cn", {"Big"}}, {"member", {}}}};
  // i % 1200 wraps, so Big's 1600 members repeat the first 400 users. At more than 1500 values, it
  // needs a ranged follow-up.
  for (int i = 0; i < 1600; ++i) big.attrs[2].second.push_back(entries[i % 1200].dn);
  // Inserted at index 700, so it lies on the second page (entries 500 to 999), yet seen must still
  // list it at 700.
  entries.insert(entries.begin() + 700, big);

  ResponderOptions o;
  LdapResponder r(entries, o);
  ASSERT_EQ(r.Start(), "");
  const SyncConfig cfg = ConfigFor(r, o, "dc=test");
  const ADConnParams& p = cfg.ADConnParams;
  std::vector<std::string> seen;
  size_t bigMembers = 0;
  Status st = searchDirectoryEach(p, "dc=test", "(objectClass=*)", {"cn", "member"}, [&](LdapEntry& e) {
    seen.push_back(e.DN);
    if (const LdapAttribute* m = e.Attribute("member")) bigMembers = m->Values.size();
    e = LdapEntry{};  // a sink may take the entry
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  // 1200 users plus the group make 1201 entries, each seen once and at its server position.
  ASSERT_EQ(seen.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(seen[i], entries[i].dn) << i;
  // 1600 includes the repeated DNs, because values are joined, not deduplicated.
  EXPECT_EQ(bigMembers, 1600u);

  // The sink's error ends the search and is answered as it is.
  int calls = 0;
  // The second search's sink fails on its third entry. No further entry is delivered, and the
  // sink's own text comes back unchanged.
  st = searchDirectoryEach(p, "dc=test", "(objectClass=*)", {"cn"}, [&](LdapEntry&) -> Status {
    if (++calls == 3) return Fail("sink full");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sink full");
  EXPECT_EQ(calls, 3);
}

TEST_F(ADQueryTest, RangedMembersWithASmallServerLimit) {
  // A limit of 2 values: five members take three answers.
  std::vector<ResponderEntry> entries = Users(5);
  ResponderEntry g{"cn=G,dc=test", {{"objectClass", {"group"}}, {"cn", {"G"}}, {"member", {}}}};
  for (const auto& u : entries) g.attrs[2].second.push_back(u.dn);
  entries.push_back(g);
  ResponderOptions o;
  // With a limit of 2, the five members arrive as values 0-1, 2-3 and 4.
  o.maxValRange = 2;
  LdapResponder r(entries, o);
  ASSERT_EQ(r.Start(), "");
  SyncConfig cfg = ConfigFor(r, o, "dc=test");
  // These entries have no objectGUID; "cn" serves as their external id, since
  // entries without one are set apart.
  Option cn;
  cn.Name = "cn";
  cn.Selected = true;
  cfg.ExternalIdOptions = {cn};
  // GetGroupAndUserList links members to users, so the group's five members must resolve in member
  // order.
  auto groups = GetGroupAndUserList(cfg);
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->Groups.size(), 1u);
  ASSERT_EQ(groups->Groups[0].Members->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*groups->Groups[0].Members)[i]->DistinguishedName, entries[i].dn);
}

TEST_F(ADQueryTest, RangesThatStopHalfWayFailTheSearch) {
  std::vector<ResponderEntry> entries = Users(5);
  ResponderEntry g{"cn=G,dc=test", {{"objectClass", {"group"}}, {"cn", {"G"}}, {"member", {}}}};
  for (const auto& u : entries) g.attrs[2].second.push_back(u.dn);
  entries.push_back(g);
  ResponderOptions o;
  o.maxValRange = 2;
  // Only the first answer, values 0 and 1, arrives, so the error names 1 as the last value index
  // received.
  o.noRangeAnswers = true;
  LdapResponder r(entries, o);
  ASSERT_EQ(r.Start(), "");
  auto result = getSearchResult(CreateGroupQuery(ConfigFor(r, o, "dc=test")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "ranged values of member for cn=G,dc=test stopped after value 1");
}

TEST_F(ADQueryTest, UserSearchFailureIsLoggedWithTheQueryButNoPassword) {
  Slapd& d = SharedSlapd::Get();
  SyncConfig cfg = ConfigFor(d);
  // A base DN that does not exist under the real one, so slapd answers noSuchObject, code 32.
  cfg.ADConnParams.BaseDN = "ou=nowhere," + Slapd::BaseDN();
  ::testing::internal::CaptureStdout();
  UserQueryRun run = getUserEntries(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(run.Outcome);
  EXPECT_NE(run.Outcome.error().Text().find("LDAP Result Code 32"), std::string::npos) << run.Outcome.error().Text();
  // The run keeps the query it sent even on failure, and its caller then logs that query.
  EXPECT_EQ(run.Query.AdConnParams.BaseDN, cfg.ADConnParams.BaseDN);
  // runUserQuery logs the error, to the file only.
  EXPECT_NE(LogText().find("ERROR: " + run.Outcome.error().Text()), std::string::npos) << LogText();
  EXPECT_EQ(out.find(run.Outcome.error().Text()), std::string::npos);

  // Its caller logs the query, echoed, without the bind password.
  ::testing::internal::CaptureStdout();
  auto users = GetAllDirectoryUsers(cfg);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(users);
  // The logged query lists host and port, the filter and the attribute list with the repeated
  // "mail". The bind password appears neither in stdout nor in the log file.
  EXPECT_NE(out.find("ERROR: Could not find users with query: {{localhost " + std::to_string(d.LdapPort())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(&(objectClass=user)) [cn objectGUID givenName sn userAccountControl mail mobile mail]}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(Slapd::BindPassword()), std::string::npos);
  EXPECT_EQ(LogText().find(Slapd::BindPassword()), std::string::npos);
}

TEST_F(ADQueryTest, SlapdPagesPastItsSizeLimitAndKeepsBinaryValues) {
  Slapd& d = SharedSlapd::Get();
  for (const char* method : {"none", "tls", "ssl"}) {
    SCOPED_TRACE(method);
    // Runs the same paged user search in all three encryption modes.
    UserQueryRun run = getUserEntries(ConfigFor(d, method));
    ASSERT_TRUE(run.Outcome) << run.Outcome.error().Text();
    const SearchResult& r = *run.Outcome;
    size_t inBase = 0;
    for (const auto& u : d.Model().users) inBase += u.inBase ? 1 : 0;
    ASSERT_EQ(r.Entries.size(), inBase);  // above slapd's limit of 1,000 without paging
    std::map<std::string, std::string> guidByCn;
    for (const auto& e : r.Entries) guidByCn[std::string(e.FirstValue("cn"))] = std::string(e.FirstValue("objectGUID"));
    for (const auto& u : d.Model().users) {
      if (!u.inBase) continue;
      ASSERT_TRUE(guidByCn.contains(u.cn)) << u.cn;
      // Binary objectGUID values must arrive byte for byte, so externalIdHex of each received
      // value must equal the model's hex GUID.
      EXPECT_EQ(externalIdHex(guidByCn[u.cn]), u.guidHex) << u.cn;
    }
  }
}

TEST_F(ADQueryTest, EmptyObjectClassIsStillSent) {
  SyncConfig cfg = ConfigFor(SharedSlapd::Get());
  // With every user object class unselected, the filter keeps an empty objectClass test and is
  // sent as it stands.
  for (auto& o : cfg.UserObjectClassOptions) o.Selected = false;
  UserQueryRun run = getUserEntries(cfg);
  EXPECT_EQ(run.Query.FilterString, "(&(objectClass=))");
  // slapd matches nothing with it; the search itself went through.
  ASSERT_TRUE(run.Outcome) << run.Outcome.error().Text();
  EXPECT_TRUE(run.Outcome->Entries.empty());
}

}  // namespace
}  // namespace vl::testing
