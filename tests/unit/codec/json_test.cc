/*
 * Tests the JSON codec on records that list their fields through a static Fields(self, visitor),
 * each entry giving a name, a JSON key (nullptr for none) and the member. Encode and EncodeIndent
 * write every keyed field in that order. Decode fills a record, matching keys without regard to
 * letter case; it reports the first type error with its path while still reading the rest, and
 * leaves the record untouched on a syntax error. Decode's direct reader and DecodeDocument must
 * fill records and report errors alike. RawMember, SetMember, Parse and SameJson work on the text
 * or a parsed Value and are checked against the encoders.
 */
#include "codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace vl {
namespace {

struct TName {
  // Names the record in error paths. A bad givenName inside a User reads "Name.name.givenName":
  // the type that holds the field, then the key path from the top.
  static constexpr const char* kTypeName = "Name";
  std::string FamilyName;
  std::string GivenName;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("FamilyName", "familyName", self.FamilyName);
    v("GivenName", "givenName", self.GivenName);
  }
};

struct TContact {
  std::string Value;
  bool Primary = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Value", "value", self.Value);
    v("Primary", "primary", self.Primary);
  }
};

struct TUser {
  static constexpr const char* kTypeName = "User";
  int Id = 0;
  std::string ExternalId;
  std::string DistinguishedName;
  bool Active = false;
  TName Name;
  // Written as null when absent and as [] when present but empty; decoding null resets it.
  NullableList<TContact> Emails;
  std::vector<std::string> Tags;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    v("ExternalId", "externalId", self.ExternalId);
    // A field with no JSON key is never written and never read.
    v("DistinguishedName", nullptr, self.DistinguishedName);
    v("Active", "active", self.Active);
    v("Name", "name", self.Name);
    v("Emails", "emails", self.Emails);
    v("Tags", "tags", self.Tags);
  }
};

// A field type of its own: always written as {}, ignored when read.
struct TBatches {
  int hidden = 7;
  // Written verbatim as the member's value. A decoded value is ignored, so hidden keeps 7.
  std::string JsonText() const { return "{}"; }
};

struct TNumbers {
  double Percent = 0;
  int64_t Big = 0;
  uint64_t Unsigned = 0;
  Time At;
  std::map<std::string, int> Counts;
  std::optional<TName> Maybe;
  TBatches Batches;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Percent", "percent", self.Percent);
    v("Big", "big", self.Big);
    v("Unsigned", "unsigned", self.Unsigned);
    v("At", "at", self.At);
    v("Counts", "counts", self.Counts);
    v("Maybe", "maybe", self.Maybe);
    v("Batches", "batches", self.Batches);
  }
};

// Every keyed field is written, zero values included; an unset NullableList is null and an empty
// vector is [].
TEST(JsonEncodeTest, EveryKeyInFieldOrderNullVersusEmptyList) {
  TUser u;
  u.Id = 12;
  u.ExternalId = "a1";
  u.DistinguishedName = "CN=x";  // not part of the JSON form
  u.Name.GivenName = "Ann";
  EXPECT_EQ(json::Encode(u),
            R"({"id":12,"externalId":"a1","active":false,"name":{"familyName":"","givenName":"Ann"},)"
            R"("emails":null,"tags":[]})");
  u.Emails.emplace();
  EXPECT_NE(json::Encode(u).find(R"("emails":[])"), std::string::npos);
  u.Emails->push_back({"a@b.c", true});
  EXPECT_NE(json::Encode(u).find(R"("emails":[{"value":"a@b.c","primary":true}])"), std::string::npos);
}

TEST(JsonEncodeTest, StringEscapingLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash\nnew\rret\ttab", R"("back\\slash\nnew\rret\ttab")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.out) << c.in;
}

