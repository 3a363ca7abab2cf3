#include "server/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vl {
namespace {

using namespace std::chrono_literals;

// Every attempt fails and comes the moment it is let through: the wait
// before attempt n (1-based).
TEST(LoginThrottleTest, FiveFreeFailuresThenDoublingSpacingUpToTheCap) {
  ManualClock clock;
  LoginThrottle t(clock);
  const std::chrono::seconds expected[] = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    EXPECT_EQ(t.Delay("10.0.0.1"), expected[i]);
    clock.Advance(expected[i]);
    EXPECT_EQ(t.Delay("10.0.0.1"), 0s);
    EXPECT_TRUE(t.Admit("10.0.0.1"));  // its slot has come: no wait
    t.Failed("10.0.0.1");
  }
  // Another address is untouched.
  EXPECT_EQ(t.Delay("10.0.0.2"), 0s);
  // Waiting alone also serves: 30 s after the last attempt the next is free.
  clock.Advance(29s);
  EXPECT_EQ(t.Delay("10.0.0.1"), 1s);
  clock.Advance(1s);
  EXPECT_EQ(t.Delay("10.0.0.1"), 0s);
  // A success clears the count: five more failures are free again.
  t.Succeeded("10.0.0.1");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.Delay("10.0.0.1"), 0s);
    t.Failed("10.0.0.1");
  }
  EXPECT_EQ(t.Delay("10.0.0.1"), 1s);
}

// Attempts sent in parallel do not share a slot: each waits its own turn.
TEST(LoginThrottleTest, ParallelAttemptsQueue) {
  ManualClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < 5; ++i) t.Failed("a");
  std::atomic<int> admitted = 0;
  std::jthread first([&] { admitted += t.Admit("a") ? 1 : 0; });
  clock.AwaitSleepers(1);
  std::jthread second([&] { admitted += t.Admit("a") ? 1 : 0; });
  clock.AwaitSleepers(2);
  clock.Advance(1s);  // the first slot
  first.join();
  clock.AwaitSleepers(1);  // the second is still waiting for its own
  EXPECT_EQ(admitted, 1);
  clock.Advance(1s);
  second.join();
  EXPECT_EQ(admitted, 2);
}

TEST(LoginThrottleTest, ClientAddressDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"}, {"[::1]:80", "::1"}, {"::1:80", "::1"}, {"host", "host"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientAddress(in), want) << in;
}

}  // namespace
}  // namespace vl
