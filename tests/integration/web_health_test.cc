// The health endpoint against a real slapd and the stand-in cloud, both
// down and both up, served by the web application on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "data/app_config.h"
#include "data/store.h"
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
  void SetUp() override {
    auto db = DataStore::Open(dir_.File("vl.data"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    SetDB(*db);
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30));
    app_ = std::make_unique<WebApp>();
    ASSERT_TRUE(app_->Listen("127.0.0.1:0", {}).has_value());
    serving_ = std::jthread([this] { (void)app_->Serve(); });
  }
  void TearDown() override {
    app_->Stop();
    serving_ = {};
    app_.reset();
    CloseLogger();
    SetDB(nullptr);
    SetAppCfg(AppConfig{});
  }

  // Points the stored configuration at the cloud and the directory.
  void Configure(int vornPort, int adPort, const std::string& vornUser, const std::string& vornPassword) {
    AppConfig cfg;
    cfg.AesKey = "0123456789abcdef0123456789abcdef";
    cfg.VornHost = "127.0.0.1";
    cfg.VornPort = std::to_string(vornPort);
    SetAppCfg(cfg);
    SyncConfig sc = LoadSyncConfig();
    sc.VornConnParams.VornUseTLS = false;
    sc.VornConnParams.SubDomain = "";
    sc.VornConnParams.Username = vornUser;
    sc.VornConnParams.Password = vornPassword;
    sc.ADConnParams.Host = "127.0.0.1";
    sc.ADConnParams.Port = std::to_string(adPort);
    sc.ADConnParams.BindUsername = testing::Slapd::BindDN();
    sc.ADConnParams.BindPassword = testing::Slapd::BindPassword();
    ASSERT_TRUE(sc.Save().has_value());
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
  SyncConfig sc = LoadSyncConfig();
  sc.ADConnParams.BindPassword = "wrong";
  ASSERT_TRUE(sc.Save().has_value());
  std::string refused = Health();
  EXPECT_NE(refused.find(R"("activeDirectory":{"ping":true,"auth":false})"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"vorn":{"ping":true,"authHttpStatus":4)"), std::string::npos) << refused;
}

}  // namespace
}  // namespace vl
