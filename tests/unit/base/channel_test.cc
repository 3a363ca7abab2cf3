/*
 * Exercises Channel<int> as a hand-off without a buffer: a send waits until a receiver takes the
 * value, a send that times out or is stopped withdraws its value, Close wakes every waiter and
 * makes later sends and receives fail, and values from concurrent senders reach receivers exactly
 * once.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendWaitsUntilTheValueIsTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The pause gives the sender time to reach its wait; with no receiver yet, sent must still be
  // false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "no buffer: the send is still waiting";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, AbandonedWaitsTakeTheirValueBack) {
  Channel<int> ch;
  EXPECT_FALSE(ch.SendFor(1, 20ms));
  EXPECT_EQ(ch.ReceiveFor(20ms), std::nullopt) << "a timed-out send leaves nothing behind";

  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(2, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  // Stopping the token makes the waiting Send give up and return false, taking its value back.
  stop.request_stop();
  sender.join();
  EXPECT_EQ(ch.ReceiveFor(20ms), std::nullopt);

  // The hand-off still works after values were taken back.
  std::jthread again([&] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(ChannelTest, StopTokenEndsAWaitingReceive) {
  Channel<int> ch;
  std::jthread receiver([&](std::stop_token st) { EXPECT_EQ(ch.Receive(st), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  receiver.request_stop();
}

TEST(ChannelTest, CloseWakesWaitingSendersAndReceiversAndIsFinal) {
  {
    Channel<int> ch;
    // The sender is declared after ch, so at the block's end it is joined before ch is destroyed,
    // after Close has woken it.
    std::jthread sender([&] { EXPECT_FALSE(ch.Send(1)); });
    std::this_thread::sleep_for(20ms);
    ch.Close();
  }
  Channel<int> ch;
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ManySendersAndReceiversHandOverEachValueOnce) {
  Channel<int> ch;
  constexpr int kSenders = 4, kPerSender = 200;
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::jthread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&](std::stop_token st) {
      while (auto v = ch.Receive(st)) {
        std::lock_guard lock(mu);
        got.insert(*v);
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          // Some sends give up, and must then not be received.
          if (i % 50 == 49) {
            (void)ch.SendFor(-1, 0ms);
          } else {
            EXPECT_TRUE(ch.Send(s * 1000 + i));
          }
        }
      });
    }
  }
  // The senders' scope has ended, so all of them are joined before Close; the receivers' Receive
  // then returns nullopt, ending their loops, and clear joins them.
  ch.Close();
  receivers.clear();
  std::lock_guard lock(mu);
  std::multiset<int> want;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      if (i % 50 != 49) want.insert(s * 1000 + i);
    }
  }
  got.erase(-1);  // a zero-timeout send may still be taken by a waiting receiver
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vl
