// Login and sessions end to end against the real binary: a session survives
// a restart, a logged-out one does not.
#include <gtest/gtest.h>

#include <regex>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "support/process.h"
#include "../unit/server/raw_http.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// Each test gets its own ServiceData and temporary directory; Start runs the binary against files
// in that directory, and SetAdminPassword writes the configuration only while no binary is
// running.
class WebSessionsTest : public ::testing::Test {
 protected:
  // The configuration and the store under test, the test's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  // Picks a new free port on every start and passes it with a leading colon. If the port does not
  // open within 20 seconds, the expectation fails with the child's output, but the child is still
  // returned.
  std::unique_ptr<testing::Child> Start() {
    port_ = testing::FreePort();
    auto child = std::make_unique<testing::Child>(
        std::vector<std::string>{VORNLINK_BINARY, "-hostname", "127.0.0.1", "-port", ":" + std::to_string(port_),
                                 "-conf-path", dir_.File("vl.config"), "-data-path", dir_.File("vl.data"),
                                 "-log-path", dir_.File("logs/vl.log")},
        dir_.path());
    EXPECT_TRUE(testing::WaitForPort(port_, 20s)) << child->Out() << child->Err();
    return child;
  }

  // Stores the admin password the way the password form does, while the
  // binary is not running.
  void SetAdminPassword(const std::string& password) {
    // Init and Load must come before Get, or Save would write over the file the first start
    // created.
    ASSERT_TRUE(config_.Init(dir_.File("vl.config")).has_value());
    ASSERT_TRUE(config_.Load().has_value());
    auto db = DataStore::Open(dir_.File("vl.data"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    // The store sits in the slot only for this Save and is cleared before the binary is started
    // again.
    store_.Set(*db);
    AppConfig cfg = config_.Get();
    cfg.LocalAdminPassword = password;
    ASSERT_TRUE(config_.Save(cfg).has_value());
    store_.Set(nullptr);
  }

  std::unique_ptr<testing::RawConn> Request(const std::string& method, const std::string& path,
                                            const std::string& cookie = "", const std::string& form = "") {
    auto c = std::make_unique<testing::RawConn>(port_);
    // "Connection: close" makes the server end the connection after its reply, which is how
    // Roundtrip sees the answer as complete.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    // A body is sent only with a non-empty form, and its Content-Length is then the form's byte
    // count.
    if (!form.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n";
    }
    testing::Roundtrip(*c, req + "\r\n" + form, 10s);
    return c;
  }

  static std::string Location(const testing::RawConn& c) {
    std::smatch m;
    // The leading CRLF anchors the match to the start of a header line; when nothing matches, the
    // result is "".
    std::regex_search(c.Got(), m, std::regex("\r\nLocation: ([^\r]*)\r\n"));
    return m.size() > 1 ? m[1].str() : "";
  }

  testing::TempDir dir_;
  int port_ = 0;
};

TEST_F(WebSessionsTest, LoginSurvivesRestartLogoutDoesNot) {
  {
    // With no admin password stored yet, every page redirects to the password setup form.
    auto first = Start();  // creates the configuration and data files
    auto setup = Request("GET", "/status");
    EXPECT_EQ(setup->Status(), 303);
    EXPECT_EQ(Location(*setup), "/setup/admin/password");
    first->Stop();
  }
  SetAdminPassword("Admin-Passw0rd");

  std::string cookie;
  std::string other;
  {
    auto app = Start();
    auto bad = Request("POST", "/auth", "", "username=admin&password=nope");
    EXPECT_EQ(bad->Status(), 303);
    EXPECT_EQ(Location(*bad), "/login");
    auto login = Request("POST", "/auth", "", "username=admin&password=Admin-Passw0rd");
    ASSERT_EQ(login->Status(), 303) << login->Got();
    EXPECT_EQ(Location(*login), "/status");
    std::smatch m;
    // The session id is 36 characters of upper-case hex digits and dashes.
    ASSERT_TRUE(std::regex_search(login->Got(), m, std::regex("Set-Cookie: session=([0-9A-F-]{36});")))
        << login->Got();
    cookie = "session=" + m[1].str();
    // A second login yields a separate session, so logging one out can be checked without touching
    // the other.
    auto login2 = Request("POST", "/auth", "", "username=admin&password=Admin-Passw0rd");
    ASSERT_TRUE(std::regex_search(login2->Got(), m, std::regex("Set-Cookie: session=([0-9A-F-]{36});")));
    other = "session=" + m[1].str();
    EXPECT_EQ(Request("GET", "/status/", cookie)->Status(), 200);
    EXPECT_EQ(Request("GET", "/metrics/health")->Status(), 200);
    // Logging the session out must not leave it in any log line.
    auto out = Request("GET", "/logout", other);
    EXPECT_EQ(out->Status(), 303);
    EXPECT_EQ(Request("GET", "/status", other)->Status(), 303);
    app->Stop();
    const std::string logs = testing::ReadFileOr(dir_.File("logs/vl.log")) + app->Out();
    // substr(8) drops "session=" (8 characters) and leaves the bare id.
    EXPECT_EQ(logs.find(cookie.substr(8)), std::string::npos);
    EXPECT_EQ(logs.find(other.substr(8)), std::string::npos);
  }
  {
    // After a restart, the session that was kept still answers 200, and the logged-out one is
    // redirected with a sessionExpired cookie.
    auto again = Start();
    auto kept = Request("GET", "/status", cookie);
    EXPECT_EQ(kept->Status(), 200) << kept->Got();
    auto gone = Request("GET", "/status", other);
    EXPECT_EQ(gone->Status(), 303);
    EXPECT_EQ(Location(*gone), "/login");
    EXPECT_NE(gone->Got().find("Set-Cookie: sessionExpired="), std::string::npos);
    EXPECT_EQ(Request("GET", "/logout", cookie)->Status(), 303);
    again->Stop();
  }
  {
    auto last = Start();
    // The logout from the previous run holds across this restart.
    EXPECT_EQ(Request("GET", "/status", cookie)->Status(), 303);
    last->Stop();
  }
}

TEST_F(WebSessionsTest, ListenFailureEndsStartUpWithStatusOne) {
  testing::TempDir d;
  // "9000" has no colon, so hostname and port join as "127.0.0.19000" and listening fails.
  auto r = testing::RunVornlink({"-hostname", "127.0.0.1", "-port", "9000", "-conf-path", d.File("c.config"),
                                 "-data-path", d.File("d.data"), "-log-path", d.File("l.log")},
                                d.path(), 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Ready and listening on: http://127.0.0.19000"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("missing port in address"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vl
