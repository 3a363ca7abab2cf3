// A sync run against a stand-in cloud that throttles every Nth request
// (429 with Retry-After): with retries on, the run ends clean and each 429
// was answered by exactly one retry; with them off, the throttled requests
// fail the run as any refused request does.
#include <gtest/gtest.h>

#include <string>

#include "cloud/retry.h"
#include "cloud/tokens.h"
#include "integration/sync_fixture.h"

namespace vl::testing {
namespace {

constexpr int64_t kEvery = 7;

class SyncRetryTest : public SyncFixture {
 protected:
  void SetUp() override {
    StandinOptions cloud;
    cloud.rateLimitEvery = kEvery;
    cloud.retryAfter = 0;
    SetUpWith(kUsers, kGroups, cloud);
  }
  void TearDown() override {
    SyncFixture::TearDown();
    SetCloudRetryLimit(0);
  }

  int64_t Throttled() {
    int64_t n = 0;
    for (const auto& r : standin_->Requests()) n += r.Status == 429 ? 1 : 0;
    return n;
  }
  int64_t LoggedRetries() {
    const std::string log = LogText();
    int64_t n = 0;
    for (size_t at = log.find("Vorn HTTP Retry: "); at != std::string::npos; at = log.find("Vorn HTTP Retry: ", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(SyncRetryTest, WithRetriesTheRunEndsCleanAndEveryThrottledRequestIsRetriedOnce) {
  SetCloudRetryLimit(kMaxCloudRetryLimit);
  Select({"Group 001", "Group 002"});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  for (const SyncTask* t : {&run.SyncTasks.GatherData, &run.SyncTasks.AddUpdateGroups,
                            &run.SyncTasks.AddUpdateUsers, &run.SyncTasks.DeleteGroups, &run.SyncTasks.DeleteUsers}) {
    EXPECT_EQ(t->Status, kTaskSuccess);
  }

  // The cloud holds exactly the directory's selection.
  const std::set<std::string> members = MembersOf({"Group 001", "Group 002"});
  std::set<std::string> users, groups;
  for (const auto& [id, u] : CloudUsers()) users.insert(id);
  for (const auto& [id, g] : CloudGroups()) groups.insert(id);
  EXPECT_EQ(users, members);
  EXPECT_EQ(groups, (std::set<std::string>{GroupGuid("Group 001"), GroupGuid("Group 002")}));

  // Every Nth request was throttled, and each throttled one was sent again.
  const int64_t total = standin_->State(false).RequestCount;
  const int64_t throttled = Throttled();
  EXPECT_EQ(throttled, total / kEvery);
  EXPECT_GT(throttled, 0);
  EXPECT_EQ(LoggedRetries(), throttled);
}

TEST_F(SyncRetryTest, WithoutRetriesTheThrottledRequestsFailTheRun) {
  Select({"Group 001", "Group 002"});
  const SyncRun run = RunSync();
  EXPECT_TRUE(run.Status == "Failures" || run.Status == kRunFailed) << run.Status;
  EXPECT_GT(Throttled(), 0);
  EXPECT_EQ(LoggedRetries(), 0);
  EXPECT_TRUE(Logged("429 Too Many Requests"));
}

// The token request takes the same path: a throttled password grant is
// repeated (here after the back-off, as the answer names no wait).
TEST_F(SyncRetryTest, TheTokenRequestIsRetriedToo) {
  standin_->Configure(R"({"rateLimitEvery":0})");
  standin_->AddFault(standin::Fault{"POST", "^/oauth/token/", 429, "application/json", "{}", false, 0, 1});
  SetCloudRetryLimit(2);
  VornConnParams p = LoadSyncConfig(config_).VornConnParams;
  ASSERT_TRUE(AssignVornAuthToken(p, {.Config = &config_}));
  EXPECT_FALSE(p.Auth.AccessToken.empty());
  std::vector<int> statuses;
  for (const auto& r : standin_->Requests("/oauth/token/")) statuses.push_back(r.Status);
  EXPECT_EQ(statuses, (std::vector<int>{429, 200}));
  EXPECT_TRUE(Logged("Vorn HTTP Retry: Method: POST | Params: /oauth/token/ | Status: 429"));
}

}  // namespace
}  // namespace vl::testing
