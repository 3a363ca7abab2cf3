// What the status page receives at and after the end of a run: the record
// pushed last, and the one a page opened afterwards starts with, are the
// stored record the logs page lists, to the last digit of the duration.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/sync_fixture.h"
#include "status/status.h"
#include "support/eventually.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

// Takes every push of the current run and keeps them in order.
class Pushes {
 public:
  Pushes() : thread_([this](std::stop_token st) {
      while (auto text = channel_->Receive(st)) {
        std::lock_guard lock(mu_);
        texts_.push_back(*text);
      }
    }) {}
  const std::shared_ptr<StatusNotifierChannel>& channel() const { return channel_; }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::shared_ptr<StatusNotifierChannel> channel_ = std::make_shared<StatusNotifierChannel>();
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::jthread thread_;  // last: stopped and joined first
};

class RunEndPushTest : public SyncFixture {
 protected:
  void TearDown() override {
    WaitForSyncRun();
    RestartEngine(channel_);  // stops our notifier before our receiver goes
    SyncFixture::TearDown();
  }
};

TEST_F(RunEndPushTest, TheLastPushAndALaterPageShowTheStoredRecord) {
  // A run that ends in well under one notifier tick and one that works a
  // while: both end while the notifier still ticks.
  for (const std::set<std::string>& groups : {std::set<std::string>{}, std::set<std::string>{"Group 001", "Group 002"}}) {
    Pushes pushes;
    RestartEngine(pushes.channel());
    Select(groups);
    StartSync(LoadSyncConfig(config_));
    WaitForSyncRun();
    // Any tick after the end has been pushed once the notifier stopped.
    ASSERT_TRUE(Eventually([] { return !vl::Run().NotifierTicking(); }));
    const SyncRun run = vl::Run().Snapshot();
    ASSERT_EQ(run.Status, kRunComplete) << LogText();
    const std::string stored = LoadPreviousSync(store_, run.Id).JSON();
    const std::vector<std::string> texts = pushes.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), stored) << groups.size() << " groups";
    EXPECT_EQ(LatestRunJSON(vl::Run().Snapshot(), store_), stored) << groups.size() << " groups";
    RestartEngine(channel_);
  }
}

}  // namespace
}  // namespace vl::testing
