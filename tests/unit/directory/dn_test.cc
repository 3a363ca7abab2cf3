// DN comparison form: spellings that name one entry compare equal, and the
// fast path for plain DNs answers what libldap answers.
#include "directory/dn.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vl {
namespace {

TEST(DistinguishedNames, CompareNormalised) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"cn=Doe\\, Jane,ou=People,dc=example,dc=com", "CN=Doe\\2C Jane,OU=People,DC=example,DC=com", true},
      {"cn=Doe\\2c Jane,dc=x", "cn=Doe\\, Jane,dc=x", true},
      {"cn=a, dc=x", "cn=a,dc=x", true},
      {"cn=A,dc=x", "cn=a,dc=x", false},  // values as they are
      {"cn=a+sn=b,dc=x", "CN=a+SN=b,dc=x", true},
      {"cn=a,dc=x", "cn=a,dc=y", false},
      {"not a dn", "not a dn", true},  // does not parse: compared as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeDN(c.a) == normalizeDN(c.b), c.same) << c.a << " | " << c.b << " -> " << normalizeDN(c.a)
                                                           << " | " << normalizeDN(c.b);
  }
}

TEST(DistinguishedNames, PlainDNFastPathAgreesWithTheLibrary) {
  // Random DNs over a small alphabet rich in the characters that matter.
  const std::string alphabet = "aZ09 -_.,=+\\\"<>;#@'()*\xc3\xab";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string dn;
    int rdns = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rdns; ++r) {
      if (r > 0) dn += rng() % 8 == 0 ? ", " : ",";
      dn += rng() % 2 ? "cn" : "OU";
      dn += rng() % 10 == 0 ? " = " : "=";
      int len = static_cast<int>(rng() % 8);
      for (int k = 0; k < len; ++k) dn += alphabet[rng() % alphabet.size()];
    }
    ASSERT_EQ(normalizeDN(dn), normalizeDNWithLibrary(dn)) << "'" << dn << "'";
  }
}

}  // namespace
}  // namespace vl
