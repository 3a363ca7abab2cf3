// The Prometheus scrape route served by the web application: absent unless
// turned on; when on, a real sync run shows in its counters (objects
// created, then skipped, runs, cloud requests, directory reads), and the
// scrape passes promtool's checks when promtool is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "integration/web_fixture.h"
#include "server/metrics_server.h"

namespace vl::testing {
namespace {

// The value of the sample line that starts with `series` (name and labels
// exactly as rendered); 0 when there is none.
double Sample(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

class WebMetricsTest : public WebFixture {
 protected:
  void SetUp() override {
    SetMetricsEnabled(true);
    WebFixture::SetUp();
  }
  void TearDown() override {
    WebFixture::TearDown();
    SetMetricsEnabled(false);
  }

  std::string Scrape() {
    HttpAnswer a = Send("GET", "/metrics", "", "");  // no session: the route is not gated
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return a.body;
  }
};

TEST_F(WebMetricsTest, ASyncRunShowsInTheCounters) {
  Select({"Group 001", "Group 002"});
  const std::string before = Scrape();
  const SyncRun first = RunSync();
  ASSERT_EQ(first.Status, kRunComplete);
  const std::string after = Scrape();

  const auto delta = [&](const std::string& series) { return Sample(after, series) - Sample(before, series); };
  const double members = static_cast<double>(MembersOf({"Group 001", "Group 002"}).size());
  EXPECT_EQ(delta(R"(vornlink_sync_objects_total{kind="user",outcome="created"})"), members);
  EXPECT_EQ(delta(R"(vornlink_sync_objects_total{kind="group",outcome="created"})"), 2);
  EXPECT_EQ(delta(R"(vornlink_sync_objects_total{kind="user",outcome="failed"})"), 0);
  EXPECT_EQ(delta(R"(vornlink_sync_runs_total{status="Complete"})"), 1);
  // Each user is posted and given its memberships; the groups are posted.
  EXPECT_GE(delta(R"(vornlink_cloud_requests_total{method="POST",class="2xx"})"), members + 2);
  EXPECT_GE(delta(R"(vornlink_cloud_requests_total{method="PUT",class="2xx"})"), members);
  EXPECT_GE(delta("vornlink_cloud_request_duration_seconds_count"), 2 * members + 2);
  EXPECT_GT(delta("vornlink_directory_entries_read_total"), 0);
  EXPECT_GT(delta("vornlink_directory_read_duration_seconds_count"), 0);

  const double start = Sample(after, "vornlink_sync_last_run_start_timestamp_seconds");
  const double end = Sample(after, "vornlink_sync_last_run_end_timestamp_seconds");
  EXPECT_NEAR(start, static_cast<double>(first.TotalTime.StartTime.UnixSec()), 1.0);
  EXPECT_GE(end, start);
  EXPECT_EQ(Sample(after, "vornlink_sync_last_success_timestamp_seconds"), end);
  EXPECT_GE(Sample(after, "vornlink_sync_last_run_duration_seconds"), 0);
  EXPECT_GT(Sample(after, "vornlink_data_file_size_bytes"), 0);
  EXPECT_GE(Sample(after, "vornlink_admin_sessions"), 1);  // the fixture's signed-in session

  // An unchanged second run skips everything.
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const std::string second = Scrape();
  EXPECT_EQ(Sample(second, R"(vornlink_sync_objects_total{kind="user",outcome="skipped"})") -
                Sample(after, R"(vornlink_sync_objects_total{kind="user",outcome="skipped"})"),
            members);
  EXPECT_EQ(Sample(second, R"(vornlink_sync_objects_total{kind="user",outcome="created"})"),
            Sample(after, R"(vornlink_sync_objects_total{kind="user",outcome="created"})"));
}

TEST_F(WebMetricsTest, TheScrapePassesPromtool) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const std::string text = Scrape();
  for (const char* family : {"vornlink_sync_runs_total", "vornlink_sync_objects_total", "vornlink_cloud_requests_total",
                             "vornlink_cloud_request_duration_seconds", "vornlink_directory_read_duration_seconds",
                             "vornlink_data_file_rewrites_total", "vornlink_progress_streams"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string scrape = dir_.File("scrape.txt");
  const std::string out = dir_.File("promtool.txt");
  WriteFileOrDie(scrape, text);
  const int rc = std::system(("/usr/bin/promtool check metrics < " + scrape + " > " + out + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << ReadFileOr(out) << "\n" << text;
}

class WebMetricsOffTest : public WebFixture {};

TEST_F(WebMetricsOffTest, WithoutTheFlagThereIsNoMetricsRoute) {
  HttpAnswer a = Send("GET", "/metrics", "", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
}

}  // namespace
}  // namespace vl::testing
