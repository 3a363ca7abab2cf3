// The pure pieces of the cloud client: URLs, form encoding, the paging
// query and the "Resources" extraction.
#include <gtest/gtest.h>

#include "log/log.h"
#include "cloud/http_client.h"
#include "cloud/tokens.h"
#include "cloud/request.h"
#include "support/process.h"

namespace vl {
namespace {

// The subdomain and a dot go before the host when the subdomain is non-empty. The port is left out
// only when it is the text "443" or "80", whatever the scheme. So an empty port still leaves a
// colon, and "0443" is kept.
TEST(VornUrl, JoinsSchemeSubdomainHostPortAndPath) {
  struct Case {
    const char* protocol;
    const char* subdomain;
    const char* port;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://", "acme", "443", "/oauth/token/", "https://acme.vorn.example/oauth/token/"},
      {"https://", "acme", "8443", "/api/scim/Users/", "https://acme.vorn.example:8443/api/scim/Users/"},
      {"https://", "", "80", "/x", "https://vorn.example/x"},
      {"http://", "", "443", "/x", "http://vorn.example/x"},
      {"http://", "", "8080", "/api/scim/Groups/?page=3&per_page=100",
       "http://vorn.example:8080/api/scim/Groups/?page=3&per_page=100"},
      {"https://", "", "", "/x", "https://vorn.example:/x"},
      {"https://", "", "0443", "/x", "https://vorn.example:0443/x"},
  };
  for (const auto& c : cases) {
    VornConnParams p;
    p.Protocol = c.protocol;
    p.SubDomain = c.subdomain;
    p.Host = "vorn.example";
    p.Port = c.port;
    EXPECT_EQ(vornUrl(c.path, p), c.want) << c.subdomain << " " << c.port;
  }
}

// Keys come out sorted. A space becomes "+", letters, digits and -_.~ stay as they are, and every
// other byte is percent-encoded, so the two UTF-8 bytes of ü give two escapes.
TEST(VornUrl, FormEncodingSortsKeysAndEscapesLikeHtmlForms) {
  EXPECT_EQ(EncodeForm({{"username", "a b@c.d"}, {"password", "p&=%+ü"}, {"grant_type", "password"},
                        {"client_id", "Ab-_.~9"}}),
            "client_id=Ab-_.~9&grant_type=password&password=p%26%3D%25%2B%C3%BC&username=a+b%40c.d");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(pageParams(1), "page=1&per_page=100");
  EXPECT_EQ(pageParams(3), "page=3&per_page=100");
}

// Without an error, the body's Resources member comes back compacted, or "" when the member is
// missing or the body is not JSON. With an error the answer is nullopt, and it is logged to stdout
// only for status 0 or 200; the 404 and 500 rows stay silent.
TEST(VornUrl, ResourcesAreTakenRawFromUsableAnswersOnly) {
  const Status ok = Ok();
  const Status failed = std::unexpected(Error("connection refused"));
  struct Case {
    int status;
    bool err;
    const char* body;
    std::optional<std::string> want;
    const char* logged;  // "" when nothing may be logged
  };
  const Case cases[] = {
      {200, false, R"({"totalResults":1,"Resources":[{"id":1, "x" : [1,2]}]})", R"([{"id":1,"x":[1,2]}])", ""},
      {200, false, R"({"totalResults":0})", "", ""},
      {200, false, "<html>busy</html>", "", ""},
      {200, false, "", "", ""},
      {0, true, "", std::nullopt, "Could not get Group list from Vorn: status: 0, error: connection refused"},
      {200, true, "", std::nullopt, "Could not get Group list from Vorn: status: 200, error: connection refused"},
      {404, true, R"({"Resources":[]})", std::nullopt, ""},
      {500, true, "", std::nullopt, ""},
  };
  testing::TempDir dir;
  ASSERT_TRUE(InitLogger(dir.File("vl.log"), 10, 30));
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // "Group" is the kind named in the logged message.
    EXPECT_EQ(validResourceResp(c.status, c.err ? failed : ok, c.body, "Group"), c.want) << c.status << c.body;
    std::string out = ::testing::internal::GetCapturedStdout();
    // An empty expectation means nothing at all may reach stdout.
    if (*c.logged == '\0') {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(std::string("ERROR: {id:} ") + c.logged), std::string::npos) << out;
    }
  }
  CloseLogger();
}

TEST(VornUrl, ClientSettingsDefaultToTheDocumentedTimeOuts) {
  HttpClientSettings s;
  EXPECT_EQ(s.FormPostTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.StallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s.CAFile, "");
}

}  // namespace
}  // namespace vl
