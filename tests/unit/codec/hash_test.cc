/*
 * Checks createHash, which turns a record that lists its fields through Fields into a 28-character
 * URL-safe Base64 digest. The records here cover each field kind it takes, and HOther repeats
 * HName's fields under another type. Absent or empty lists and nested records whose fields are all
 * zero add nothing. Each other change tried alters the digest, including text moved between fields
 * or regrouped inside a list.
 */
#include "codec/hash.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

struct HName {
  std::string FamilyName;
  std::string GivenName;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FamilyName", "familyName", self.FamilyName);
    v("GivenName", "givenName", self.GivenName);
  }
};

struct HUser {
  int64_t Id = 0;
  std::string ExternalId;
  bool Active = false;
  HName Name;
  NullableList<std::string> Emails;
  std::vector<HName> Others;
  Time Seen;
  double Score = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    v("ExternalId", "externalId", self.ExternalId);
    v("Active", "active", self.Active);
    v("Name", "name", self.Name);
    v("Emails", "emails", self.Emails);
    v("Others", "others", self.Others);
    v("Seen", "seen", self.Seen);
    v("Score", "score", self.Score);
  }
};

// Same fields as HName under another type name.
struct HOther {
  std::string FamilyName;
  std::string GivenName;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FamilyName", "familyName", self.FamilyName);
    v("GivenName", "givenName", self.GivenName);
  }
};

TEST(HashTest, KnownDigestAndForm) {
  // SHA-1 of no bytes, URL-safe Base64 with padding.
  EXPECT_EQ(detail::Sha1UrlBase64(""), "2jmj7l5rSw0yVb_vlWAYkK_YBwk=");
  HUser u;
  u.ExternalId = "x";
  const std::string h = createHash(u);
  // 20 digest bytes give 27 Base64 characters plus one "=", 28 in all.
  EXPECT_EQ(h.size(), 28u);
  EXPECT_EQ(h.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(createHash(u), h);  // deterministic
}

TEST(HashTest, ZeroFieldsContributeNothing) {
  HUser absent;
  absent.ExternalId = "e";
  HUser empty = absent;
  empty.Emails.emplace();   // empty list vs absent list
  empty.Others.clear();
  EXPECT_EQ(createHash(absent), createHash(empty));
  HUser zeroNested = absent;
  zeroNested.Name = HName{};  // a nested record of zero fields
  EXPECT_EQ(createHash(absent), createHash(zeroNested));
}

TEST(HashTest, EveryChangeShows) {
  HUser base;
  base.ExternalId = "e";
  base.Name = {"ab", ""};
  base.Emails = std::vector<std::string>{"ab", "c"};
  base.Others = {HName{}};
  const std::string h = createHash(base);

  auto differs = [&](auto change) {
    HUser u = base;
    change(u);
    return createHash(u) != h;
  };
  EXPECT_TRUE(differs([](HUser& u) { u.Id = 1; }));
  EXPECT_TRUE(differs([](HUser& u) { u.Active = true; }));
  // Field names enter the digest, not only the values.
  EXPECT_TRUE(differs([](HUser& u) { u.Name = {"", "ab"}; }));  // same text, other field
  EXPECT_TRUE(differs([](HUser& u) { u.Name = {"a", "b"}; }));
  // "ab","c" against "a","bc" and "abc": element bounds count, not just the joined text.
  EXPECT_TRUE(differs([](HUser& u) { u.Emails = std::vector<std::string>{"a", "bc"}; }));
  EXPECT_TRUE(differs([](HUser& u) { u.Emails = std::vector<std::string>{"abc"}; }));
  // An empty list adds nothing, but a list of zero records still has a length that counts, so one
  // entry and two entries differ.
  EXPECT_TRUE(differs([](HUser& u) { u.Others.push_back(HName{}); }));  // zero elements still count
  EXPECT_TRUE(differs([](HUser& u) { u.Seen = Time(1, 0, 0); }));
  EXPECT_TRUE(differs([](HUser& u) { u.Score = 0.5; }));
  EXPECT_TRUE(differs([](HUser& u) { u.ExternalId = "E"; }));

  // The type counts too.
  EXPECT_NE(createHash(HName{"a", "b"}), createHash(HOther{"a", "b"}));
}

}  // namespace
}  // namespace vl