// Numbers use the shortest digits that read back to the same double, so 29/100*100 is not 29.
// Plain form covers 1e-6 up to just below 1e21; outside that an exponent is used, with a sign and
// no padding, and -0 keeps its sign.
TEST(JsonEncodeTest, NumbersInShortestExactForm) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.5, "0.5"},
      {29.0 / 100 * 100, "28.999999999999996"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.out) << c.out;
  // NaN is written as null, and the 64-bit integer extremes are written exactly.
  EXPECT_EQ(json::Encode(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::Encode(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(json::Encode(uint64_t{18446744073709551615u}), "18446744073709551615");
}

// Time keeps its own offset and trims trailing zeros of the fraction: 500000000 ns becomes ".5"
// and an offset of 7200 s becomes "+02:00". The zero Time is written in UTC with a Z. Map keys are
// sorted bytewise, so "B" comes before "a".
TEST(JsonEncodeTest, TimesMapsOptionalsAndCustomFields) {
  TNumbers n;
  n.At = Time(1714573353, 500000000, 7200);
  n.Counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  EXPECT_EQ(json::Encode(n),
            R"({"percent":0,"big":0,"unsigned":0,"at":"2024-05-01T16:22:33.5+02:00",)"
            R"("counts":{"B":3,"a":1,"b":2},"maybe":null,"batches":{}})");
  n.Maybe = TName{"F", "G"};
  EXPECT_NE(json::Encode(n).find(R"("maybe":{"familyName":"F","givenName":"G"})"), std::string::npos);
  EXPECT_NE(json::Encode(TNumbers{}).find(R"("at":"0001-01-01T00:00:00Z")"), std::string::npos);
}

// Indentation is four spaces per level by default, or the given string; empty containers stay on
// one line.
TEST(JsonEncodeTest, IndentLikeMarshalIndent) {
  TUser u;
  u.Id = 1;
  u.Emails = std::vector<TContact>{{"x", false}};
  EXPECT_EQ(json::EncodeIndent(u),
            "{\n"
            "    \"id\": 1,\n"
            "    \"externalId\": \"\",\n"
            "    \"active\": false,\n"
            "    \"name\": {\n"
            "        \"familyName\": \"\",\n"
            "        \"givenName\": \"\"\n"
            "    },\n"
            "    \"emails\": [\n"
            "        {\n"
            "            \"value\": \"x\",\n"
            "            \"primary\": false\n"
            "        }\n"
            "    ],\n"
            "    \"tags\": []\n"
            "}");
  EXPECT_EQ(json::EncodeIndent(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(json::EncodeIndent(std::vector<int>{1, 2}, "\t"), "[\n\t1,\n\t2\n]");
}

// -9007199254740993 lies beyond 2^53, so getting it back shows integers are not read through a
// double. The time keeps its nanoseconds and its -18000 s offset.
TEST(JsonDecodeTest, RoundTrip) {
  TUser u;
  u.Id = 42;
  u.ExternalId = "<&>\xe2\x80\xa8";
  u.Active = true;
  u.Name = {"Doe", "J\"ohn"};
  u.Emails = std::vector<TContact>{{"a@x", true}, {"b@x", false}};
  u.Tags = {"t1", ""};
  TUser back;
  // Comparing encodings checks every keyed field at once.
  ASSERT_TRUE(json::Decode(json::Encode(u), back));
  EXPECT_EQ(json::Encode(back), json::Encode(u));

  TNumbers n;
  n.Percent = 28.999999999999996;
  n.Big = -9007199254740993;
  n.Unsigned = 18446744073709551615u;
  n.At = Time(1714573353, 123456789, -18000);
  n.Counts = {{"x", 1}};
  TNumbers nback;
  ASSERT_TRUE(json::Decode(json::Encode(n), nback));
  EXPECT_EQ(nback.Percent, n.Percent);
  EXPECT_EQ(nback.Big, n.Big);
  EXPECT_EQ(nback.Unsigned, n.Unsigned);
  EXPECT_EQ(nback.At, n.At);
  EXPECT_EQ(nback.At.OffsetSec(), -18000);
  EXPECT_EQ(nback.Counts, n.Counts);
}

// Unknown members are skipped, nested ones too, and missing keys keep their earlier values. A list
// is replaced rather than extended, while a map is merged (see the TNumbers decode below).
TEST(JsonDecodeTest, KeysWithoutLetterCaseUnknownIgnoredMissingKept) {
  TUser u;
  u.ExternalId = "kept";
  u.Tags = {"old"};
  ASSERT_TRUE(json::Decode(R"({"ID":7,"ACTIVE":true,"Name":{"GIVENNAME":"x"},"extra":{"deep":[1,2]},"tags":["n"]})", u));
  EXPECT_EQ(u.Id, 7);
  EXPECT_TRUE(u.Active);
  EXPECT_EQ(u.Name.GivenName, "x");
  EXPECT_EQ(u.ExternalId, "kept");
  EXPECT_EQ(u.Tags, std::vector<std::string>{"n"});  // lists are replaced
  // A field without a JSON key is never filled from JSON.
  ASSERT_TRUE(json::Decode(R"({"DistinguishedName":"CN=y"})", u));
  EXPECT_EQ(u.DistinguishedName, "");
}

// null leaves plain fields as they were but resets a NullableList; [] makes it present and empty.
TEST(JsonDecodeTest, NullLeavesFieldsButClearsNullableList) {
  TUser u;
  u.Id = 3;
  u.ExternalId = "e";
  u.Emails = std::vector<TContact>{{"a", true}};
  ASSERT_TRUE(json::Decode(R"({"id":null,"externalId":null,"emails":null})", u));
  EXPECT_EQ(u.Id, 3);
  EXPECT_EQ(u.ExternalId, "e");
  EXPECT_FALSE(u.Emails.has_value());
  ASSERT_TRUE(json::Decode(R"({"emails":[]})", u));
  ASSERT_TRUE(u.Emails.has_value());
  EXPECT_TRUE(u.Emails->empty());
}

// Only the first error is reported and reading goes on, so fields after the bad id, including
// those in the nested record, are still filled.
TEST(JsonDecodeTest, TypeErrorKeepsWhatWasFilled) {
  TUser u;
  auto st = json::Decode(R"({"id":"12","externalId":"x","name":{"givenName":5,"familyName":"F"},"active":true})", u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kParse);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into field User.id of type int");
  EXPECT_EQ(u.ExternalId, "x");
  EXPECT_EQ(u.Name.FamilyName, "F");
  EXPECT_TRUE(u.Active);

  TUser v;
  st = json::Decode(R"({"name":{"givenName":5}})", v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into field Name.name.givenName of type string");

  st = json::Decode(R"([1])", v);
  ASSERT_FALSE(st);
  // A non-object top level is named by the record's type alone.
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal array into value of type User");
}

// An int field takes only an integer literal within its range. 1e2 is refused even though its
// value is whole, while a double field takes it as 100. The error quotes the literal, and
// 2147483648 is one past the int maximum.
TEST(JsonDecodeTest, IntegerFieldsRefuseFractionsAndOverflow) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"id":-5})", nullptr},
      {R"({"id":2147483647})", nullptr},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field User.id of type int"},
      {R"({"id":1e2})", "json: cannot unmarshal number 1e2 into field User.id of type int"},
      {R"({"id":2147483648})", "json: cannot unmarshal number 2147483648 into field User.id of type int"},
      {R"({"id":true})", "json: cannot unmarshal bool into field User.id of type int"},
  };
  for (const auto& c : cases) {
    TUser u;
    auto st = json::Decode(c.text, u);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  TNumbers n;
  EXPECT_TRUE(json::Decode(R"({"big":9223372036854775807,"unsigned":18446744073709551615,"percent":1e2})", n));
  EXPECT_EQ(n.Big, INT64_MAX);
  EXPECT_EQ(n.Percent, 100);
  // A negative value into an unsigned field and 1e400 into a double are both refused.
  EXPECT_FALSE(json::Decode(R"({"unsigned":-1})", n));
  EXPECT_FALSE(json::Decode(R"({"percent":1e400})", n));
}

// The map keeps the entries it had and adds the decoded ones; null resets the optional.
TEST(JsonDecodeTest, TimesMapsOptionalsAndCustomFields) {
  TNumbers n;
  n.Counts = {{"keep", 1}};
  ASSERT_TRUE(json::Decode(
      R"({"at":"2024-05-01T14:22:33.25Z","counts":{"x":2},"maybe":{"familyName":"F"},"batches":{"1":{}}})", n));
  EXPECT_EQ(n.At, Time(1714573353, 250000000, 0));
  EXPECT_EQ((n.Counts), (std::map<std::string, int>{{"keep", 1}, {"x", 2}}));
  ASSERT_TRUE(n.Maybe.has_value());
  EXPECT_EQ(n.Maybe->FamilyName, "F");
  EXPECT_EQ(n.Batches.hidden, 7);
  ASSERT_TRUE(json::Decode(R"({"maybe":null})", n));
  EXPECT_FALSE(n.Maybe.has_value());

  // The failing time is quoted in the error, and big, which comes after it, is still read.
  auto st = json::Decode(R"({"at":"yesterday","big":4})", n);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("yesterday"), std::string::npos);
  EXPECT_EQ(n.Big, 4);
}

// Unlike a type error, a syntax error writes nothing. The rows cover an empty text, a trailing
// comma, text after the value, a raw control byte and an invalid byte inside strings, an unclosed
// array and a missing colon.
TEST(JsonDecodeTest, SyntaxErrorsLeaveTheRecordUnchanged) {
  const char* bad[] = {"", "x", R"({"id":1,})", R"({"id":1} extra)", R"({"id":"\x01"})", "{\"id\":\"\xff\"}",
                       "[1,2", R"({"id" 1})"};
  for (const char* text : bad) {
    TUser u;
    u.Id = 9;
    auto st = json::Decode(text, u);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kParse);
    EXPECT_EQ(st.error().Text().rfind("invalid JSON", 0), 0u) << st.error().Text();
    EXPECT_EQ(u.Id, 9);
  }
  // Deep nesting is refused without exhausting the stack.
  TUser u;
  // 200000 open brackets must fail with an error rather than by recursing that deep.
  auto st = json::Decode(std::string(200000, '['), u);
  ASSERT_FALSE(st);
}

