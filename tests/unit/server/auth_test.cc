/*
 * Checks the login gate that handleAuth wraps around an inner handler, and also the logout
 * handler, isErr and ConstantTimeEquals. AuthTest builds each request by hand, runs it through the
 * gate around a handler that counts its calls and writes "next", and then reads the status, the
 * Location header and the Set-Cookie lines. A login posts the form to /auth, and the session id is
 * taken from the session cookie that comes back. LoginThrottleAuthTest adds a LoginThrottle on a
 * manual clock, so a test can step through the wait that follows repeated failures and then read
 * what the log recorded.
 */
#include "server/auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/cookies.h"
#include "server/login_throttle.h"
#include "server/messages.h"
#include "web_fixture.h"

namespace vl {
namespace {

// Tests build on the fixture's access() and sessions(). A request counts as passed only when
// nextCalls_ rises.
class AuthTest : public testing::WebFixture {
 protected:
  // Runs the gate around a handler that answers "next".
  http::Response Gate(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& cookie = "", bool tls = false) {
    http::Request r;
    r.Method = method;
    r.Path = path;
    // The query is split off the way a server would split it. For example, "/status?x=%zz" gives
    // the Path "/status" and the RawQuery "x=%zz".
    size_t q = path.find('?');
    if (q != std::string::npos) {
      r.Path = path.substr(0, q);
      r.RawQuery = path.substr(q + 1);
    }
    r.Body = body;
    r.TLS = tls;
    // The form content type is set only when there is a body, so the body is sent as a URL-encoded
    // form.
    if (!body.empty()) r.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.Headers.emplace_back("Cookie", cookie);
    http::Response w;
    // This is reset on every call, so a test reads the count for this request alone.
    nextCalls_ = 0;
    // handleAuth returns a handler, which is called at once. The inner lambda runs only when the
    // gate lets the request through.
    handleAuth(access(), [this](http::Response& inner, http::Request&) {
      ++nextCalls_;
      inner.Write("next");
    })(w, r);
    return w;
  }

  // Returns the first Set-Cookie line for that name, or "" when there is none. Tests rely on "" to
  // assert that no cookie was set.
  static std::string setCookie(const http::Response& w, const std::string& name) {
    for (const auto& line : w.HeaderValues("Set-Cookie")) {
      if (line.starts_with(name + "=")) return line;
    }
    return "";
  }
  static std::string sessionIdOf(const http::Response& w) {
    std::string line = setCookie(w, "session");
    // "session=" is 8 characters, and the id runs up to the first ';'. The response must carry a
    // session cookie: on "" the substr(8) call throws std::out_of_range.
    return line.substr(8, line.find(';') - 8);
  }
  // A flash is the message cookie named by flash, and it must be present on the redirect.
  static void ExpectRedirect(const http::Response& w, const char* location, const char* flash) {
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.Header("Location"), location);
    EXPECT_FALSE(setCookie(w, flash).empty()) << "flash " << flash;
  }

  // Posts the credentials the tests treat as the configured admin's, and returns the new session
  // id.
  std::string Login() {
    auto w = Gate("POST", "/auth", "username=admin&password=s3cret-pass");
    EXPECT_EQ(w.Status(), 303);
    return sessionIdOf(w);
  }

  int nextCalls_ = 0;
};

TEST_F(AuthTest, FirstRunSendsEveryGuardedRouteToPasswordSetup) {
  // An admin with an empty password is the first-run state. Every gated path, even the login post
  // itself, goes to password setup.
  SetAdmin("admin", "");
  for (const char* path : {"/", "/auth", "/status"}) {
    SCOPED_TRACE(path);
    auto w = Gate("POST", path, "username=admin&password=");
    ExpectRedirect(w, "/setup/admin/password", "appSetupRequired");
    EXPECT_EQ(nextCalls_, 0);
  }
}

TEST_F(AuthTest, LoginChecksNameAndPassword) {
  struct Case {
    const char* admin;
    const char* body;
    bool ok;
  } cases[] = {
      {"admin", "username=admin&password=s3cret-pass", true},
      {"admin", "username=admin&password=s3cret-pass&password=other", true},  // first value counts
      {"admin", "username=admin&password=", false},
      {"admin", "username=admin", false},
      {"admin", "username=&password=s3cret-pass", false},
      {"", "username=&password=s3cret-pass", false},  // empty name fails even when configured empty
      {"admin", "username=Admin&password=s3cret-pass", false},
      {"admin", "username=admin&password=s3cret-pas", false},
      {"admin", "username=admin&password=s3cret-pass%20", false},
  };
  // For each case the admin name is set again, so that a case such as the empty configured name is
  // tested on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SetAdmin(c.admin, "s3cret-pass");
    auto w = Gate("POST", "/auth", c.body);
    if (c.ok) {
      // A redirect, not the page: reloading the page never posts the password again.
      EXPECT_EQ(w.Status(), 303);
      EXPECT_EQ(w.Header("Location"), "/status");
      EXPECT_EQ(nextCalls_, 0);
      std::string id = sessionIdOf(w);
      // Session ids are 36 characters. The malformed-cookie test depends on this length too.
      EXPECT_EQ(id.size(), 36u);
      EXPECT_TRUE(sessions().ValidSession(id));
      // The session cookie is written for the root path, with an expiry, HttpOnly and
      // SameSite=Lax.
      EXPECT_NE(setCookie(w, "session").find("; Path=/; Expires="), std::string::npos);
      EXPECT_NE(setCookie(w, "session").find("; HttpOnly; SameSite=Lax"), std::string::npos);
    } else {
      // Every kind of failure gets the same answer, and no session cookie is set.
      ExpectRedirect(w, "/login", "invalidPassword");
      EXPECT_EQ(setCookie(w, "session"), "");
      EXPECT_EQ(nextCalls_, 0);
    }
  }
}

