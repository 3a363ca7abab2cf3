// The request path to the stand-in cloud: tokens on the way, the reply
// triple, the log lines, time-outs, connection reuse and HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "data/sync_config.h"
#include "integration/vorn_fixture.h"
#include "cloud/request.h"
#include "cloud/tokens.h"

namespace vl::testing {
namespace {

using std::chrono::milliseconds;

class VornHttpTest : public VornFixture {
 protected:
  // Every call here passes Ctx(), so it uses the fixture's client_ options and saves any token it
  // obtains to config_. The default target is the first user page at 100 per page.
  VornReply Get(const VornConnParams& p, const std::string& path = "/api/scim/Users/?page=1&per_page=100") {
    return DoVornHttpReq(kGet, path, std::nullopt, "application/json", p, Ctx());
  }
};

// The caller's parameters hold no token. The request therefore first makes a grant at
// /oauth/token/ and then sends the resource request with an Authorization header. The new token
// goes only to the configuration, never back into p.
TEST_F(VornHttpTest, MissingTokenIsObtainedFirstAndOnlyStored) {
  // One user makes the first page non-empty, so it answers 200 rather than the empty-cloud 404.
  standin_->Seed(0, 1);
  VornConnParams p = Params();
  VornReply r = Get(p);
  ASSERT_TRUE(r.Outcome) << r.Outcome.error().Text();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_NE(r.Body.find("\"Resources\":[{"), std::string::npos);
  EXPECT_EQ(p.Auth.AccessToken, "");  // the caller's copy is not changed
  EXPECT_FALSE(LoadSyncConfig(config_).VornConnParams.Auth.AccessToken.empty());

  auto reqs = standin_->Requests();
  // Exactly two requests: a second grant would show the token being obtained again for the same
  // call.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/oauth/token/");
  EXPECT_EQ(reqs[1].Target, "/api/scim/Users/?page=1&per_page=100");
  EXPECT_TRUE(reqs[1].HasAuthorization);
  EXPECT_EQ(reqs[1].ContentType, "application/json");
}

TEST_F(VornHttpTest, ExpiredTokenIsRenewedBeforeSending) {
  VornConnParams p = ParamsWithToken();
  const std::string first = p.Auth.AccessToken;
  EXPECT_EQ(Get(p).StatusCode, 404);  // empty cloud: no first page
  EXPECT_EQ(standin_->State(false).Grants, 1);

  // Two hours on, the hour's token has expired here and at the stand-in.
  const Time later = Time::Now().Add(std::chrono::hours(2));
  // The client judges expiry by client_.Clock. Moving it two hours ahead passes the 3600-second
  // tokenLifetime set in SetUp, so the client renews before sending.
  client_.Clock = [later] { return later; };
  standin_->ExpireTokens();
  EXPECT_EQ(Get(p).StatusCode, 404);  // sent with the renewed token, else 401
  EXPECT_EQ(standin_->State(false).Grants, 2);
  // p is passed by const reference, so the renewed token reaches only the stored configuration,
  // and it differs from the first.
  EXPECT_EQ(p.Auth.AccessToken, first);
  const std::string stored = LoadSyncConfig(config_).VornConnParams.Auth.AccessToken;
  EXPECT_FALSE(stored.empty());
  EXPECT_NE(stored, first);
}

// Here the token is still valid by the client's clock but refused by the service. The 401 is
// returned as the reply: no new grant is made (Grants stays 1), and the resource is requested just
// once.
TEST_F(VornHttpTest, A401FromTheServiceIsAnsweredAsIsWithoutRenewal) {
  VornConnParams p = ParamsWithToken();
  standin_->ExpireTokens();  // the service no longer takes it; our expiry time is still ahead
  VornReply r = Get(p);
  EXPECT_EQ(r.StatusCode, 401);
  ASSERT_FALSE(r.Outcome);
  // Error text form: "Vorn request could not be completed: <status code>, <status line>".
  EXPECT_EQ(r.Outcome.error().Text(), "Vorn request could not be completed: 401, 401 Unauthorized");
  EXPECT_NE(r.Body.find("Token has expired."), std::string::npos);
  EXPECT_EQ(standin_->State(false).Grants, 1);
  EXPECT_EQ(standin_->Requests("/api/").size(), 1u);
}

TEST_F(VornHttpTest, EmptyCloudFirstPageIs404WithTheCouldNotBeCompletedError) {
  VornReply r = Get(ParamsWithToken());
  EXPECT_EQ(r.StatusCode, 404);
  ASSERT_FALSE(r.Outcome);
  EXPECT_EQ(r.Outcome.error().Text(), "Vorn request could not be completed: 404, 404 Not Found");
  EXPECT_NE(r.Body.find("Invalid page."), std::string::npos);
}

// With a wrong password the grant is refused. The reply carries the grant's 401 with an empty
// body, and the resource path is never requested.
TEST_F(VornHttpTest, RefusedGrantAnswers401WithoutTouchingTheResource) {
  VornConnParams p = Params();
  p.Password = "wrong";
  ::testing::internal::CaptureStdout();
  VornReply r = Get(p);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(r.Body, "");
  ASSERT_FALSE(r.Outcome);
  EXPECT_TRUE(r.Outcome.error().Text().starts_with("Auth token not obtained from Vorn, response: 401, 401 Unauthorized"));
  EXPECT_TRUE(standin_->Requests("/api/").empty());
  // The failure is written both to stdout, captured here, and to the log file.
  EXPECT_NE(out.find("ERROR: {id:"), std::string::npos) << out;
  EXPECT_NE(out.find(r.Outcome.error().Text()), std::string::npos);
  EXPECT_NE(LogText().find(r.Outcome.error().Text()), std::string::npos);

  // The renewal path refuses the same way.
  VornConnParams q = ParamsWithToken();
  q.Password = "wrong";
  // An expiry date in the past sends the call down the renewal path. That path reports the refusal
  // with its own "not refreshed" text instead of "not obtained".
  q.Auth.ExpireDate = Time::Now().Add(-std::chrono::seconds(1));
  ::testing::internal::CaptureStdout();
  VornReply r2 = Get(q);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r2.StatusCode, 401);
  ASSERT_FALSE(r2.Outcome);
  EXPECT_EQ(r2.Outcome.error().Text(), "Auth token not refreshed via Vorn: 401, 401 Unauthorized");
  EXPECT_TRUE(standin_->Requests("/api/").empty());
}

TEST_F(VornHttpTest, BothDirectionsAreLoggedInFull) {
  VornConnParams p = ParamsWithToken();
  const std::string base = "http://127.0.0.1:" + std::to_string(standin_->port());
  // This call passes no context, so the default options are used; p already carries a token.
  VornReply del = DoVornHttpReq(kDelete, "/api/scim/Users/77/", std::nullopt, "application/json", p);
  EXPECT_EQ(del.StatusCode, 404);
  VornReply post =
      DoVornHttpReq(kPost, "/api/scim/Groups/", R"({"externalId":"ab12","displayName":"Ops"})", "application/json", p);
  EXPECT_EQ(post.StatusCode, 201);

  const std::string log = LogText();
  // Each request is logged with its method, full URL, path as Params and body. The DELETE has no
  // body, so its line ends right after "Body: ".
  EXPECT_NE(log.find("INFO: {id:} Vorn HTTP Request: Method: DELETE | URL: " + base +
                     "/api/scim/Users/77/ | Params: /api/scim/Users/77/ | Body: \n"),
            std::string::npos)
      << log;
  // The response line repeats the request fields and adds the status line and the full response
  // body.
  EXPECT_NE(log.find("Vorn HTTP Response: Method: DELETE | URL: " + base +
                     "/api/scim/Users/77/ | Params: /api/scim/Users/77/ | RequestBody:  | Status: 404 Not Found | "
                     R"(ResponseBody: {"error":"not_found","detail":"User 77 not found"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(Vorn HTTP Request: Method: POST | URL: )" + base +
                     R"(/api/scim/Groups/ | Params: /api/scim/Groups/ | Body: {"externalId":"ab12","displayName":"Ops"})"),
            std::string::npos);
  EXPECT_NE(log.find("| Status: 201 Created | ResponseBody: {\"schemas\""), std::string::npos);
  // The log must not contain the access token or the password, even though both were sent.
  EXPECT_EQ(log.find(p.Auth.AccessToken), std::string::npos);  // the token is never logged
  EXPECT_EQ(log.find(p.Password), std::string::npos);
}

TEST_F(VornHttpTest, BrokenTransportsAreErrorsWithTheRightStatus) {
  VornConnParams p = ParamsWithToken();
  // A 1-second stall limit aborts the 4000 ms hang long before it ends. The elapsed-time check
  // below uses 3 seconds, between the two.
  client_.Http.StallTimeout = std::chrono::seconds(1);

  struct Case {
    const char* name;
    standin::Fault fault;
    int status;
    const char* logged;
  };
  // The status line and part of the body arrive and then the transfer is cut short. The reply
  // therefore keeps status 200 but drops the partial body.
  standin::Fault cut;
  cut.Path = "^/api/scim/Users/";
  cut.Body = R"({"Resources":[{"id":1,)";
  cut.Truncate = true;
  // No status line ever arrives, so the status stays 0.
  standin::Fault hang;
  hang.Path = "^/api/scim/Users/";
  hang.HangMs = 4000;
  const Case cases[] = {
      {"body cut short", cut, 200, "ERROR: {id:} Error reading response body: "},
      {"answer never comes", hang, 0, "ERROR: {id:} Vorn HTTP Error: Get \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps the previous case's fault from applying to this one.
    standin_->ClearFaults();
    standin_->AddFault(c.fault);
    auto start = std::chrono::steady_clock::now();
    VornReply r = Get(p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.Body, "");
    ASSERT_FALSE(r.Outcome);
    // Both transport failures are reported as network errors, not as HTTP failures.
    EXPECT_EQ(r.Outcome.error().Kind(), ErrorKind::kNetwork);
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  }

  // Nothing listens: no response at all.
  VornConnParams closed = p;
  // FreePort gives a port with no listener. The connection fails, the status is 0 and the error
  // names the URL with that port.
  closed.Port = std::to_string(FreePort());
  VornReply r = Get(closed);
  EXPECT_EQ(r.StatusCode, 0);
  ASSERT_FALSE(r.Outcome);
  EXPECT_NE(r.Outcome.error().Text().find("Get \"http://127.0.0.1:" + closed.Port), std::string::npos)
      << r.Outcome.error().Text();
}

// The fixture thread makes 20 sequential calls and four threads make 10 each, 60 in all. Each TCP
// connection has its own client port, so 5 distinct RemotePorts means one reused connection per
// thread.
TEST_F(VornHttpTest, ConnectionsAreReusedPerThread) {
  VornConnParams p = ParamsWithToken();
  // The log is emptied so the counts below cover only these calls.
  standin_->ClearLog();
  for (int i = 0; i < 20; ++i) Get(p);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) Get(p);
    });
  }
  // Clearing the jthread vector joins all four threads before the log is read.
  threads.clear();
  std::set<int> ports;
  for (const auto& r : standin_->Requests("/api/")) ports.insert(r.RemotePort);
  EXPECT_EQ(standin_->Requests("/api/").size(), 60u);
  EXPECT_EQ(ports.size(), 5u);  // one connection for this thread, one for each of the four
}