TEST(JsonRawMemberTest, FindsTopLevelMembers) {
  const std::string body =
      R"({"totalResults":2,"Resources":[{"id":1,"n":"a<b"},{"id":2.50}],"resources":"other","x":null})";
  auto r = json::RawMember(body, "Resources");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"([{"id":1,"n":"a\u003cb"},{"id":2.50}])");
  EXPECT_EQ(json::RawMember(body, "resources").value(), R"("other")");  // exact case wins
  EXPECT_EQ(json::RawMember(body, "TOTALRESULTS").value(), "2");
  EXPECT_EQ(json::RawMember(body, "x").value(), "null");

  auto missing = json::RawMember(body, "id");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  // Invalid text and a non-object top level are parse errors, not not-found.
  EXPECT_EQ(json::RawMember("not json", "a").error().Kind(), ErrorKind::kParse);
  EXPECT_EQ(json::RawMember("[1]", "a").error().Kind(), ErrorKind::kParse);
}

// Replaces the value in place and keeps member order. A new key is appended, and an invalid value
// or a non-object document is refused.
TEST(JsonRawMemberTest, SetMemberReplacesInPlace) {
  auto r = json::SetMember(R"({"date":"2024-05-01T00:00:00Z","scheduleEnabled":true,"interval":3600000})",
                           "interval", json::Quote("0.01:00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"date":"2024-05-01T00:00:00Z","scheduleEnabled":true,"interval":"0.01:00"})");
  EXPECT_EQ(json::SetMember(R"({"a":1})", "b", "[]").value(), R"({"a":1,"b":[]})");
  EXPECT_FALSE(json::SetMember(R"({"a":1})", "a", "{bad"));
  EXPECT_FALSE(json::SetMember(R"(7)", "a", "1"));
}

// Parse keeps duplicate keys, their order and each number's literal, so Encode gives the same text
// back.
TEST(JsonParseTest, GenericValuesKeepOrderAndLiterals) {
  auto v = json::Parse(R"({"b":1.10,"a":[true,null,"s"],"b":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].second.text, "1.10");
  EXPECT_EQ(json::Encode(*v), R"({"b":1.10,"a":[true,null,"s"],"b":2})");
  TUser u;
  // All case variants of one key match, and the last one read wins.
  ASSERT_TRUE(json::Decode(R"({"id":1,"ID":2,"id":3})", u));
  EXPECT_EQ(u.Id, 3);  // the last matching member counts
}

// The direct reader against the document reader it stands in for: on every
// text both fill a record alike and report the same error, and the direct
// reader takes every text it should (it gives up on the rest, which the
// document reader then decides).
TEST(JsonDirectDecodeTest, AgreesWithTheDocumentReader) {
  struct Case {
    std::string text;
    bool direct;  // the direct reader takes the text
  };
  // 300 levels go past the direct reader's depth. The row expects the direct reader to decline
  // while both paths still agree.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      // Accepted, with the reading rules.
      {R"({"id":1,"externalId":"a","active":true,"tags":["x","y"]})", true},
      {" \t\r\n{ \"id\" : 1 , \"tags\" : [ \"a\" , \"b\" ] , \"name\" : { } } \n", true},
      {R"({"externalId":"q\"b\\s\/l\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000z"})", true},
      {"{\"externalId\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}", true},
      {R"({"ID":1,"id":2,"Id":3,"EXTERNALID":"x","Name":{"GIVENNAME":"g"}})", true},
      {R"({"meta":{"a":[1,{"b":null,"c":[true,false,-1.5e-3]}],"c":"\u003c"},"id":4,"schemas":[]})", true},
      {R"({"id":null,"externalId":null,"emails":null,"name":null,"tags":null})", true},
      {R"({"emails":[],"tags":[]})", true},
      {R"({"emails":[{"value":"a","primary":true},null,{"VALUE":"b"}]})", true},
      {R"({"DistinguishedName":"not read"})", true},
      {R"({"id":-0,"externalId":"n"})", true},
      {R"({"id":-2147483648})", true},
      {R"({"\u0069d":5,"tag\u0073":["e"]})", true},
      {"null", true},
      {R"({"meta":)" + deep + "}", false},  // deeper than the direct reader goes
      // Type errors: the first one is reported, the rest still read.
      {R"({"id":"12","active":1,"name":{"givenName":5,"familyName":"F"},"externalId":"after"})", true},
      {R"({"emails":{"value":"x"},"tags":[1,"ok"]})", true},
      {R"({"id":1.0})", true},
      {R"({"id":1e2})", true},
      {R"({"id":99999999999999999999})", true},
      {R"({"name":[{"a":1}],"active":"yes"})", true},
      {"[1]", true},
      {R"("text")", true},
      {"5", true},
      // Not JSON (or not taken directly): the document reader's verdict.
      {"", false},
      {" ", false},
      {"{", false},
      {"\xef\xbb\xbf{\"id\":1}", false},
      {R"({"id":1,})", false},
      {R"({"id":01})", false},
      {R"({"id":1.})", false},
      {R"({"id":.5})", false},
      {R"({"id":+1})", false},
      {R"({"id":1e})", false},
      {R"({"id":-})", false},
      {R"({"active":tru})", false},
      {R"({"active":true)", false},
      {R"({"externalId":"open)", false},
      {"{\"externalId\":\"\x01\"}", false},
      {"{\"externalId\":\"\xff\"}", false},
      {"{\"externalId\":\"\xc0\xaf\"}", false},
      {"{\"externalId\":\"\xed\xa0\x80\"}", false},
      {R"({"externalId":"\ud800"})", false},
      {R"({"externalId":"\udc00"})", false},
      {R"({"externalId":"\ud800\u0041"})", false},
      {R"({"externalId":"\x"})", false},
      {R"({"externalId":"\u12"})", false},
      {R"({"tags":[1,2,]})", false},
      {R"({"id" 1})", false},
      {R"({"id":1} {})", false},
      {R"({'id':1})", false},
      {R"({"id":1}x)", false},
      {R"({"meta":1e400})", false},
  };
  for (const Case& c : cases) {
    TUser prefilled;
    prefilled.Id = 9;
    prefilled.ExternalId = "kept";
    prefilled.Tags = {"old"};
    prefilled.Emails = std::vector<TContact>{{"e", true}};
    // Every reader starts from the same prefilled record, so kept values, replaced lists and
    // partial fills all show in the comparison.
    TUser direct = prefilled, viaDocument = prefilled, probe = prefilled;
    const Status a = json::Decode(c.text, direct);
    const Status b = json::detail::DecodeDocument(c.text, viaDocument);
    // Errors compare as text, with "" standing for success.
    EXPECT_EQ(a ? "" : a.error().Text(), b ? "" : b.error().Text()) << c.text;
    EXPECT_EQ(json::Encode(direct), json::Encode(viaDocument)) << c.text;
    // Document reports whether the direct reader took the text itself.
    json::detail::DirectReader r(c.text);
    EXPECT_EQ(r.Document(probe), c.direct) << c.text;

    // The "id" member as RawMember finds it.
    json::MemberNote note;
    TUser noted;
    (void)json::DecodeNoting(c.text, noted, "id", note);
    auto raw = json::RawMember(c.text, "id");
    // Found maps to kPresent and not found to kAbsent; any other error, from invalid text or a
    // non-object top level, maps to kNoObject.
    const json::MemberNote want = raw                           ? json::MemberNote::kPresent
                                  : raw.error().IsNotFound()    ? json::MemberNote::kAbsent
                                                                : json::MemberNote::kNoObject;
    EXPECT_EQ(note, want) << c.text;
  }

  // Every field kind of the codec, users with their groups among them.
  const char* records[] = {
      R"({"percent":-0,"big":-0,"unsigned":-0,"at":"2024-05-01T14:22:33.25+02:00","counts":{"x":2,"y":null},)"
      R"("maybe":{"familyName":"F"},"batches":{"1":{}}})",
      R"({"percent":1e-400,"big":123456789012345678901234567890,"at":"yesterday","counts":{"x":"2"}})",
      R"({"percent":28.999999999999996,"unsigned":18446744073709551615,"maybe":null,"counts":[]})",
  };
  for (const char* text : records) {
    TNumbers direct, viaDocument;
    direct.Counts = viaDocument.Counts = {{"keep", 1}};
    const Status a = json::Decode(text, direct);
    const Status b = json::detail::DecodeDocument(text, viaDocument);
    EXPECT_EQ(a ? "" : a.error().Text(), b ? "" : b.error().Text()) << text;
    EXPECT_EQ(json::Encode(direct), json::Encode(viaDocument)) << text;
    // -0 equals 0 under ==, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(direct.Percent), std::signbit(viaDocument.Percent)) << text;
  }
}

