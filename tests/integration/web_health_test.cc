// The health endpoint against a real slapd and the stand-in cloud, both
// down and both up, served by the web application on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "server/web_app.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/standin.h"
#include "../unit/server/raw_http.h"

namespace vl {
namespace {

class WebHealthTest : public ::testing::Test {
 protected:
  // The configuration and the store under test, the test's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  void SetUp() override {
    auto db = DataStore::Open(dir_.File("vl.data"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    store_.Set(*db);
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30));
    app_ = std::make_unique<WebApp>(WebApp::Options{.data = &data_});
    ASSERT_TRUE(app_->Listen("127.0.0.1:0", {}).has_value());
    serving_ = std::jthread([this] { (void)app_->Serve(); });
  }
  void TearDown() override {
    app_->Stop();
    serving_ = {};
    app_.reset();
    CloseLogger();
    store_.Set(nullptr);
  }

  // Points the stored configuration at the cloud and the directory.
  void Configure(int vornPort, int adPort, const std::string& vornUser, const std::string& vornPassword) {
    AppConfig cfg;
    cfg.AesKey = "0123456789abcdef0123456789abcdef";
    cfg.VornHost = "127.0.0.1";
    cfg.VornPort = std::to_string(vornPort);
    config_.Set(cfg);
    SyncConfig sc = LoadSyncConfig(config_);
    sc.VornConnParams.VornUseTLS = false;
    sc.VornConnParams.SubDomain = "";
    sc.VornConnParams.Username = vornUser;
    sc.VornConnParams.Password = vornPassword;
    sc.ADConnParams.Host = "127.0.0.1";
    sc.ADConnParams.Port = std::to_string(adPort);
    sc.ADConnParams.BindUsername = testing::Slapd::BindDN();
    sc.ADConnParams.BindPassword = testing::Slapd::BindPassword();
    ASSERT_TRUE(sc.Save(config_).has_value());
  }

  std::string Health() {
    testing::RawConn c(app_->Port());
    testing::Roundtrip(c, "GET /metrics/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                       std::chrono::seconds(30));
    EXPECT_EQ(c.Status(), 200) << c.Got();
    EXPECT_NE(c.Got().find("Content-Type: application/json"), std::string::npos);
    return c.Body();
  }

  testing::TempDir dir_;
  std::unique_ptr<WebApp> app_;
  std::jthread serving_;
};

TEST_F(WebHealthTest, DownThenUp) {
  // Nothing listens on these ports.
  Configure(testing::FreePort(), testing::FreePort(), "sync@example.com", "standin-password");
  std::string down = Health();
  EXPECT_TRUE(down == R"({"vorn":{"ping":false,"authHttpStatus":0},"activeDirectory":{"ping":false,"auth":false}})" ||
              down == R"({"vorn":{"ping":false,"authHttpStatus":401},"activeDirectory":{"ping":false,"auth":false}})")
      << down;

  testing::TempDir ldapDir;
  testing::Slapd slapd(ldapDir.path());
  ASSERT_EQ(slapd.Start(), "");
  testing::Standin cloud;
  Configure(cloud.port(), slapd.LdapPort(), cloud.options().username, cloud.options().password);
  EXPECT_EQ(Health(), R"({"vorn":{"ping":true,"authHttpStatus":200},"activeDirectory":{"ping":true,"auth":true}})");

  // Reachable but refused credentials (the cloud forgets the token it
  // handed out, so a new one must be asked for with the wrong password).
  cloud.Reset();
  Configure(cloud.port(), slapd.LdapPort(), cloud.options().username, "wrong-password");
  SyncConfig sc = LoadSyncConfig(config_);
  sc.ADConnParams.BindPassword = "wrong";
  ASSERT_TRUE(sc.Save(config_).has_value());
  std::string refused = Health();
  EXPECT_NE(refused.find(R"("activeDirectory":{"ping":true,"auth":false})"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"vorn":{"ping":true,"authHttpStatus":4)"), std::string::npos) << refused;
}

// A port where the kernel completes every TCP handshake but nobody ever
// reads or answers: a hung directory or cloud.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections made so far (taken from the queue, kept open).
  size_t Connections() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// With a directory and a cloud that accept connections and never answer,
// every health request still answers within seconds, and concurrent
// requests share one set of probes.
TEST_F(WebHealthTest, HungPeersAreProbedBrieflyAndOnceForConcurrentRequests) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  Configure(silent.port(), silent.port(), "sync@example.com", "standin-password");

  constexpr int kRequests = 20;
  std::vector<std::string> bodies(kRequests);
  std::atomic<int> ready = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        testing::RawConn c(app_->Port());
        ++ready;
        while (ready < kRequests) std::this_thread::yield();  // send together
        testing::Roundtrip(c, "GET /metrics/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(60));
        bodies[i] = std::to_string(c.Status()) + " " + c.Body();
      });
    }
  }
  // Each probe gives up after a few seconds (it took two minutes and more);
  // the bound is generous for loaded machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  for (const auto& body : bodies) {
    EXPECT_TRUE(body.starts_with("200 {\"vorn\":{\"ping\":true,\"authHttpStatus\":")) << body;
    EXPECT_TRUE(body.ends_with("\"activeDirectory\":{\"ping\":true,\"auth\":false}}")) << body;
  }
  // One set of probes opens five connections here (two pings, the bind's
  // own reachability probe and its connection, the cloud's token request).
  // Twenty requests probing on their own would open a hundred; allow for a
  // straggler that starts a second set.
  EXPECT_LE(silent.Connections(), 10u);
}

}  // namespace
}  // namespace vl