TEST_F(AuthTest, LoginIgnoresAnExistingCookieAndMakesANewSession) {
  std::string first = Login();
  // A wrong password fails even when a valid session cookie is sent along with it.
  auto w = Gate("POST", "/auth", "username=admin&password=wrong", "session=" + first);
  ExpectRedirect(w, "/login", "invalidPassword");
  auto again = Gate("POST", "/auth", "username=admin&password=s3cret-pass", "session=" + first);
  // A successful login replaces the old session id rather than reusing it.
  EXPECT_NE(sessionIdOf(again), first);
}

TEST_F(AuthTest, SessionCheckRefreshesAndPassesOn) {
  std::string id = Login();
  // The extra "flash" cookie shows that the reader picks the session cookie out from among others.
  auto w = Gate("GET", "/status", "", "flash=1; session=" + id);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(nextCalls_, 1);
  EXPECT_EQ(sessionIdOf(w), id);  // cookie rewritten with a fresh expiry
  // Over TLS, the refreshed cookie also carries Secure.
  auto tls = Gate("GET", "/status", "", "session=" + id, /*tls=*/true);
  EXPECT_NE(setCookie(tls, "session").find("; Secure"), std::string::npos);
}

TEST_F(AuthTest, MissingMalformedOrExpiredSessionGoesToLogin) {
  std::string id = Login();
  std::string removed = Login();
  // A removed id was valid a moment ago, so only the store lookup can reject it.
  sessions().RemoveSession(removed);
  const std::string cookies[] = {
      "",
      "session=",
      "session=" + id.substr(0, 35),
      "session=" + id + "0",
      "session=" + removed,
      "session=\"" + id,  // malformed: skipped by the reader
      "session=" + std::string(36, 'x'),
      "other=" + id,
  };
  for (const auto& c : cookies) {
    SCOPED_TRACE(c);
    auto w = Gate("GET", "/status", "", c);
    ExpectRedirect(w, "/login", "sessionExpired");
    EXPECT_EQ(nextCalls_, 0);
  }
}