class VornHttpsTest : public ::testing::Test {};

TEST_F(VornHttpsTest, CertificatesAreVerified) {
  TempDir dir;
  // Generates a certificate, its key and the CA file that signs them.
  TestCertificates certs = MakeTestCertificates(dir.path());
  StandinOptions o;
  o.certFile = certs.certFile;
  o.keyFile = certs.keyFile;
  Standin tls(o);
  auto db = DataStore::Open(dir.File("vl.data"));
  ASSERT_TRUE(db.has_value());
  ServiceData service;
  service.store.Set(*db);
  AppConfig cfg;
  cfg.AesKey = kTestAesKey;
  service.config.Set(cfg);
  // The logger is closed by hand at the end because no fixture TearDown runs here.
  ASSERT_TRUE(InitLogger(dir.File("vl.log"), 10, 30));

  VornConnParams p;
  p.Protocol = "https://";
  p.Host = "localhost";
  p.Port = std::to_string(tls.port());
  p.Username = o.username;
  p.Password = o.password;
  p.ClientId = kTestClientId;

  // Not trusted by the system store: the grant fails, reported as 401.
  ::testing::internal::CaptureStdout();
  // With the default options only the system trust store is used. The TLS handshake on the grant
  // fails, which is reported as 401 with a network error kind, and no request reaches the server.
  VornReply refused = DoVornHttpReq(kGet, "/api/v4/accounts/users/me/", std::nullopt, "application/json", p);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.StatusCode, 401);
  ASSERT_FALSE(refused.Outcome);
  EXPECT_EQ(refused.Outcome.error().Kind(), ErrorKind::kNetwork);
  EXPECT_TRUE(tls.Requests().empty());

  CloudClientOptions trusting;
  // Trusting the generated CA lets the grant and the request both succeed.
  trusting.Http.CAFile = certs.caFile;
  VornReply ok =
      DoVornHttpReq(kGet, "/api/v4/accounts/users/me/", std::nullopt, "application/json", p, {.Client = &trusting});
  EXPECT_EQ(ok.StatusCode, 200);
  EXPECT_TRUE(ok.Outcome);
  // The account endpoint answers with the configured username in its body.
  EXPECT_NE(ok.Body.find(o.username), std::string::npos);

  CloseLogger();
}

}  // namespace
}  // namespace vl::testing
