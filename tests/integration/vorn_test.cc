// Users and groups at the stand-in cloud: listings, create/update/delete,
// memberships, the current user, bad answers and the timing records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "codec/json.h"
#include "base/test_mode.h"
#include "integration/vorn_fixture.h"
#include "base/perf_timer.h"
#include "cloud/objects.h"

namespace vl::testing {
namespace {

// Each test starts with a token in params_ and an empty request log. Counts such as
// Targets().size() therefore cover only the test's own calls.
class VornTest : public VornFixture {
 protected:
  void SetUp() override {
    VornFixture::SetUp();
    params_ = ParamsWithToken();
    // This drops the grant made by ParamsWithToken from the log.
    standin_->ClearLog();
  }

  // Every field is built from ext alone, so two calls with the same ext encode to identical JSON.
  // The comparison of the sent body at 617 relies on this.
  static User MakeUser(const std::string& ext) {
    User u;
    u.ExternalId = ext;
    u.UserName = ext + "@example.com";
    u.Active = true;
    u.Name.GivenName = "Given";
    u.Name.FamilyName = ext;
    u.Emails = std::vector<Contact>{{u.UserName, "work", true}};
    return u;
  }

  // atoi stops at the next '&', so "/api/scim/Users/?page=12&per_page=100" gives 12. A target
  // without "page=" gives 0.
  static int PageOf(const std::string& target) {
    const size_t at = target.find("page=");
    return at == std::string::npos ? 0 : std::atoi(target.c_str() + at + 5);
  }

  // The listing read one page after another, as a reference: pages from 1
  // until a 404, an empty page or a failure; later entries replace earlier.
  std::pair<std::map<std::string, User>, std::string> SequentialUsers() {
    std::map<std::string, User> items;
    for (int page = 1;; ++page) {
      // Pages are requested one at a time without a context, using the same query form as the
      // windowed listing.
      VornReply r = DoVornHttpReq(kGet, "/api/scim/Users/?" + pageParams(page), std::nullopt, "application/json",
                                  params_);
      // A 404 ends the listing with no error, keeping what earlier pages gave.
      if (r.StatusCode == 404) return {items, ""};
      if (!r.Outcome) return {items, r.Outcome.error().Text()};
      // If no Resources part can be taken out, the empty string fails to decode. That ends the
      // listing with the decoder's error.
      auto resources = validResourceResp(r.StatusCode, r.Outcome, r.Body, "User");
      std::vector<User> list;
      if (auto st = json::Decode(resources.value_or(""), list); !st) return {items, st.error().Text()};
      if (list.empty()) return {items, ""};
      for (User& u : list) {
        // Records without an external id are skipped. A later page's record with the same id
        // replaces the earlier one.
        if (!u.ExternalId.empty()) items.insert_or_assign(u.ExternalId, u);
      }
    }
  }