// The gate remembers the page a GET asked for; the login returns there,
// and only ever to a page of this application.
TEST_F(AuthTest, LoginReturnsToTheRememberedLocalPage) {
  const std::string page = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Gated {
    std::string method, path, accept;
    const char* location;
  } gated[] = {
      {"GET", "/logs", page, "/login?next=/logs"},
      {"GET", "/setup/sync?tab=ad", page, "/login?next=/setup/sync%3Ftab%3Dad"},
      {"GET", "/status", page, "/login"},
      {"GET", "/", page, "/login"},
      {"GET", "/sync/list", "application/json, text/javascript, */*; q=0.01", "/login"},  // a script's call
      {"GET", "/sync/list", "", "/login"},
      {"POST", "/setup/app", page, "/login"},  // a form post cannot be replayed
  };
  for (const auto& g : gated) {
    SCOPED_TRACE(g.method + " " + g.path + " " + g.accept);
    http::Request r;
    r.Method = g.method;
    // When there is no '?', find returns npos and substr keeps the whole path.
    r.Path = g.path.substr(0, g.path.find('?'));
    if (g.path.find('?') != std::string::npos) r.RawQuery = g.path.substr(g.path.find('?') + 1);
    if (!g.accept.empty()) r.Headers.emplace_back("Accept", g.accept);
    http::Response w;
    // The inner handler fails the test if it is ever reached.
    handleAuth(access(), [](http::Response&, http::Request&) { FAIL() << "passed the gate"; })(w, r);
    // Only a GET whose Accept header asks for an HTML page is remembered in next, with its query
    // escaped. Requests for "/" and "/status", script calls and posts go to plain "/login".
    ExpectRedirect(w, g.location, "sessionExpired");
  }

  struct Next {
    std::string next;  // as the form sends it (escaped)
    std::string location;
  } nexts[] = {
      {"%2Flogs", "/logs"},
      {"%2Fsetup%2Fsync%3Ftab%3Dad", "/setup/sync?tab=ad"},
      {"", "/status"},
      {"%2F%2Fevil.example%2Fx", "/status"},
      {"%2F%5Cevil.example", "/status"},
      {"https%3A%2F%2Fevil.example%2F", "/status"},
      {"evil.example", "/status"},
      {"javascript%3Aalert(1)", "/status"},
      {"%2Fx%0D%0ASet-Cookie%3A%20a%3Db", "/status"},
      {"%2Fx%22%3E%3Cscript%3E", "/status"},
      {"%2Fzo%C3%AB", "/status"},
      {"%2Flogout", "/status"},
      {"%2Flogin%3Fnext%3D%2Flogs", "/status"},
      {"%2Fauth%2F", "/status"},
  };
  // Each value is sent escaped, as the login form sends it. Only a local page other than logout,
  // login and auth is returned to; anything else falls back to "/status".
  for (const auto& n : nexts) {
    SCOPED_TRACE(n.next);
    auto ok = Gate("POST", "/auth", "username=admin&password=s3cret-pass&next=" + n.next);
    EXPECT_EQ(ok.Status(), 303);
    EXPECT_EQ(ok.Header("Location"), n.location);
    // The session is made whether or not next is honoured.
    EXPECT_EQ(sessionIdOf(ok).size(), 36u);
  }
  // A failed login keeps the page to return to.
  ExpectRedirect(Gate("POST", "/auth", "username=admin&password=wrong&next=%2Flogs"), "/login?next=/logs",
                 "invalidPassword");
}

TEST_F(AuthTest, TrailingSlashAuthIsNotALogin) {
  // The path must equal "/auth" exactly. "/auth/" is treated as a gated page with no session, so
  // it redirects and sets no cookie.
  auto w = Gate("POST", "/auth/", "username=admin&password=s3cret-pass");
  ExpectRedirect(w, "/login", "sessionExpired");
  EXPECT_EQ(setCookie(w, "session"), "");
}

TEST_F(AuthTest, MalformedFormIsA500) {
  std::string id = Login();
  // "%zz" is an invalid escape, and "a=1;b=2" uses ';' as a separator. Both fail before the
  // session is checked or the handler is called.
  for (const char* path : {"/status?x=%zz", "/status?a=1;b=2"}) {
    SCOPED_TRACE(path);
    auto w = Gate("GET", path, "", "session=" + id);
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(nextCalls_, 0);
  }
  auto post = Gate("POST", "/auth", "username=admin&password=%G0");
  EXPECT_EQ(post.Status(), 500);
  // The error text names the bad escape and ends with a newline.
  EXPECT_EQ(post.Body(), "invalid URL escape \"%G0\"\n");
}

TEST_F(AuthTest, SessionCreationFailureIsReported) {
  store_.Set(nullptr);  // the new session cannot be saved
  auto w = Gate("POST", "/auth", "username=admin&password=s3cret-pass");
  // A store failure is not a 500: it comes back to the login page with its own flash.
  ExpectRedirect(w, "/login", "sessionCreationFailure");
}

TEST_F(AuthTest, LogoutRemovesTheSession) {
  std::string id = Login();
  http::Request r;
  r.Method = "GET";
  r.Path = "/logout";
  r.Headers.emplace_back("Cookie", "session=" + id);
  http::Response w;
  const http::Handler logout = LogoutHandler(sessions());
  logout(w, r);
  EXPECT_EQ(w.Status(), 303);
  EXPECT_EQ(w.Header("Location"), "/login");
  EXPECT_FALSE(sessions().ValidSession(id));
  // A logout with no cookie at all still redirects.
  http::Request bare;
  bare.Method = "GET";
  http::Response w2;
  logout(w2, bare);
  EXPECT_EQ(w2.Status(), 303);
}