// RawMember answers the member's compact form straight from the text, as
// the document's Compact writes it: white space dropped, strings written
// again, "-0" as 0, number literals otherwise kept.
TEST(JsonRawMemberTest, DirectScanAgreesWithTheDocument) {
  struct Case {
    const char* text;
    const char* key;
  };
  // Row 2 has an exact-case key after two case variants. Row 3 has no exact match, so the member
  // chosen by case-insensitive match must be the one Find picks. Row 6 is missing in both.
  const Case cases[] = {
      {R"({"Resources" : [ {"id" : 1 , "n" : "a\/b \u0041 \u003C <"} , -0 , 1.50 , [ ] , { } ] , "x":1})", "Resources"},
      {R"({"resources":1,"Resources":2,"RESOURCES":3})", "RESOURCES"},
      {R"({"RESOURCES":3,"resources":1})", "Resources"},
      {R"({"a":"\ud83d\ude00\u2028\u0007\t"})", "A"},
      {R"({"a":{"b":{"c":[null,true,false,"\""]}}})", "a"},
      {R"({"a":1})", "b"},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    const json::Value* member = doc->Find(c.key);
    auto raw = json::RawMember(c.text, c.key);
    // When Find has no member, RawMember must report not found rather than some other error.
    if (member == nullptr) {
      ASSERT_FALSE(raw) << c.text;
      EXPECT_TRUE(raw.error().IsNotFound());
      continue;
    }
    ASSERT_TRUE(raw) << c.text;
    EXPECT_EQ(*raw, json::detail::Compact(*member)) << c.text;
  }
}

