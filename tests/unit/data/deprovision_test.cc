/*
 * Tests DeprovisionMode, the setting for how removed objects are handled. Parse accepts "delete",
 * or "suspend:" followed by a whole number and one unit out of d, h or m. It gives back the text
 * it was given, the grace period, and Suspends, which is true only when there is a grace period.
 * Every refusal has the same message. EffectiveDeprovisionMode chooses between the stored setting
 * and a startup flag.
 */
#include "data/deprovision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "data/app_config.h"

namespace vl {
namespace {

TEST(DeprovisionModeTest, ParsesDeleteAndSuspendWithAGracePeriod) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;  // Text() of the parsed mode
    int64_t graceSeconds;
  };
  // An empty text means delete. The grace period runs from one minute to 3650 days. 87600h is
  // accepted because it is exactly 3650 days, and 3651d is refused. A zero grace period, a sign, a
  // space, a missing or unknown unit and capital letters are all refused.
  const Case cases[] = {
      {"", true, "delete", 0},
      {"delete", true, "delete", 0},
      {"suspend:30d", true, "suspend:30d", 30 * 86400},
      {"suspend:12h", true, "suspend:12h", 12 * 3600},
      {"suspend:1m", true, "suspend:1m", 60},
      {"suspend:3650d", true, "suspend:3650d", 3650LL * 86400},
      {"suspend:87600h", true, "suspend:87600h", 87600LL * 3600},
      {"suspend:3651d", false, "", 0},   // over ten years
      {"suspend:0d", false, "", 0},      // no grace at all: that is delete
      {"suspend:-1d", false, "", 0},
      {"suspend:+1d", false, "", 0},
      {"suspend:30", false, "", 0},      // no unit
      {"suspend:30w", false, "", 0},     // unknown unit
      {"suspend:d", false, "", 0},
      {"suspend:", false, "", 0},
      {"suspend", false, "", 0},
      {"Suspend:30d", false, "", 0},     // the keywords are lower case
      {"suspend: 30d", false, "", 0},
      {"DELETE", false, "", 0},
      {"suspend:99999999999999999999d", false, "", 0},
  };
  for (const Case& c : cases) {
    auto mode = DeprovisionMode::Parse(c.text);
    ASSERT_EQ(mode.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(mode.error().Kind(), ErrorKind::kInvalidArgument) << c.text;
      // The message is the same whatever went wrong, apart from the quoted input, so the test
      // compares the whole text.
      EXPECT_EQ(mode.error().Text(),
                std::string("invalid deprovisioning mode \"") + c.text +
                    "\": expected \"delete\" or \"suspend:\" with a grace period such as \"suspend:30d\" (days d, "
                    "hours h or minutes m; from 1 minute to 3650 days)")
          << c.text;
      continue;
    }
    EXPECT_EQ(mode->Text(), c.canonical) << c.text;
    EXPECT_EQ(mode->Grace(), std::chrono::seconds(c.graceSeconds)) << c.text;
    // Suspends is true exactly when the parsed grace period is more than zero, so delete never
    // carries a grace period.
    EXPECT_EQ(mode->Suspends(), c.graceSeconds > 0) << c.text;
  }
}

// The start-up flag wins over the stored setting, even when it says delete.
TEST(DeprovisionModeTest, TheStartupFlagWinsOverTheStoredMode) {
  AppConfig cfg;
  EXPECT_FALSE(EffectiveDeprovisionMode(cfg).Suspends());
  cfg.Deprovision = SettingText("suspend:30d");
  EXPECT_EQ(EffectiveDeprovisionMode(cfg).Text(), "suspend:30d");
  // The flag wins because its entry is present, even though its value is empty and so means
  // delete. The stored suspend:30d is then ignored.
  cfg.StartupFlags[kDeprovisionKey] = "";  // -deprovision delete, stored as the default
  EXPECT_FALSE(EffectiveDeprovisionMode(cfg).Suspends());
  cfg.StartupFlags[kDeprovisionKey] = "suspend:2h";
  EXPECT_EQ(EffectiveDeprovisionMode(cfg).Grace(), std::chrono::hours(2));
}

}  // namespace
}  // namespace vl
