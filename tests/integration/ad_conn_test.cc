// Directory connections against a real slapd (plain, StartTLS, LDAPS,
// certificate checks, credentials) and against the test responder (what is
// never sent, connections left open, servers that hang).
#include "directory/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ad_env.h"
#include "directory/tcp_probe.h"
#include "support/eventually.h"

namespace vl::testing {
namespace {

using SteadyTime = std::chrono::steady_clock;

// Fixture for the connection tests; the read-only ones share the process-wide slapd, while the
// others start their own directory or test responder.
class ADConnTest : public ADEnvTest {
 protected:
  static Slapd& Directory() { return SharedSlapd::Get(); }

  // One connection attempt: its outcome, how long it took and what it
  // printed.
  struct Attempt {
    Result<LdapConn> conn;
    SteadyTime::duration took;
    std::string out;
  };
  // Captures stdout and times a single adConnection call. Callers unpack the result by structured
  // binding as conn, took and out, so the members must keep their declared order.
  static Attempt TimedConnect(const SyncConfig& cfg) {
    ::testing::internal::CaptureStdout();
    auto t0 = SteadyTime::now();
    auto conn = adConnection(cfg.ADConnParams);
    auto took = SteadyTime::now() - t0;
    return {std::move(conn), took, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_F(ADConnTest, ConnectsInEveryModeWithVerificationOn) {
  struct Case {
    const char* method;
    bool ldapsPort;
  };
  // Each method is tried on the port it needs, and only "ssl" goes to the LDAPS port. For an
  // unknown name, ConfigFor adds an entry and selects it. For "", it erases the entry, which
  // leaves nothing selected.
  const Case cases[] = {
      {"none", false}, {"tls", false}, {"ssl", true},
      {"", false},      // nothing selected: plain
      {"other", false}, // an unknown method connects like "none"
  };
  Slapd& d = Directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SyncConfig cfg = ConfigFor(d.Host(), c.ldapsPort ? d.LdapsPort() : d.LdapPort(), c.method, Slapd::BindDN(),
                               Slapd::BindPassword(), Slapd::BaseDN());
    auto conn = adConnection(cfg.ADConnParams);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_TRUE(conn->IsOpen());
    conn->Close();
    conn->Close();  // harmless
    EXPECT_FALSE(conn->IsOpen());
    // ADAuthSuccess is given only the parameters, so this checks a second, separate bind.
    EXPECT_TRUE(ADAuthSuccess(cfg.ADConnParams));
  }
}

// A private directory whose certificate names only wrong.example. Its CA is trusted in the
// process, so the certificate is refused for its host name.
TEST_F(ADConnTest, CertificateForAnotherHostFailsUnlessVerificationIsOff) {
  TempDir dir;
  Slapd::Options o;
  o.seed.users = 1;
  o.seed.specialCases = false;
  o.certNames = {"wrong.example"};
  Slapd wrong(dir.path(), o);
  ASSERT_EQ(wrong.Start(), "");
  wrong.TrustCaInProcess();

  for (const char* method : {"tls", "ssl"}) {
    SCOPED_TRACE(method);
    SyncConfig cfg = ConfigFor(wrong, method);
    ::testing::internal::CaptureStdout();
    auto conn = adConnection(cfg.ADConnParams);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(conn);
    if (std::string(method) == "tls") {
      // A failed StartTLS is logged, echoed, with the client's error text.
      EXPECT_NE(out.find("ERROR: " + conn.error().Text()), std::string::npos) << out;
      EXPECT_NE(LogText().find("ERROR: " + conn.error().Text()), std::string::npos);
    } else {
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << "a failed LDAPS handshake is not logged here: " << out;
    }
    // With verification turned off, the same configuration must bind in both modes.
    cfg.ADConnParams.ADTLSInsecureSkipVerify = true;
    EXPECT_TRUE(ADAuthSuccess(cfg.ADConnParams));
  }
}

// LDAPS is spoken to the plain port, so the handshake must fail, and within 10 seconds rather than
// hanging.
TEST_F(ADConnTest, LdapsAgainstAPlainPortFailsAtTheHandshake) {
  Slapd& d = Directory();
  SyncConfig cfg = ConfigFor(d.Host(), d.LdapPort(), "ssl", Slapd::BindDN(), Slapd::BindPassword(), "");
  cfg.ADConnParams.ADTLSInsecureSkipVerify = true;
  auto t0 = SteadyTime::now();
  auto conn = adConnection(cfg.ADConnParams);
  ASSERT_FALSE(conn);
  EXPECT_LT(SteadyTime::now() - t0, std::chrono::seconds(10));
}

TEST_F(ADConnTest, RefusedCredentials) {
  Slapd& d = Directory();
  SyncConfig cfg = ConfigFor(d);
  cfg.ADConnParams.BindPassword = "wrong";
  auto conn = adConnection(cfg.ADConnParams);
  ASSERT_FALSE(conn);
  // Result code 49 is LDAP's invalidCredentials. The failure is classed kAuth and is not written
  // to the log file.
  EXPECT_EQ(conn.error().Kind(), ErrorKind::kAuth);
  EXPECT_NE(conn.error().Text().find("LDAP Result Code 49"), std::string::npos) << conn.error().Text();
  EXPECT_FALSE(ADAuthSuccess(cfg.ADConnParams));
  EXPECT_EQ(LogText().find("ERROR"), std::string::npos) << "a failed bind is not logged here";

  // An empty password also ends in a failed authentication, not a success.
  cfg.ADConnParams.BindPassword = "";
  EXPECT_FALSE(ADAuthSuccess(cfg.ADConnParams));
}

// In LDAP, a simple bind with an empty password counts as an unauthenticated bind. The client
// therefore refuses before binding, and the responder sees no bind at all.
TEST_F(ADConnTest, EmptyPasswordIsNeverSent) {
  ResponderOptions o;
  LdapResponder r({}, o);
  ASSERT_EQ(r.Start(), "");
  SyncConfig cfg = ConfigFor(r, o, "dc=test");
  cfg.ADConnParams.BindPassword = "";
  auto conn = adConnection(cfg.ADConnParams);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("empty password"), std::string::npos) << conn.error().Text();
  EXPECT_EQ(r.Binds(), 0);
}

TEST_F(ADConnTest, AuthSuccessLeavesNoConnectionOpen) {
  ResponderOptions o;
  LdapResponder r({}, o);
  ASSERT_EQ(r.Start(), "");
  SyncConfig cfg = ConfigFor(r, o, "dc=test");
  EXPECT_TRUE(ADAuthSuccess(cfg.ADConnParams));
  cfg.ADConnParams.BindPassword = "wrong";
  EXPECT_FALSE(ADAuthSuccess(cfg.ADConnParams));
  // Two probes and two LDAP connections, all closed again.
  EXPECT_TRUE(testing::Eventually([&] { return r.OpenConnections() == 0; })) << r.OpenConnections();
  // Accepted counts each TCP connection, the reachability probes included. Binds counts only the
  // two LDAP connections, one with each password.
  EXPECT_EQ(r.Accepted(), 4);
  EXPECT_EQ(r.Binds(), 2);
}

// The default responder makes StartTLS fail. The failure is echoed to stdout, and no bind follows
// on that connection.
TEST_F(ADConnTest, StartTlsRefusedByTheServerIsLoggedAndFails) {
  ResponderOptions o;
  LdapResponder r({}, o);
  ASSERT_EQ(r.Start(), "");
  SyncConfig cfg = ConfigFor("127.0.0.1", r.Port(), "tls", o.bindDN, o.bindPassword, "dc=test");
  ::testing::internal::CaptureStdout();
  auto conn = adConnection(cfg.ADConnParams);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(conn);
  EXPECT_NE(out.find("ERROR: " + conn.error().Text()), std::string::npos) << out;
  EXPECT_EQ(r.Binds(), 0);
}

TEST_F(ADConnTest, ClosedPortIsUnreachableAtOnce) {
  // FreePort yields a port nothing listens on, so the connect is refused at once. Staying under
  // 1.5 s shows that no time-out is waited for.
  int port = FreePort();
  SyncConfig cfg = ConfigFor("localhost", port, "none", "cn=x", "pw", "");
  auto [conn, took, out] = TimedConnect(cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "AD host localhost not reachable");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The printed line names host:port and the dial error, while the returned error names only the
  // host.
  std::string line = "ERROR: Host 'localhost:" + std::to_string(port) + "' unreachable, dial tcp ";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("connection refused"), std::string::npos) << out;
  EXPECT_NE(LogText().find(line), std::string::npos);
}

TEST_F(ADConnTest, HostThatDoesNotAnswerTimesOutAfterOneSecond) {
  // A listener whose accept queue is full drops further SYNs: the connect
  // hangs, as it would for a dead host.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With a backlog of 0 and nothing accepting, four non-blocking connects fill the accept queue.
  // The 100 ms pause lets their handshakes settle before the client dials.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  SyncConfig cfg = ConfigFor("127.0.0.1", ntohs(addr.sin_port), "none", "cn=x", "pw", "");
  auto [conn, took, out] = TimedConnect(cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "AD host 127.0.0.1 not reachable");
  // The window of 900 to 2000 ms brackets the one-second dial time-out, and the error is still the
  // plain "not reachable".
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_NE(out.find("i/o timeout"), std::string::npos) << out;
  // The fillers and the listener are closed only after the attempt, since the queue must stay full
  // throughout.
  for (int c : fillers) close(c);
  close(lfd);
}

TEST_F(ADConnTest, ServerThatNeverAnswersCannotHangTheClient) {
  // Set before ConfigFor, which copies adTimeouts_ into each configuration, so these connections
  // get 600 and 800 ms time-outs.
  adTimeouts_ = {std::chrono::milliseconds(600), std::chrono::milliseconds(800)};
  for (const char* method : {"none", "tls", "ssl"}) {
    SCOPED_TRACE(method);
    ResponderOptions o;
    // A silent responder never answers, so every mode must end by a time-out, not by an error
    // reply.
    o.silent = true;
    LdapResponder r({}, o);
    ASSERT_EQ(r.Start(), "");
    SyncConfig cfg = ConfigFor("127.0.0.1", r.Port(), method, o.bindDN, o.bindPassword, "dc=test");
    // Verification is off, so a certificate check cannot be what ends the "ssl" attempt.
    cfg.ADConnParams.ADTLSInsecureSkipVerify = true;
    auto [conn, took, out] = TimedConnect(cfg);
    ASSERT_FALSE(conn);
    EXPECT_LT(took, std::chrono::seconds(5)) << conn.error().Text();
    EXPECT_EQ(conn.error().Kind(), ErrorKind::kNetwork) << conn.error().Text();
    // Every mode must report the same time-out result, code -5, classed as a network error.
    EXPECT_NE(conn.error().Text().find("LDAP Result Code -5 \"Timed out\""), std::string::npos)
        << conn.error().Text();
  }
}

// ReachableTCPHost takes host and port as strings, and both a name and a literal address reach the
// responder.
TEST(ReachableTCPHost, AnswersForNamesAndPorts) {
  LdapResponder r({});
  ASSERT_EQ(r.Start(), "");
  EXPECT_TRUE(ReachableTCPHost("localhost", std::to_string(r.Port())));
  EXPECT_TRUE(ReachableTCPHost("127.0.0.1", std::to_string(r.Port())));
  ::testing::internal::CaptureStdout();
  // The .invalid top-level domain is reserved and never resolves, so this fails in the name
  // lookup, which the printed line reports. A port that is not a number fails as well.
  EXPECT_FALSE(ReachableTCPHost("no-such-host.invalid", "389"));
  EXPECT_FALSE(ReachableTCPHost("127.0.0.1", "not-a-port"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Host 'no-such-host.invalid:389' unreachable, dial tcp: lookup"), std::string::npos) << out;
}

}  // namespace
}  // namespace vl::testing
