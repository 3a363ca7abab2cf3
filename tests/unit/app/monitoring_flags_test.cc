// The -metrics and -cloud-retry-limit flags: what they accept, that a bad
// value is refused with the flag's name and changes nothing, and that the
// binary stops on one.
#include <gtest/gtest.h>

#include "app/flags.h"
#include "cloud/retry.h"
#include "server/metrics_server.h"
#include "support/process.h"

namespace vl {
namespace {

class MonitoringFlagsTest : public ::testing::Test {
 protected:
  // Both settings are process-wide, so resetting them lets every test start with metrics off and a
  // limit of 0.
  void TearDown() override {
    SetMetricsEnabled(false);
    SetCloudRetryLimit(0);
  }
};

TEST_F(MonitoringFlagsTest, AppliesReadableValues) {
  struct Case {
    Flags flags;
    bool metrics;
    int retries;
  };
  // An absent flag and an empty value both give the off state; 10 is the largest limit accepted
  // here.
  const Case cases[] = {
      {{}, false, 0},
      {{{"metrics", "false"}, {"cloud-retry-limit", "0"}}, false, 0},
      {{{"metrics", "true"}, {"cloud-retry-limit", "3"}}, true, 3},
      {{{"metrics", "1"}, {"cloud-retry-limit", "10"}}, true, 10},
      {{{"metrics", ""}, {"cloud-retry-limit", ""}}, false, 0},
  };
  for (const Case& c : cases) {
    // The settings are first set to the opposite of the expected values (limit 1 when 0 is
    // expected, otherwise 0), so a call that changed nothing would fail.
    SetMetricsEnabled(!c.metrics);
    SetCloudRetryLimit(c.retries == 0 ? 1 : 0);
    ASSERT_TRUE(applyMonitoringFlags(c.flags));
    EXPECT_EQ(MetricsEnabled(), c.metrics);
    EXPECT_EQ(CloudRetryLimit(), c.retries);
  }
}

TEST_F(MonitoringFlagsTest, RefusesBadValuesAndAppliesNothing) {
  struct Case {
    Flags flags;
    const char* errHas;
  };
  // Both ends of the range are probed: -1 and 11 are refused, while 0 and 10 pass in the test
  // above.
  const Case cases[] = {
      {{{"metrics", "yes"}}, "-metrics"},
      {{{"cloud-retry-limit", "-1"}}, "-cloud-retry-limit"},
      {{{"cloud-retry-limit", "11"}}, "-cloud-retry-limit"},
      {{{"cloud-retry-limit", "many"}}, "-cloud-retry-limit"},
      {{{"metrics", "true"}, {"cloud-retry-limit", "2x"}}, "-cloud-retry-limit"},
  };
  // The last case pairs a valid -metrics with a bad limit, and metrics must still stay off: a
  // refusal applies neither flag.
  for (const Case& c : cases) {
    auto st = applyMonitoringFlags(c.flags);
    ASSERT_FALSE(st) << c.errHas;
    EXPECT_NE(st.error().Text().find(c.errHas), std::string::npos) << st.error().Text();
    EXPECT_FALSE(MetricsEnabled());
    EXPECT_EQ(CloudRetryLimit(), 0);
  }
}

TEST(MonitoringFlagsBinaryTest, ABadValueEndsStartUp) {
  testing::TempDir dir;
  // Port 9 is given but must never be served: the out-of-range limit has to end the process with
  // exit code 1 before it is ready.
  auto r = testing::RunVornlink({"-port", "9", "-cloud-retry-limit", "50"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("invalid value \"50\" for -cloud-retry-limit"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Ready and listening"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vl