  std::vector<std::string> Targets(const std::string& prefix = "/api/") {
    std::vector<std::string> out;
    for (const auto& r : standin_->Requests(prefix)) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  VornConnParams params_;
};

TEST_F(VornTest, ListingPagesUntil404) {
  standin_->Seed(250, 3, 2);
  auto groups = GetVornGroups(params_);
  ASSERT_TRUE(groups.Outcome) << groups.Outcome.error().Text();
  EXPECT_EQ(groups.Items.size(), 250u);
  // Pages 1 to 4 (the 404); past the end at most the window less one.
  std::set<int> pages;
  for (const std::string& t : Targets("/api/scim/Groups/")) pages.insert(PageOf(t));
  for (int p = 1; p <= 4; ++p) EXPECT_TRUE(pages.contains(p)) << p;
  EXPECT_LE(pages.size(), 4u + 7u);
  EXPECT_LE(*pages.rbegin(), 4 + 7);
  const Group& g = groups.Items.begin()->second;
  EXPECT_EQ(groups.Items.begin()->first, g.ExternalId);
  EXPECT_GT(g.Id, 0);
  EXPECT_FALSE(g.DisplayName.empty());

  // Users without an external id are dropped.
  auto users = GetVornUsers(params_);
  ASSERT_TRUE(users.Outcome);
  // Only the three users with an external id are kept.
  EXPECT_EQ(users.Items.size(), 3u);
  for (const auto& [ext, u] : users.Items) EXPECT_EQ(ext, u.ExternalId);
}

// Pages are asked for several at once and may come back in any order; the
// result must be the one-page-at-a-time listing's, whichever page ends it.
TEST_F(VornTest, WindowedListingEqualsTheSequentialListing) {
  // 1450 users fill 14 full pages plus 50 on page 15, so page 16 is the plain case's ending 404.
  standin_->Seed(0, 1450);
  // firstId is the smallest external id, the first key in the map; every duplicate body reuses it.
  const std::string firstId = GetVornUsers(params_).Items.begin()->first;
  // Page bodies that repeat an external id of an earlier page: the later
  // page's record must win, in page order, not arrival order.
  auto dup = [&](const std::string& name) {
    // One record with id 900001 under firstId, differing only by userName. Its userName shows
    // which page's record won.
    return R"({"Resources":[{"id":900001,"externalId":")" + firstId + R"(","userName":")" + name + R"("}]})";
  };
  struct Case {
    const char* name;
    int endPage;  // the page whose answer ends the listing
    std::vector<standin::Fault> faults;
  };
  auto fault = [](const char* page, int status, std::string body, int64_t hangMs = 0) {
    standin::Fault f;
    // The "&" anchors the page number, so "page=2&" never matches page 20 or 21.
    f.Path = std::string("^/api/scim/Users/\\?page=") + page + "&";
    f.Status = status;
    f.Body = std::move(body);
    f.HangMs = hangMs;
    return f;
  };
  // endPage is the page whose answer ends the listing: the 404, the failing page, the empty page
  // or the undecodable one. Duplicates placed after it, such as page 9 behind the failing page 7,
  // must not appear in the result.
  const Case cases[] = {
      {"plain", 16, {}},
      {"slow early page", 16, {fault("2", 200, dup("slow@example.com"), 300), fault("9", 200, dup("late@example.com"))}},
      {"repeated ids in page order", 16, {fault("3", 200, dup("third@example.com")), fault("6", 200, dup("sixth@example.com"))}},
      {"failed page", 7, {fault("7", 500, R"({"error":"boom"})"), fault("9", 200, dup("after-failure@example.com"))}},
      {"failed page behind a slow one", 5, {fault("4", 200, dup("fourth@example.com"), 300), fault("5", 500, "{}")}},
      {"empty page ends it", 5, {fault("5", 200, R"({"Resources":[]})"), fault("8", 200, dup("past@example.com"))}},
      {"undecodable page", 6, {fault("6", 200, "<html>busy</html>")}},
      // The pages after it answer long before it: the window still holds.
      {"slow end page", 6, {fault("6", 500, "{}", 300)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearFaults();
    for (const standin::Fault& f : c.faults) standin_->AddFault(f);
    ::testing::internal::CaptureStdout();
    // The reference listing runs with the same faults. Clearing the log afterwards leaves only the
    // windowed listing's requests for the count below.
    auto [want, wantError] = SequentialUsers();
    standin_->ClearLog();
    auto got = GetVornUsers(params_);
    ::testing::internal::GetCapturedStdout();
    // The error text must match exactly, and both must be empty on success.
    EXPECT_EQ(got.Outcome ? "" : got.Outcome.error().Text(), wantError);
    ASSERT_EQ(got.Items.size(), want.size());
    for (const auto& [ext, u] : want) {
      auto it = got.Items.find(ext);
      ASSERT_NE(it, got.Items.end()) << ext;
      EXPECT_EQ(it->second.UserName, u.UserName) << ext;
      EXPECT_EQ(it->second.Id, u.Id) << ext;
    }
    // Nothing past the page that ends the listing but the window's rest.
    int past = 0;
    // A bool adds as 0 or 1, so this counts the requests for pages beyond endPage.
    for (const auto& r : standin_->Requests("/api/scim/Users/")) past += PageOf(r.Target) > c.endPage;
    EXPECT_LE(past, 7);
  }
}

// Every page of a listing holds the next entities in id order, each once,
// whether ids are still 1..n or deletions have left gaps (first, at a page
// boundary, last).
TEST_F(VornTest, ListingPagesHoldEveryEntityOnceAroundDeletions) {
  // 250 users get ids 1 to 250, filling pages 1 and 2 with 100 each and page 3 with 50.
  standin_->Seed(0, 250);
  auto listed = [&] {
    auto got = GetVornUsers(params_);
    EXPECT_TRUE(got.Outcome);
    std::set<int64_t> ids;
    for (const auto& [ext, u] : got.Items) ids.insert(u.Id);
    // Equal sizes mean no id appears under two external ids.
    EXPECT_EQ(ids.size(), got.Items.size());
    return std::make_pair(ids, got.Items);
  };
  auto [ids, users] = listed();
  std::set<int64_t> want;
  for (int64_t id = 1; id <= 250; ++id) want.insert(id);
  EXPECT_EQ(ids, want);
  // Deleting 250, 1 and 101 leaves gaps at the end, at the start and at the first entry of page 2.
  // Each listing afterwards must still hold every remaining id exactly once.
  for (int64_t gone : {250, 1, 101}) {
    SCOPED_TRACE(gone);
    User u;
    u.Id = gone;
    ASSERT_EQ(deleteVornUser(u, params_).StatusCode, 204);
    want.erase(gone);
    EXPECT_EQ(listed().first, want);
  }
}

TEST_F(VornTest, EmptyCloudListsNothingWithoutError) {
  auto groups = GetVornGroups(params_);
  auto users = GetVornUsers(params_);
  EXPECT_TRUE(groups.Outcome);
  EXPECT_TRUE(users.Outcome);
  EXPECT_TRUE(groups.Items.empty());
  EXPECT_TRUE(users.Items.empty());
  // A 404 on page 1 ends each listing after a single request, and that counts as success.
  EXPECT_EQ(Targets().size(), 2u);
}

TEST_F(VornTest, BadPagesEndTheListingWithAnErrorAndKeepOnlyEarlierPages) {
  client_.Http.StallTimeout = std::chrono::seconds(1);
  // 150 groups give a full page 1 and a page 2 of 50. The fault replaces page 2, so only page 1's
  // 100 groups survive each case.
  standin_->Seed(150, 0);
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool truncate;
    int64_t hangMs;
    const char* error;   // prefix of the error text
    const char* logged;  // expected in the log
  };
  const Case cases[] = {
      {"server error", 500, R"({"error":"boom"})", false, 0,
       "Vorn request could not be completed: 500, 500 Internal Server Error", "Status: 500 Internal Server Error"},
      {"not JSON", 200, "<html>busy</html>", false, 0, "invalid JSON",
       "Could not unmarshal JSON from Vorn to []Group: invalid JSON"},
      {"no Resources", 200, R"({"totalResults":150})", false, 0, "invalid JSON",
       "Could not unmarshal JSON from Vorn to []Group: "},
      {"Resources not a list", 200, R"({"Resources":{"id":1}})", false, 0, "json: cannot unmarshal object",
       "Could not unmarshal JSON from Vorn to []Group: json: cannot unmarshal"},
      {"wrong member type", 200, R"({"Resources":[{"id":"7","externalId":"e7"}]})", false, 0,
       "json: cannot unmarshal string", "Could not unmarshal JSON from Vorn to []Group: json: cannot unmarshal"},
      {"cut short", 200, R"({"Resources":[{"id":7,)", true, 0, "transfer closed",
       "Could not get Group list from Vorn: status: 200, error: transfer closed"},
      {"never comes", 200, "{}", false, 4000, "Get \"http://127.0.0.1:",
       "Could not get Group list from Vorn: status: 0, error: Get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearFaults();
    // Only page 2 is faulted; page 1 answers normally every time.
    standin_->AddFault({.Path = "^/api/scim/Groups/\\?page=2&", .Status = c.status, .Body = c.body,
                        .Truncate = c.truncate, .HangMs = c.hangMs});
    ::testing::internal::CaptureStdout();
    // The error text is checked by prefix and the log by substring, since the decoder and
    // transport messages vary past those parts.
    auto groups = GetVornGroups(params_, Ctx());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(groups.Outcome);
    EXPECT_TRUE(groups.Outcome.error().Text().starts_with(c.error)) << groups.Outcome.error().Text();
    EXPECT_EQ(groups.Items.size(), 100u);  // page 1 only
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  }
}

TEST_F(VornTest, FirstPage500EndsWithAnEmptyMap) {
  standin_->Seed(5, 5);
  // The failPath setting makes requests whose path matches "page=1&" answer 500. A failure on the
  // first page yields an empty map with an error, unlike a first-page 404.
  standin_->Configure(R"({"failPath":"page=1&"})");
  auto users = GetVornUsers(params_);
  EXPECT_TRUE(users.Items.empty());
  ASSERT_FALSE(users.Outcome);
  EXPECT_EQ(users.Outcome.error().Text(), "Vorn request could not be completed: 500, 500 Internal Server Error");
}

// A repeated creation answers 409 with the existing entity's body, carrying the same Id. The
// reply's Outcome counts that as success.
TEST_F(VornTest, CreateAnswersTheStoredEntityAndCountsConflictAsSuccess) {
  VornReply created = postVornUser(MakeUser("aa01"), params_);
  ASSERT_TRUE(created.Outcome) << created.Outcome.error().Text();
  EXPECT_EQ(created.StatusCode, 201);
  User u;
  ASSERT_TRUE(json::Decode(created.Body, u));
  EXPECT_GT(u.Id, 0);
  EXPECT_EQ(u.UserName, "aa01@example.com");

  VornReply again = postVornUser(MakeUser("aa01"), params_);
  EXPECT_EQ(again.StatusCode, 409);
  EXPECT_TRUE(again.Outcome);
  User same;
  ASSERT_TRUE(json::Decode(again.Body, same));
  EXPECT_EQ(same.Id, u.Id);

  Group g;
  g.ExternalId = "bb01";
  g.DisplayName = "Ops";
  VornReply gc = postVornGroup(g, params_);
  ASSERT_TRUE(gc.Outcome);
  // Decoding the reply into g gives it the stored Id before the second post.
  ASSERT_TRUE(json::Decode(gc.Body, g));
  EXPECT_EQ(postVornGroup(g, params_).StatusCode, 409);

  // The bodies sent are the records' JSON, every key present; a user's DN never.
  auto reqs = standin_->Requests("/api/scim/Users/");
  ASSERT_FALSE(reqs.empty());
  // The body sent must equal the record's own encoding.
  EXPECT_EQ(reqs[0].Body, json::Encode(MakeUser("aa01")));
  // The substring leaves out the first letter, so a DN key with either capitalisation would be
  // found.
  EXPECT_EQ(reqs[0].Body.find("istinguished"), std::string::npos);
}

TEST_F(VornTest, PatchUpdatesByIdAndFailsForUnknownOnes) {
  Group g;
  g.ExternalId = "cc01";
  g.DisplayName = "Before";
  ASSERT_TRUE(json::Decode(postVornGroup(g, params_).Body, g));
  g.DisplayName = "After";
  VornReply r = patchVornGroup(g, params_);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(standin_->State(false).Groups.at(0).DisplayName, "After");
  // PATCH goes to the group's own id path, ending in "/".
  EXPECT_EQ(Targets().back(), "PATCH /api/scim/Groups/" + std::to_string(g.Id) + "/");

  User u = MakeUser("dd01");
  u.Id = 999;
  VornReply missing = patchVornUser(u, params_);
  // An unknown id answers 404. The log line names the method and the path before the error text.
  EXPECT_EQ(missing.StatusCode, 404);
  ASSERT_FALSE(missing.Outcome);
  EXPECT_NE(LogText().find("ERROR: {id:} Vorn PATCH /api/scim/Users/999/ Error: Vorn request could not be "
                           "completed: 404, 404 Not Found"),
            std::string::npos);
}

TEST_F(VornTest, DeleteSucceedsOnlyWith204) {
  User u;
  ASSERT_TRUE(json::Decode(postVornUser(MakeUser("ee01"), params_).Body, u));
  VornReply gone = deleteVornUser(u, params_);
  // Deletion counts as success on 204.
  EXPECT_EQ(gone.StatusCode, 204);
  EXPECT_TRUE(gone.Outcome);

  VornReply again = deleteVornUser(u, params_);
  EXPECT_EQ(again.StatusCode, 404);
  ASSERT_FALSE(again.Outcome);
  const std::string path = "/api/scim/Users/" + std::to_string(u.Id) + "/";
  // A failed delete logs the status code ahead of the error text.
  EXPECT_NE(LogText().find("Vorn DELETE " + path + " Error: 404 Vorn request could not be completed: 404, 404 Not Found"),
            std::string::npos);

  // For group 5 the DELETE is answered 200 with "{}". The reply keeps Outcome set, while the log
  // gets an ERROR line showing the 200 and an empty text.
  standin_->AddFault({.Method = "DELETE", .Path = "^/api/scim/Groups/5/", .Body = "{}"});
  Group g;
  g.Id = 5;
  VornReply r = deleteVornGroup(g, params_);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Outcome);
  EXPECT_NE(LogText().find("ERROR: {id:} Vorn DELETE /api/scim/Groups/5/ Error: 200 \n"), std::string::npos);
}

TEST_F(VornTest, MembershipsAreReplacedWithTheFullList) {
  standin_->Seed(3, 0);
  auto groups = GetVornGroups(params_).Items;
  User u;
  ASSERT_TRUE(json::Decode(postVornUser(MakeUser("ff01"), params_).Body, u));

  // No groups at all, and an empty list: both send [].
  for (auto list : {NullableList<Shared<Group>>(), NullableList<Shared<Group>>(std::vector<Shared<Group>>{})}) {
    u.Groups = list;
    VornReply r = putUserGroups(u, params_);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_TRUE(r.Outcome);
    EXPECT_EQ(standin_->Requests("/api/scim/Users/" + std::to_string(u.Id) + "/groups/").back().Body,
              R"({"group_ids":[]})");
  }

  u.Groups.emplace();
  for (const auto& [ext, g] : groups) u.Groups->push_back(g);
  ASSERT_TRUE(putUserGroups(u, params_).Outcome);
  auto state = standin_->State(false);
  EXPECT_EQ(state.Memberships.at(std::to_string(u.Id)).size(), 3u);

  User stranger = MakeUser("ff02");
  stranger.Id = 4242;
  // The group replacement for an unknown user id answers 404 and is logged as a failed PUT.
  VornReply r = putUserGroups(stranger, params_);
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_FALSE(r.Outcome);
  EXPECT_NE(LogText().find("Vorn PUT /api/scim/Users/4242/groups/ Error: Vorn request could not be completed"),
            std::string::npos);
}

TEST_F(VornTest, CurrentUserAnswersTheAccountsAddress) {
  CurrentUserReply me = GetCurrentUser(params_);
  EXPECT_TRUE(me.Outcome);
  EXPECT_EQ(me.StatusCode, 200);
  // The account's email equals the username the token was granted for.
  EXPECT_EQ(me.Email, standin_->options().username);

  VornConnParams wrong = Params();
  wrong.Password = "wrong";
  ::testing::internal::CaptureStdout();
  CurrentUserReply refused = GetCurrentUser(wrong);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.StatusCode, 401);
  EXPECT_FALSE(refused.Outcome);
  EXPECT_EQ(refused.Email, "");
  // The refused grant stops the second call before any /api/v4/ request, so only the first call's
  // request is counted.
  EXPECT_TRUE(standin_->Requests("/api/v4/").size() == 1u);  // only the first call reached it

  // An answer that is not the account: the decoder's error beside the status.
  standin_->AddFault({.Path = "^/api/v4/", .Status = 502, .ContentType = "text/html",
                      .Body = "<html>Bad Gateway</html>"});
  CurrentUserReply bad = GetCurrentUser(params_);
  EXPECT_EQ(bad.StatusCode, 502);
  EXPECT_FALSE(bad.Outcome);
  EXPECT_EQ(bad.Email, "");
}

TEST_F(VornTest, ParallelBatchesShareTheCloudWithoutAHandshakePerRequest) {
  constexpr int kThreads = 20, kEach = 10;
  // The creations wait at the stand-in until one from every thread is there.
  standin_->Configure(R"({"gatherCount":20,"gatherPath":"^/api/scim/Users/$"})");
  // The counter is atomic because all 20 threads increment it.
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (postVornUser(MakeUser("p" + std::to_string(t) + "x" + std::to_string(i)), params_).StatusCode == 201) {
            ++ok;
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  auto state = standin_->State();
  EXPECT_EQ(state.Users.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_GE(state.MaxConcurrent, kThreads);
  std::set<int> ports;
  for (const auto& r : state.Requests) ports.insert(r.RemotePort);
  // At most 20 client ports for 200 creations means each thread reused its connection rather than
  // opening one per request.
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

TEST_F(VornTest, InjectedFailuresReachTheCallerPerRequest) {
  // Half of all requests fail at random with 500. Forty tries make it very likely that both counts
  // pass 5.
  standin_->Configure(R"({"failRate":0.5})");
  int failed = 0, created = 0;
  for (int i = 0; i < 40; ++i) {
    VornReply r = postVornUser(MakeUser("ra" + std::to_string(i)), params_);
    if (r.StatusCode == 500) {
      ++failed;
      EXPECT_FALSE(r.Outcome);
    } else if (r.StatusCode == 201) {
      ++created;
      EXPECT_TRUE(r.Outcome);
    }
  }
  EXPECT_EQ(failed + created, 40);
  EXPECT_GT(failed, 5);
  EXPECT_GT(created, 5);
  EXPECT_EQ(standin_->State(false).Users.size(), static_cast<size_t>(created));
}

TEST_F(VornTest, ListingsAreTimedInTestModeOnly) {
  vornPerf().Clear();
  GetVornGroups(params_);
  // Outside test mode no timing record is written, so FunctionName stays empty.
  EXPECT_EQ(vornPerf().Get().GetGroups.FunctionName, "");

  // Test mode is global, so it is switched off again right after the two listings.
  SetTestMode(true);
  GetVornGroups(params_);
  GetVornUsers(params_);
  SetTestMode(false);
  auto perf = vornPerf().Get();
  EXPECT_EQ(perf.GetGroups.FunctionName, "vl::GetVornGroups");
  EXPECT_EQ(perf.GetUsers.FunctionName, "vl::GetVornUsers");
  EXPECT_NE(perf.GetGroups.FileName.find("cloud/objects.cc"), std::string::npos);
  EXPECT_GT(perf.GetGroups.RuntimeSeconds, 0.0);
  EXPECT_FALSE(perf.GetUsers.StartTime.IsZero());
  // Position 1 means the GetVornGroups key comes straight after the opening brace of the encoded
  // record.
  EXPECT_EQ(json::Encode(perf).find("\"GetVornGroups\":{\"fileName\":"), 1u);
  // The timing records are shared state, so clearing them keeps other tests from seeing these
  // entries.
  vornPerf().Clear();
}

}  // namespace
}  // namespace vl::testing