// SameJson answers true only for values that encode alike: a table of
// changes, each checked against the encodings themselves.
TEST(JsonSameJsonTest, TrueExactlyForEqualEncodings) {
  TUser base;
  base.Id = 1;
  base.ExternalId = "e";
  base.DistinguishedName = "cn=x";
  base.Name = {"F", "G"};
  base.Emails = std::vector<TContact>{{"a", true}};
  base.Tags = {"t"};
  struct Case {
    const char* what;
    void (*change)(TUser&);
    bool same;
  };
  const Case cases[] = {
      {"a copy", [](TUser&) {}, true},
      {"other DN (not in JSON)", [](TUser& u) { u.DistinguishedName = "cn=y"; }, true},
      {"other id", [](TUser& u) { u.Id = 2; }, false},
      {"other nested text", [](TUser& u) { u.Name.GivenName = "H"; }, false},
      {"null list instead of one entry", [](TUser& u) { u.Emails.reset(); }, false},
      {"empty list instead of one entry", [](TUser& u) { u.Emails->clear(); }, false},
      {"other flag in a list", [](TUser& u) { u.Emails->at(0).Primary = false; }, false},
      {"one more list entry", [](TUser& u) { u.Tags.push_back("u"); }, false},
  };
  for (const Case& c : cases) {
    TUser other = base;
    c.change(other);
    EXPECT_EQ(json::SameJson(base, other), c.same) << c.what;
    // Checks the table's own expectations against the encoded text.
    EXPECT_EQ(json::Encode(base) == json::Encode(other), c.same) << c.what;
  }
  TUser nulls = base, empties = base;
  nulls.Emails.reset();
  empties.Emails.emplace();
  EXPECT_FALSE(json::SameJson(nulls, empties)) << "null and [] are written differently";

  TNumbers n;
  n.At = Time(1714573353, 0, 0);
  TNumbers m = n;
  EXPECT_TRUE(json::SameJson(n, m));
  m.At = Time(1714573353, 0, 3600);  // the same instant, written with another offset
  EXPECT_FALSE(json::SameJson(n, m));
  m = n;
  m.Percent = -0.0;
  EXPECT_FALSE(json::SameJson(n, m)) << "0 and -0 are written differently";
  m = n;
  // Adding a map entry where there was none is a difference.
  m.Counts = {{"a", 1}};
  EXPECT_FALSE(json::SameJson(n, m));
}

}  // namespace
}  // namespace vl
