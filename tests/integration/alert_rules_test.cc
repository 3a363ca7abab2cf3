// The example Prometheus alerting rules shipped in packaging/: promtool
// accepts them, and their own rule tests (series in, alerts out) pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/process.h"

namespace vl::testing {
namespace {

TEST(AlertRules, PromtoolChecksAndTestsTheExampleRules) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string dir = std::string(VORNLINK_SOURCE_DIR) + "/packaging";
  for (const std::string& command : {std::string("check rules vornlink-alerts.yml"),
                                     std::string("test rules vornlink-alerts.test.yml")}) {
    RunResult r = vl::testing::Run({"/bin/sh", "-c", "/usr/bin/promtool " + command + " 2>&1"}, dir, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out;
  }
}

}  // namespace
}  // namespace vl::testing
