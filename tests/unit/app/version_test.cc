/*
 * Checks that GetBuildInfo carries the release string, a non-empty build id and a build time
 * shaped like YYYY-MM-DD_hh:mm:ss.
 */
#include <gtest/gtest.h>

#include "support/pattern.h"
#include "support/process.h"
#include "version/version.h"

namespace vl {
namespace {

TEST(BuildInfoTest, StampedByTheBuild) {
  BuildInfo info = GetBuildInfo();
  EXPECT_EQ(info.Release, "1.0.5");
  EXPECT_FALSE(info.Build.empty());
  EXPECT_TRUE(testing::FullMatch(info.Time, R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2})")) << info.Time;
}

}  // namespace
}  // namespace vl
