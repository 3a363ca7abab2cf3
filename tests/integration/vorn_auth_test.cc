// Tokens from the stand-in cloud's password grant.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "data/sync_config.h"
#include "integration/vorn_fixture.h"
#include "cloud/tokens.h"

namespace vl::testing {
namespace {

using std::chrono::seconds;

class VornAuthTest : public VornFixture {};

TEST_F(VornAuthTest, PasswordGrantFillsTheTokenAndSavesIt) {
  VornConnParams p = Params();
  ASSERT_TRUE(AssignVornAuthToken(p, Ctx()));
  EXPECT_FALSE(p.Auth.AccessToken.empty());
  EXPECT_EQ(p.Auth.TokenType, "Bearer");
  EXPECT_FALSE(p.Auth.RefreshToken.empty());
  EXPECT_EQ(p.Auth.ExpiresIn, 3600);
  EXPECT_EQ(p.Auth.Scope, "read write scim");
  // ExpireDate is GrantDate plus ExpiresIn, so an expires_in of 3600 gives a gap of exactly 3600
  // seconds.
  EXPECT_EQ(p.Auth.ExpireDate.Sub(p.Auth.GrantDate), seconds(3600));
  EXPECT_LE(p.Auth.GrantDate, Time::Now());

  VornConnParams stored = LoadSyncConfig(config_).VornConnParams;
  EXPECT_EQ(stored.Auth.AccessToken, p.Auth.AccessToken);
  EXPECT_EQ(stored.Auth.RefreshToken, p.Auth.RefreshToken);

  // Exactly one token request is sent: a form POST carrying only these four keys and no
  // Authorization header.
  auto reqs = standin_->Requests("/oauth/token/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Note, "formKeys=client_id,grant_type,password,username");
  EXPECT_FALSE(reqs[0].HasAuthorization);
}

// The one renewal path: callers whose token ran out share one grant,
// whether they arrive while it is in flight (slowed down here) or after it
// ended; and a failed grant is every waiter's failure, not a reason to post
// another.
TEST_F(VornAuthTest, ConcurrentRenewalsShareOneGrant) {
  VornConnParams expired = ParamsWithToken();
  // Setting the expiry one second in the past makes every caller see the token as run out, so each
  // one asks for a renewal.
  expired.Auth.ExpireDate = Time::Now().Add(-seconds(1));
  const int64_t grantsBefore = standin_->State(false).Grants;
  // The 200 ms latency keeps the grant in flight long enough for callers to arrive while it is
  // still pending.
  standin_->Configure(R"({"latencyMs":200})");
  constexpr int kCallers = 12;
  // All twelve threads share this one object, which lets them join a single grant instead of each
  // posting its own.
  TokenRenewals renewals;  // the service's, shared by its requests
  std::vector<VornConnParams> got(kCallers, expired);
  std::vector<Status> outcomes(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        outcomes[i] = RenewVornAuthToken(got[i], {.Renewals = &renewals, .Config = &config_});
      });
    }
  }
  // Twelve callers raised the grant count by only one, so they all shared a single grant.
  EXPECT_EQ(standin_->State(false).Grants, grantsBefore + 1);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(outcomes[i]) << outcomes[i].error().Text();
    EXPECT_EQ(got[i].Auth.AccessToken, got[0].Auth.AccessToken);
    EXPECT_NE(got[i].Auth.AccessToken, expired.Auth.AccessToken);
  }
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Auth.AccessToken, got[0].Auth.AccessToken);

  // Refused: each caller sees the refusal of the one grant in flight.
  VornConnParams refused = got[0];
  // got[0] holds the fresh token, so its expiry is set back again to force a renewal, and the
  // wrong password makes that grant fail.
  refused.Auth.ExpireDate = Time::Now().Add(-seconds(1));
  refused.Password = "wrong";
  std::vector<Status> failures(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        VornConnParams p = refused;
        failures[i] = RenewVornAuthToken(p, {.Renewals = &renewals, .Config = &config_});
      });
    }
  }
  // Every waiter gets the same 401 text, so the one refusal was handed to all of them rather than
  // retried.
  for (const Status& st : failures) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Auth token not refreshed via Vorn: 401, 401 Unauthorized");
  }
}

// A token save writes the token and nothing else: credentials stored while
// the token was being obtained stay.
TEST_F(VornAuthTest, TokenSaveKeepsCredentialsStoredMeanwhile) {
  VornConnParams p = Params();
  // These credentials are stored after p was loaded, so p still holds the old ones that the token
  // save must not write back.
  ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& c) {
    c.VornConnParams.Username = "someone-else@example.com";
    c.VornConnParams.Password = "saved-meanwhile";
    return Status(Ok());
  }));
  ASSERT_TRUE(AssignVornAuthToken(p, Ctx()));
  const VornConnParams stored = LoadSyncConfig(config_).VornConnParams;
  EXPECT_EQ(stored.Username, "someone-else@example.com");
  EXPECT_EQ(stored.Password, "saved-meanwhile");
  EXPECT_EQ(stored.Auth.AccessToken, p.Auth.AccessToken);
}

