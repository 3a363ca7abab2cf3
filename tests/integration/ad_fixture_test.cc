// The test directory itself: it starts quickly, answers over plain LDAP,
// StartTLS and LDAPS with a certificate the test CA vouches for, and behaves
// like Active Directory towards unpaged searches.
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"
#include "support/slapd.h"

namespace vl::testing {
namespace {

// Counts entries in ldapsearch LDIF output: the first "dn:" anywhere, then each "dn:" at a line
// start. For example, "dn: a\n\ndn: b" gives 2.
int CountDns(const std::string& ldif) {
  int n = 0;
  for (size_t p = ldif.find("dn:"); p != std::string::npos; p = ldif.find("\ndn:", p + 1)) ++n;
  return n;
}

TEST(SlapdFixture, ServesPagedPlainStartTlsAndLdaps) {
  TempDir dir;
  Slapd::Options opts;
  opts.seed.users = 1200;
  Slapd slapd(dir.path(), opts);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(slapd.Start(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Runs ldapsearch as the bind user over the base DN for user objects. The attribute list "1.1"
  // asks for no attributes, so only DNs come back.
  auto search = [&](const std::string& uri, std::vector<std::string> extra) {
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL", "-H", uri, "-D", Slapd::BindDN(),
                                  "-w", Slapd::BindPassword(), "-b", Slapd::BaseDN()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("(objectClass=user)");
    argv.push_back("1.1");
    return vl::testing::Run(argv, dir.path(), std::chrono::seconds(30), slapd.ClientEnv());
  };
  int users = 0;
  // Only users inside the base DN are expected from a search rooted there.
  for (const auto& u : slapd.Model().users) users += u.inBase ? 1 : 0;

  RunResult plain = search(slapd.LdapUri(), {});
  // ldapsearch exits with the LDAP result code, and 4 is sizeLimitExceeded, reached after the
  // server's 1000 entries.
  EXPECT_EQ(plain.exitCode, 4) << "size limit exceeded without paging";
  EXPECT_EQ(CountDns(plain.out), 1000);

  // pr=500/noprompt sends the paged-results control with pages of 500 and fetches every page
  // without asking.
  RunResult paged = search(slapd.LdapUri(), {"-E", "pr=500/noprompt"});
  EXPECT_EQ(paged.exitCode, 0) << paged.err;
  EXPECT_EQ(CountDns(paged.out), users);

  std::string ldaps = "ldaps://localhost:" + std::to_string(slapd.LdapsPort());
  RunResult tls = search(ldaps, {"-E", "pr=500/noprompt"});
  EXPECT_EQ(tls.exitCode, 0) << tls.err;
  EXPECT_EQ(CountDns(tls.out), users);

  std::string ldap = "ldap://localhost:" + std::to_string(slapd.LdapPort());
  // -ZZ makes StartTLS mandatory, so a failed StartTLS ends ldapsearch with an error instead of
  // going on in plain.
  RunResult startTls = search(ldap, {"-ZZ", "-E", "pr=500/noprompt"});
  EXPECT_EQ(startTls.exitCode, 0) << startTls.err;
}

}  // namespace
}  // namespace vl::testing