TEST_F(AuthTest, IsErrAnswers500AndIgnoresLaterHeaders) {
  http::Response w;
  // An Ok status returns false and leaves the response uncommitted.
  EXPECT_FALSE(isErr(Status(Ok()), w));
  EXPECT_FALSE(w.Committed());
  writeMessageCookie(w, msg::DataSaveError);
  // An error writes a 500 with the error text as the body and commits the response.
  EXPECT_TRUE(isErr(Error("boom"), w));
  writeMessageCookie(w, msg::PasswordSaveSuccess);
  w.WriteHeader(200);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "boom\n");
  // Only the cookie written before the error remains. Cookies and statuses written after the error
  // are ignored.
  EXPECT_EQ(w.HeaderValues("Set-Cookie").size(), 1u);
}

TEST(ConstantTimeEqualsTest, ComparesBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  // Inputs of different lengths are unequal, and an embedded NUL byte counts as a byte.
  EXPECT_FALSE(ConstantTimeEquals(std::string("abc\0", 4), "abc"));
}

}  // namespace
}  // namespace vl

namespace vl {
namespace {

using namespace std::chrono_literals;

class LoginThrottleAuthTest : public AuthTest {
 protected:
  // The throttle is made after the base setup, on the test's manual clock. Any wait it imposes
  // ends only when the test advances that clock.
  void SetUp() override {
    AuthTest::SetUp();
    throttle_ = std::make_unique<LoginThrottle>(clock_);
  }
  // One login through the gate, safe to run on several threads at once.
  http::Response Attempt(const std::string& from, const std::string& password,
                                const std::string& name = "admin") {
    http::Request r;
    r.Method = "POST";
    r.Path = "/auth";
    r.Body = "username=" + name + "&password=" + password;
    r.RemoteAddr = from;
    r.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    http::Response w;
    // Nothing on the fixture is touched here, unlike Gate's nextCalls_, so concurrent calls do not
    // race.
    handleAuth(access(), [](http::Response& out, http::Request&) { out.Write("next"); })(w, r);
    return w;
  }
  ManualClock clock_;
};

TEST_F(LoginThrottleAuthTest, RepeatedFailuresAreSpacedAndAnsweredAsUsual) {
  // The first five failures from an address are answered without any wait.
  for (int i = 0; i < 5; ++i) ExpectRedirect(Attempt("10.0.0.1:4000", "guess-" + std::to_string(i)), "/login", "invalidPassword");
  // The sixth waits a second on the throttle's clock, then gets the same answer.
  http::Response sixth;
  // The sixth attempt runs on its own thread because it blocks on the clock.
  std::jthread attempt([&] { sixth = Attempt("10.0.0.1:4001", "guess-5"); });
  // Returns once that attempt is asleep on the clock, so the throttle really made it wait.
  clock_.AwaitSleepers(1);
  // Meanwhile another address is answered at once.
  ExpectRedirect(Attempt("10.0.0.2:4000", "guess"), "/login", "invalidPassword");
  // After 999 ms the attempt is still asleep. One more millisecond releases it, so the wait is one
  // second.
  clock_.Advance(999ms);
  clock_.AwaitSleepers(1);  // still waiting
  clock_.Advance(1ms);
  attempt.join();
  ExpectRedirect(sixth, "/login", "invalidPassword");

  // The log names the host without its port, and the user, but never the password.
  const std::string log = testing::ReadFileOr(LogFileName());
  EXPECT_NE(log.find("INFO: Failed login from 10.0.0.1 for user \"admin\""), std::string::npos) << log;
  EXPECT_NE(log.find("Failed login from 10.0.0.2 for user \"admin\""), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
}

TEST_F(LoginThrottleAuthTest, ASuccessClearsTheAddress) {
  // Four failures, one short of a wait, then a success.
  for (int i = 0; i < 4; ++i) Attempt("10.0.0.1:1", "wrong");
  auto ok = Attempt("10.0.0.1:1", "s3cret-pass");
  EXPECT_EQ(ok.Header("Location"), "/status");
  // Five more failures are free again (a wait would block on the manual clock).
  for (int i = 0; i < 5; ++i) ExpectRedirect(Attempt("10.0.0.1:1", "wrong"), "/login", "invalidPassword");
}

// The name decodes to text holding a newline. The log writes it quoted, with the newline as \x0a,
// so the entry stays on one line.
TEST_F(LoginThrottleAuthTest, TheLoggedNameIsQuotedAndEscaped) {
  Attempt("10.0.0.3:1", "p", "x%0A2026-01-01+ERROR%3A+forged");
  const std::string log = testing::ReadFileOr(LogFileName());
  EXPECT_NE(log.find("for user \"x\\x0a2026-01-01 ERROR: forged\""), std::string::npos) << log;
}

}  // namespace
}  // namespace vl