TEST_F(VornAuthTest, AnswerWithoutExpiresInExpiresAtOnce) {
  // The token answer lacks expires_in and scope.
  standin_->AddFault({.Path = "^/oauth/token/", .Body = R"({"access_token":"tok-1","token_type":"Bearer"})"});
  VornConnParams p = Params();
  p.Auth.Scope = "old scope";  // replaced whole: a missing key leaves its field empty
  ASSERT_TRUE(AssignVornAuthToken(p, Ctx()));
  EXPECT_EQ(p.Auth.AccessToken, "tok-1");
  EXPECT_EQ(p.Auth.ExpiresIn, 0);
  EXPECT_EQ(p.Auth.Scope, "");
  // An ExpiresIn of 0 makes ExpireDate equal to GrantDate, so the token counts as expired from the
  // start.
  EXPECT_EQ(p.Auth.ExpireDate, p.Auth.GrantDate);
}

TEST_F(VornAuthTest, RefusedGrantLeavesParametersAndStoreAlone) {
  VornConnParams good = ParamsWithToken();
  VornConnParams p = good;
  p.Password = "wrong";
  auto st = AssignVornAuthToken(p, Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Auth token not obtained from Vorn, response: 401, 401 Unauthorized, "
            R"({"error":"invalid_grant","error_description":"Invalid credentials given."})");
  // The refused grant leaves p and the store holding the good token.
  EXPECT_EQ(p.Auth.AccessToken, good.Auth.AccessToken);
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Auth.AccessToken, good.Auth.AccessToken);

  // The refresh call with these parameters is refused too, and it also leaves p's token as it was.
  auto rt = refreshVornAuthToken(p);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Text(), "Auth token not refreshed via Vorn: 401, 401 Unauthorized");
  EXPECT_EQ(p.Auth.AccessToken, good.Auth.AccessToken);
}

TEST_F(VornAuthTest, BadTokenAnswersAreErrorsAndChangeNothing) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool truncate;
    const char* want;  // prefix of the error text
  };
  // The "cut short 200" case expects an empty prefix, so any error text satisfies it.
  const Case cases[] = {
      {"not JSON", 200, "<html>maintenance</html>", false, "invalid JSON"},
      {"wrong type", 200, R"({"access_token":12,"expires_in":"soon"})", false, "json: cannot unmarshal number"},
      {"cut short 200", 200, R"({"access_token":"abc",)", true, ""},
      {"cut short 503", 503, R"({"error":)", true, "Invalid response body: 503, 503 Service Unavailable"},
      {"refused, body", 400, R"({"error":"unsupported_grant_type"})", false,
       R"(Auth token not obtained from Vorn, response: 400, 400 Bad Request, {"error":"unsupported_grant_type"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults are cleared first so that only this case's fault answers the token path.
    standin_->ClearFaults();
    standin_->AddFault({.Path = "^/oauth/token/", .Status = c.status, .Body = c.body, .Truncate = c.truncate});
    VornConnParams p = Params();
    auto st = AssignVornAuthToken(p, Ctx());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    // Params() carries no token, so the token must still be empty both in p and in the store.
    EXPECT_EQ(p.Auth.AccessToken, "");
    EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Auth.AccessToken, "");
  }
}

TEST_F(VornAuthTest, TokenRequestGivesUpAtItsTimeOut) {
  // A 700 ms timeout against a 5000 ms hang, so the 3-second bound shows the call gave up at its
  // own timeout.
  client_.Http.FormPostTimeout = std::chrono::milliseconds(700);  // the default is 5 s
  standin_->AddFault({.Path = "^/oauth/token/", .HangMs = 5000});
  VornConnParams p = Params();
  auto start = std::chrono::steady_clock::now();
  auto st = AssignVornAuthToken(p, Ctx());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNetwork);
  EXPECT_NE(st.error().Text().find("Post \"http://127.0.0.1:"), std::string::npos) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(VornAuthTest, UnreachableTokenEndpointIsATransportError) {
  VornConnParams p = Params();
  p.Port = std::to_string(FreePort());
  auto st = AssignVornAuthToken(p, Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNetwork);
  EXPECT_EQ(p.Auth.AccessToken, "");
}

}  // namespace
}  // namespace vl::testing
