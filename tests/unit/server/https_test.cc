// HTTPS with a certificate generated for the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "server/http_server.h"
#include "support/process.h"

namespace vl {
namespace {

TEST(HttpsTest, ServesWithAGeneratedCertificate) {
  testing::TempDir dir;
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  auto gen = testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "1", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                          dir.path());
  ASSERT_EQ(gen.exitCode, 0) << gen.err;

  http::Server server([](http::Response& w, http::Request& r) { w.Write(r.TLS ? "tls" : "plain"); });
  auto st = server.Listen("127.0.0.1:0", {true, cert, key});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::jthread serving([&] { (void)server.Serve(); });

  httplib::Client cli("https://127.0.0.1:" + std::to_string(server.Port()));
  cli.set_ca_cert_path(cert.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "tls");

  // A plain-text client gets no answer it could mistake for a page.
  httplib::Client plain("http://127.0.0.1:" + std::to_string(server.Port()));
  plain.set_read_timeout(std::chrono::seconds(1));
  auto bad = plain.Get("/");
  EXPECT_TRUE(!bad || bad->status >= 400);
  server.Stop();
}

TEST(HttpsTest, MismatchedKeyIsAListenError) {
  testing::TempDir dir;
  for (const char* name : {"a", "b"}) {
    auto gen = testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             dir.File(std::string(name) + ".key"), "-out", dir.File(std::string(name) + ".pem"),
                             "-days", "1", "-subj", "/CN=localhost"},
                            dir.path());
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
  }
  http::Server server([](http::Response&, http::Request&) {});
  auto st = server.Listen("127.0.0.1:0", {true, dir.File("a.pem"), dir.File("b.key")});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("tls:"), std::string::npos);
}

}  // namespace
}  // namespace vl
