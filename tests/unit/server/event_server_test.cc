#include "server/auth.h"
#include "server/event_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "raw_http.h"
#include "web_fixture.h"
#include "support/eventually.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

class EventServerTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    channel_ = std::make_shared<StatusNotifierChannel>();
    opts_.gate = Gate(access());
    events_ = std::make_unique<EventPushServer>(router_, channel_, opts_);
    server_ = std::make_unique<http::Server>([this](http::Response& w, http::Request& r) { router_.ServeHTTP(w, r); },
                                             serverOpts_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    session_ = sessions().AddSession().value();
  }
  void TearDown() override {
    events_->Stop();
    server_->Stop();
    serving_ = {};
    WebFixture::TearDown();
  }

  std::unique_ptr<RawConn> OpenStream() {
    auto c = std::make_unique<RawConn>(server_->Port());
    c->Send("GET /sync/status HTTP/1.1\r\nHost: t\r\nCookie: session=" + session_ + "\r\n\r\n");
    return c;
  }
  bool WaitForClients(size_t n, std::chrono::milliseconds limit = 30s) {
    return testing::Eventually([&] { return events_->ClientCount() == n; }, limit);
  }
  // Publishes like the run's notifier: waits until the broker takes it.
  bool Publish(const std::string& text) { return channel_->SendFor(text, 2s); }

  // Subclasses change these before SetUp.
  EventPushServer::Options opts_{.keepAlive = 50ms, .maxClients = 4, .mailboxDepth = 8, .latest = nullptr};
  http::ServerOptions serverOpts_;
  Router router_;
  std::shared_ptr<StatusNotifierChannel> channel_;
  std::unique_ptr<EventPushServer> events_;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
  std::string session_;
};

