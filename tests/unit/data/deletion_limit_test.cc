/*
 * Tests DeletionLimit, a limit on how many deletions a run may make. The limit is off, a plain
 * count, or a percentage of the cached objects. Parse accepts only exact text, and Text gives that
 * text back. Allows compares a deletion count with the cached total, and the limit itself counts
 * as allowed. In the configuration JSON the limit is written only when it is set. A bad stored
 * value makes Load fail and leaves the file as it was.
 */
#include "data/deletion_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "data/app_config.h"
#include "codec/json.h"
#include "store/store.h"
#include "support/process.h"

namespace vl {
namespace {

TEST(DeletionLimit, ParsesCountsPercentagesAndOffAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    bool on;
    const char* back;  // Text() after parsing
  };
  // The empty text and "off" both turn the limit off and give "". "0" and "0%" are real limits.
  // Anything with a sign, a space, a fraction, a value above 100%, or digits too large to hold is
  // refused.
  const Case cases[] = {
      {"", true, false, ""},        {"off", true, false, ""},   {"0", true, true, "0"},
      {"250", true, true, "250"},   {"0%", true, true, "0%"},   {"10%", true, true, "10%"},
      {"100%", true, true, "100%"}, {"101%", false, false, ""}, {"-1", false, false, ""},
      {"+5", false, false, ""},     {"ten", false, false, ""},  {"%", false, false, ""},
      {"5 %", false, false, ""},    {" 5", false, false, ""},   {"5.5", false, false, ""},
      {"99999999999999999999", false, false, ""},
  };
  for (const Case& c : cases) {
    auto got = DeletionLimit::Parse(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().Kind(), ErrorKind::kInvalidArgument) << c.text;
      // Each refusal quotes the rejected text in its message, so a user can see which setting was
      // wrong.
      EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
      continue;
    }
    EXPECT_EQ(got->On(), c.on) << c.text;
    EXPECT_EQ(got->Text(), c.back) << c.text;
  }
}

TEST(DeletionLimit, AllowsUpToTheLimitInclusive) {
  struct Case {
    const char* limit;
    int64_t deletions;
    int64_t cached;
    bool allowed;
  };
  // A percentage is compared against the share of the cached count. With 10% of 100, 10 deletions
  // pass and 11 do not. With 9 cached, a single deletion is about 11%, which is over the limit.
  // With nothing cached, zero deletions pass.
  const Case cases[] = {
      {"", 1000, 1000, true},    // off
      {"3", 2, 100, true},       // under
      {"3", 3, 100, true},       // at
      {"3", 4, 100, false},      // over
      {"0", 0, 10, true},        {"0", 1, 10, false},
      {"10%", 9, 100, true},     {"10%", 10, 100, true},  {"10%", 11, 100, false},
      {"10%", 1, 9, false},      // 11 % of 9
      {"10%", 0, 0, true},       // nothing cached, nothing deleted
      {"100%", 50, 50, true},
  };
  for (const Case& c : cases) {
    auto limit = DeletionLimit::Parse(c.limit);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->Allows(c.deletions, c.cached), c.allowed)
        << c.limit << " " << c.deletions << "/" << c.cached;
  }
}

// While off, the configuration file is written exactly as before the
// setting existed; set, it is one more member.
TEST(DeletionLimit, ConfigurationFileHoldsItOnlyWhenSet) {
  AppConfig cfg;
  cfg.LocalAdminName = "admin";
  cfg.BatchSize = 500;
  cfg.Theme = "default";
  const std::string off = json::EncodeIndent(cfg, "    ");
  EXPECT_EQ(off.find("deletionLimit"), std::string::npos);
  // When the limit is off the deletionLimit member is left out completely, so theme stays the last
  // member and the file matches its earlier layout.
  EXPECT_TRUE(off.ends_with("\"theme\": \"default\"\n}")) << off;

  AppConfig back;
  ASSERT_TRUE(json::Decode(off, back));
  EXPECT_FALSE(back.DeletionLimit.On());
  // Decoding a file without the member gives an off limit, and encoding it again gives the same
  // bytes back.
  EXPECT_EQ(json::EncodeIndent(back, "    "), off);

  cfg.DeletionLimit = *DeletionLimit::Parse("10%");
  const std::string on = json::EncodeIndent(cfg, "    ");
  // When the limit is set it follows theme as one more member, stored in its text form.
  EXPECT_TRUE(on.ends_with("\"theme\": \"default\",\n    \"deletionLimit\": \"10%\"\n}")) << on;
  ASSERT_TRUE(json::Decode(on, back));
  EXPECT_EQ(back.DeletionLimit.Text(), "10%");
}

TEST(DeletionLimit, UnreadableValueInTheConfigurationFileIsAClearError) {
  StoreSlot store;
  ConfigFile config_(store);
  testing::TempDir dir;
  const std::string path = dir.File("vornLink.config");
  // A percentage above 100, an unknown word, a bare number and a boolean are all refused. The
  // limit must be a JSON string in the accepted form, so a bare 12 fails while "25" below loads.
  for (const char* bad : {R"("ten")", R"("150%")", "12", "true"}) {
    const std::string text = std::string(R"({"theme": "default", "deletionLimit": )") + bad + "}";
    testing::WriteFileOrDie(path, text);
    // Init is called again before each Load so that each case reads the file just written.
    ASSERT_TRUE(config_.Init(path));
    Status st = config_.Load();
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Text().find("deletionLimit"), std::string::npos) << st.error().Text();
    EXPECT_EQ(testing::ReadFileOr(path), text) << "the file is left as it was";
  }
  testing::WriteFileOrDie(path, R"({"theme": "default", "deletionLimit": "25"})");
  ASSERT_TRUE(config_.Init(path));
  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(config_.Get().DeletionLimit.Text(), "25");
}

}  // namespace
}  // namespace vl
