// The admin password form: who stays signed in after a change, where the
// browser goes, and the current-password check as a throttled login attempt.
#include <gtest/gtest.h>

#include <thread>

#include "server/auth.h"
#include "server/cookies.h"
#include "server/setup_handlers.h"
#include "web_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

class PasswordFormTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    UseConfigFile();
  }
  void UseConfigFile() {
    AppConfig cfg = config_.Get();
    cfg.AppConfigFilePath = dir_.File("vl.json");
    config_.Set(cfg);
  }

  http::Response Post(const std::string& current, const std::string& password, const std::string& cookie = "",
                             const std::string& from = "10.0.0.9:5000") {
    http::Request r;
    r.Method = "POST";
    r.Path = "/setup/admin/password";
    r.RemoteAddr = from;
    r.Body = "adminPassword=" + current + "&newAdminPassword=" + password + "&newAdminPasswordConf=" + password;
    r.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.Headers.emplace_back("Cookie", cookie);
    http::Response w;
    handlePostPasswordUpdate(w, r, access());
    return w;
  }
  static bool HasFlash(const http::Response& w, const std::string& name) {
    for (const auto& line : w.HeaderValues("Set-Cookie")) {
      if (line.starts_with(name + "=")) return true;
    }
    return false;
  }
};

TEST_F(PasswordFormTest, AChangeEndsEveryOtherSessionAndKeepsTheRequesters) {
  const std::string mine = sessions().AddSession().value();
  const std::string other = sessions().AddSession().value();
  const std::string third = sessions().AddSession().value();

  auto w = Post("s3cret-pass", "new-passw0rd", "session=" + mine);
  EXPECT_EQ(w.Status(), 303);
  EXPECT_EQ(w.Header("Location"), "/setup/admin/password");
  EXPECT_TRUE(HasFlash(w, "passwordSaved"));
  EXPECT_EQ(config_.Get().LocalAdminPassword, "new-passw0rd");
  EXPECT_TRUE(sessions().ValidSession(mine));
  EXPECT_FALSE(sessions().ValidSession(other));
  EXPECT_FALSE(sessions().ValidSession(third));
  // Nor do they come back with the persisted set after a restart.
  SessionStore restarted(config_, 100, 1h, 1s);
  EXPECT_EQ(restarted.GetSessions().size(), 1u);
  EXPECT_TRUE(restarted.ValidSession(mine));
}

// Without a live session of its own the requester is sent to sign in, and
// no session survives: the first password, or a change made from a browser
// that was not signed in.
TEST_F(PasswordFormTest, WithoutASessionEverySessionEndsAndTheBrowserSignsIn) {
  struct Case {
    const char* name;
    std::string stored, current, cookie;
  } cases[] = {
      {"first password", "", "", ""},
      {"signed out", "s3cret-pass", "s3cret-pass", ""},
      {"stale cookie", "s3cret-pass", "s3cret-pass", "session=" + std::string(36, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAdmin("admin", c.stored);
    UseConfigFile();
    const std::string existing = sessions().AddSession().value();
    auto w = Post(c.current, "new-passw0rd", c.cookie);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.Header("Location"), "/login");
    EXPECT_TRUE(HasFlash(w, "passwordSaved"));
    EXPECT_FALSE(sessions().ValidSession(existing));
    EXPECT_TRUE(sessions().GetSessions().empty());
  }
}

// The form checks the current password, so it is a way to guess it: each
// check is a login attempt, on the same per-address throttle and with the
// same log line, and a right guess after five wrong ones waits its turn.
TEST_F(PasswordFormTest, TheCurrentPasswordCheckIsAThrottledLoginAttempt) {
  ManualClock clock;
  throttle_ = std::make_unique<LoginThrottle>(clock);
  LoginThrottle* throttle = throttle_.get();
  for (int i = 0; i < 5; ++i) {
    auto w = Post("guess-" + std::to_string(i), "new-passw0rd");
    EXPECT_EQ(w.Header("Location"), "/setup/admin/password");
    EXPECT_TRUE(HasFlash(w, "invalidPassword"));
  }
  ASSERT_EQ(throttle->Delay("10.0.0.9"), 1s) << "the wrong guesses were not counted";
  EXPECT_EQ(throttle->Delay("10.0.0.10"), 0s);

  // The right password now waits a second on the throttle's clock, like a login would.
  http::Response sixth;
  std::jthread attempt([&] { sixth = Post("s3cret-pass", "new-passw0rd"); });
  clock.AwaitSleepers(1);
  EXPECT_EQ(config_.Get().LocalAdminPassword, "s3cret-pass");
  clock.Advance(1s);
  attempt.join();
  EXPECT_EQ(sixth.Header("Location"), "/login");
  EXPECT_EQ(config_.Get().LocalAdminPassword, "new-passw0rd");
  EXPECT_EQ(throttle->Delay("10.0.0.9"), 0s);  // a success clears the address

  const std::string log = testing::ReadFileOr(LogFileName());
  EXPECT_NE(log.find("INFO: Failed login from 10.0.0.9 for user \"admin\""), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos) << log;
}

}  // namespace
}  // namespace vl