TEST_F(EventServerTest, TwoClientsGetEveryEventWhileAThirdLeaves) {
  SetLogLevel(kDebug);
  auto a = OpenStream(), b = OpenStream(), c = OpenStream();
  ASSERT_TRUE(WaitForClients(3));
  // Published at a reader's pace (as the run's notifier does), no event is
  // lost; a burst may drop older ones, which the next test covers.
  for (int i = 0; i < 50; ++i) {
    if (i == 10) c->Close();  // leaves mid-run; noticed by the keep-alive line
    const std::string event = "data: {\"n\":" + std::to_string(i) + "}\n\n";
    ASSERT_TRUE(Publish("{\"n\":" + std::to_string(i) + "}"));
    for (auto* conn : {a.get(), b.get()}) ASSERT_TRUE(conn->ReadUntil(event, 10s)) << conn->Got();
  }
  for (auto* conn : {a.get(), b.get()}) {
    size_t pos = 0;
    for (int i = 0; i < 50; ++i) {
      size_t next = conn->Got().find("data: {\"n\":" + std::to_string(i) + "}\n\n", pos);
      ASSERT_NE(next, std::string::npos) << "event " << i;
      pos = next;
    }
    EXPECT_NE(conn->Got().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(conn->Got().find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(conn->Got().find("Access-Control-Allow-Origin: *"), std::string::npos);
  }
  EXPECT_TRUE(WaitForClients(2));
  a->Close();
  b->Close();
  EXPECT_TRUE(WaitForClients(0));
  SetLogLevel(kInfo);
  const std::string out = testing::ReadFileOr(LogFileName());
  EXPECT_NE(out.find("Client added. 3 registered clients"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed client. 2 registered clients"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed client. 0 registered clients"), std::string::npos) << out;
}

TEST_F(EventServerTest, PublisherNeverWaitsOnAClientThatDoesNotRead) {
  auto stuck = OpenStream();  // never reads: its socket buffers fill up
  auto reader = OpenStream();
  ASSERT_TRUE(WaitForClients(2));
  const std::string big(64 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + big + "\"}"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // generous: CI machines are slow
  // The reading client ends with the latest state.
  EXPECT_TRUE(reader->ReadUntil("{\"n\":199,", 5s));
}

TEST_F(EventServerTest, NoClientsMeansTheTextIsDropped) {
  ASSERT_TRUE(Publish("{}"));
  ASSERT_TRUE(Publish("{}"));
}

TEST_F(EventServerTest, GateAndLimits) {
  RawConn anonymous(server_->Port());
  testing::Roundtrip(anonymous, "GET /sync/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(anonymous.Status(), 303);
  RawConn head(server_->Port());
  testing::Roundtrip(head, "HEAD /sync/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\nCookie: session=" +
                               session_ + "\r\n\r\n");
  EXPECT_EQ(head.Status(), 404);

  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 4; ++i) open.push_back(OpenStream());
  ASSERT_TRUE(WaitForClients(4));
  auto extra = OpenStream();
  extra->ReadUntil("\r\n\r\n", 2s);
  EXPECT_EQ(extra->Status(), 503);
}

TEST_F(EventServerTest, StopEndsOpenStreams) {
  auto a = OpenStream();
  ASSERT_TRUE(WaitForClients(1));
  events_->Stop();
  EXPECT_TRUE(WaitForClients(0));
  EXPECT_TRUE(a->ReadUntil("\r\n0\r\n\r\n", 3s)) << a->Got();  // the stream's last chunk
  auto late = OpenStream();
  late->ReadUntil("\r\n\r\n", 2s);
  EXPECT_EQ(late->Status(), 503);
}

// A page opened between runs or during one starts from the run's latest
// record rather than from nothing; the stream opens with a keep-alive event
// that names its period, so the page can tell when the service has gone.
class EventServerLatestTest : public EventServerTest {
 protected:
  void SetUp() override {
    opts_.keepAlive = 10s;  // no idle keep-alive within the test
    opts_.latest = [this] { return latest(); };
    EventServerTest::SetUp();
  }
  // Answers the texts of `answers` in turn; the first call waits until
  // `release` is set, so a test can publish while it is being read.
  std::string latest() {
    std::unique_lock lock(mu_);
    const size_t call = calls_++;
    cv_.notify_all();
    if (call == 0) cv_.wait(lock, [this] { return release_; });
    return call < answers_.size() ? answers_[call] : answers_.back();
  }
  void WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  bool release_ = false;
  std::vector<std::string> answers_{"{\"run\":\"last\"}"};
};

TEST_F(EventServerLatestTest, ANewStreamOpensWithAKeepAliveThenTheLatestRecordThenWhatFollows) {
  Release();
  auto a = OpenStream();
  ASSERT_TRUE(a->ReadUntil("data: {\"run\":\"last\"}\n\n", 5s)) << a->Got();
  ASSERT_TRUE(WaitForClients(1));
  ASSERT_TRUE(Publish("{\"run\":\"next\"}"));
  ASSERT_TRUE(a->ReadUntil("data: {\"run\":\"next\"}\n\n", 5s)) << a->Got();
  const std::string& got = a->Got();
  const size_t keepAlive = got.find("event: keep-alive\ndata: 10000\n\n");
  ASSERT_NE(keepAlive, std::string::npos) << got;
  EXPECT_LT(keepAlive, got.find("{\"run\":\"last\"}"));
  EXPECT_LT(got.find("{\"run\":\"last\"}"), got.find("{\"run\":\"next\"}"));

  // Without a latest record the stream still opens at once.
  {
    std::lock_guard lock(mu_);
    answers_ = {""};
  }
  auto b = OpenStream();
  ASSERT_TRUE(b->ReadUntil("event: keep-alive\ndata: 10000\n\n", 5s)) << b->Got();
  EXPECT_EQ(b->Got().find("data: {"), std::string::npos) << b->Got();
}

TEST_F(EventServerLatestTest, ARecordPublishedWhileTheLatestIsReadIsNotMissed) {
  {
    std::lock_guard lock(mu_);
    answers_ = {"{\"run\":\"before\"}", "{\"run\":\"after\"}"};
  }
  auto a = OpenStream();
  WaitForCalls(1);
  // Handed out while the new stream reads the latest record: it reaches no
  // one, so the stream must start from a record read after it. (The broker
  // takes the text before it hands it out: wait for the hand-out.)
  ASSERT_TRUE(Publish("{\"run\":\"published\"}"));
  ASSERT_TRUE(testing::Eventually([&] { return events_->FanOuts() == 1; }));
  Release();
  ASSERT_TRUE(a->ReadUntil("data: {\"run\":\"after\"}\n\n", 5s)) << a->Got();
  EXPECT_EQ(a->Got().find("before"), std::string::npos) << a->Got();
  EXPECT_EQ(events_->ClientCount(), 1u);
}

// Many streams at once, with a write time-out far above the test's bounds:
// a design that let one client's write hold up another would show as a
// stall of a minute.
class EventServerCrowdTest : public EventServerTest {
 protected:
  void SetUp() override {
    opts_ = {.keepAlive = 8s, .maxClients = 256, .mailboxDepth = 8, .latest = nullptr};
    serverOpts_.writeTimeout = 60s;
    serverOpts_.maxConnectionsPerAddress = 0;
    EventServerTest::SetUp();
  }
};

TEST_F(EventServerCrowdTest, StalledReadersNeverDelayAReader) {
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 30; ++i) stalled.push_back(OpenStream());  // never read
  auto reader = OpenStream();
  ASSERT_TRUE(WaitForClients(31, 30s));
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 40; ++i) {
    const std::string n = "{\"n\":" + std::to_string(i) + ",";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(channel_->SendFor(n + "\"pad\":\"" + big + "\"}", 20s));
    ASSERT_TRUE(reader->ReadUntil(n, 20s)) << "event " << i;
    // Far below the write time-out that a stalled client could hold a write for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "event " << i;
  }
}

TEST_F(EventServerCrowdTest, ClosedStreamsFreeTheirWorkersWithinAKeepAlivePeriod) {
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 40; ++i) streams.push_back(OpenStream());
  ASSERT_TRUE(WaitForClients(40, 30s));
  ASSERT_EQ(server_->Workers(), 40u);
  for (auto& c : streams) c->Close();
  // Noticed when one keep-alive period (8 s, far off) runs out, not only
  // after a write fails at the period after that: one elapsed period frees
  // every worker.
  events_->ElapseKeepAlive();
  EXPECT_TRUE(testing::Eventually([&] { return server_->Workers() == 0; }, 30s)) << server_->Workers();
  EXPECT_EQ(events_->ClientCount(), 0u);
}

}  // namespace
}  // namespace vl
