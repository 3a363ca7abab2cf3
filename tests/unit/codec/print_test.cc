/*
 * Tests the value printer against structs that list their members through a static Fields
 * template, which passes a display name, a JSON name and the member to a visitor. FormatV prints
 * only the values, space-separated inside braces, and nests records and lists in the same way.
 * FormatPlusV puts each display name before its value. Another test checks scalars, maps with
 * sorted keys, times, an empty optional, and which floats are written in plain form and which in
 * exponent form.
 */
#include "codec/print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace vl {
namespace {

struct PContact {
  std::string Value;
  std::string Type;
  bool Primary = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Value", "value", self.Value);
    v("Type", "type", self.Type);
    v("Primary", "primary", self.Primary);
  }
};

struct PName {
  std::string FamilyName;
  std::string GivenName;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FamilyName", "familyName", self.FamilyName);
    v("GivenName", "givenName", self.GivenName);
  }
};

struct PUser {
  int Id = 0;
  std::string DistinguishedName;
  bool Active = false;
  PName Name;
  NullableList<PContact> Emails;
  std::vector<std::string> Tags;
  double Percent = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    // A null JSON name does not hide the member from printing, since the display name is still
    // printed.
    v("DistinguishedName", nullptr, self.DistinguishedName);
    v("Active", "active", self.Active);
    v("Name", "name", self.Name);
    v("Emails", "emails", self.Emails);
    v("Tags", "tags", self.Tags);
    v("Percent", "percent", self.Percent);
  }
};

// An empty nested name still prints its empty GivenName, which leaves the trailing space in {Doe
// }. An empty NullableList and an empty vector both print as [].
TEST(PrintTest, RecordsListsAndTruthValues) {
  PUser u;
  u.Id = 7;
  u.DistinguishedName = "CN=a b";
  u.Name = {"Doe", ""};
  EXPECT_EQ(FormatV(u), "{7 CN=a b false {Doe } [] [] 0}");
  EXPECT_EQ(FormatPlusV(u), "{Id:7 DistinguishedName:CN=a b Active:false Name:{FamilyName:Doe GivenName:} "
                            "Emails:[] Tags:[] Percent:0}");
  u.Active = true;
  u.Emails = std::vector<PContact>{{"a@x", "work", true}, {"b@x", "", false}};
  u.Tags = {"t1", "t2"};
  // The printer uses the shortest digits that read back the same double, so this value keeps all
  // its digits and is not rounded to 29.
  u.Percent = 28.999999999999996;
  EXPECT_EQ(FormatV(u), "{7 CN=a b true {Doe } [{a@x work true} {b@x  false}] [t1 t2] 28.999999999999996}");
  EXPECT_EQ(FormatPlusV(u.Emails),
            "[{Value:a@x Type:work Primary:true} {Value:b@x Type: Primary:false}]");
}

TEST(PrintTest, ScalarsMapsAndTimes) {
  EXPECT_EQ(FormatV(true), "true");
  EXPECT_EQ(FormatV(int64_t{-12}), "-12");
  // The map is built with b before a but prints as a:1 b:2, so key order comes from the map and
  // not from insertion.
  EXPECT_EQ(FormatV(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatV(Time(1714573353, 500000000, 0)), "2024-05-01 14:22:33.5 +0000 UTC");
  EXPECT_EQ(FormatV(std::optional<PName>{}), "<nil>");
  struct Case {
    double in;
    const char* out;
  };
  // These cases show the switch point. Up to six integer digits print plainly (123456), and 1e6
  // moves to exponent form. Small values stay plain down to 0.0001, and 0.00001 becomes 1e-05. The
  // exponent always has at least two digits.
  const Case floats[] = {{0, "0"},          {100, "100"},         {0.5, "0.5"},       {123456, "123456"},
                         {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
                         {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}, {NAN, "NaN"},
                         {-INFINITY, "-Inf"}};
  for (const auto& c : floats) EXPECT_EQ(FormatV(c.in), c.out);
}

}  // namespace
}  // namespace vl
