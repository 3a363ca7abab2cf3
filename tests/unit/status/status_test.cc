/*
 * Tests status helpers: how VornHostForDisplay builds a host string, the member names and order of
 * HealthStats in JSON, and which run LatestRunJSON reports. They also check how the perf holders
 * are merged by CollectPerfData and exposed through PublishPerfData and PublishedValuesJSON. The
 * perf holders are process-wide, so the perf test clears them before and after use.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include "codec/json.h"
#include "store/store.h"
#include "base/test_mode.h"
#include "support/process.h"

namespace vl {
namespace {

// From the table: a non-empty sub goes in front of the host followed by a dot; the port is dropped
// only in the host and port pairings shown without one, and two empty parts still give ":".
TEST(StatusTest, VornHostForDisplay) {
  struct Case {
    const char* sub;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"acme", "cloud.internal", "8443", "acme.cloud.internal:8443"},
      {"", "app.vorn.example", "443", "app.vorn.example"},
      {"acme", "app.vorn.example", "443", "acme.app.vorn.example"},
      {"", "vorn.example", "80", "vorn.example"},
      {"", "vorn.example.org", "80", "vorn.example.org:80"},
      {"", "127.0.0.1", "8080", "127.0.0.1:8080"},
      {"", "", "", ":"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VornHostForDisplay(c.sub, c.host, c.port), c.want) << c.host;
  }
}

// Fields that are never set are still written, such as "auth":false.
TEST(StatusTest, HealthJsonMemberOrder) {
  HealthStats h;
  h.Vorn.Ping = true;
  h.Vorn.AuthStatus = 200;
  h.ActiveDirectory.Ping = true;
  EXPECT_EQ(json::Encode(h),
            R"({"vorn":{"ping":true,"authHttpStatus":200},"activeDirectory":{"ping":true,"auth":false}})");
}

// The record a status page opens on: none at all on a new installation,
// the newest stored run after a restart, the process's own run once it has
// one (whatever is stored).
TEST(StatusTest, LatestRunIsThisProcesssRunElseTheNewestStored) {
  testing::TempDir dir;
  auto db = DataStore::Open(dir.File("vl.data"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  StoreSlot store_;
  store_.Set(*db);
  // With no current run id and nothing stored, the result is the empty string.
  EXPECT_EQ(LatestRunJSON(SyncRun{}, store_), "");

  const int64_t nine = 1714554000;  // 2024-05-01T09:00:00Z
  // The runs are saved in the order nine, eleven, ten, so the expected "eleven", the one with the
  // latest time, was not the last one saved.
  for (const auto& [id, hour] : {std::pair{"nine", 0}, std::pair{"eleven", 2}, std::pair{"ten", 1}}) {
    SyncRun r;
    r.Id = id;
    r.Status = kRunComplete;
    r.TotalTime = SyncTime{Time(nine + hour * 3600, 0, 0), 12};
    ASSERT_TRUE(r.Save(store_).has_value());
  }
  EXPECT_EQ(LatestRunJSON(SyncRun{}, store_), LoadPreviousSync(store_, "eleven").JSON());

  // A current run with an id wins over every stored run.
  SyncRun current;
  current.Id = "current";
  current.Status = kRunRunning;
  EXPECT_EQ(LatestRunJSON(current, store_), current.JSON());
  // Empties the slot so the store is released before the temporary directory that holds its file.
  store_.Set(nullptr);
}

TEST(StatusTest, PerfDataAssembledAndPublished) {
  // The perf holders are process-wide, so they are cleared first to stop values from other tests
  // leaking in.
  adPerf().Clear();
  syncPerf().Clear();
  vornPerf().Clear();
  EXPECT_EQ(CollectPerfData().ADPerformance.AllUserQuery.RuntimeSeconds, 0);
  vornPerf().Update([](VornServicePerformance& p) {
    p.GetUsers.FunctionName = "vl::GetVornUsers";
    p.GetUsers.RuntimeSeconds = 1.5;
  });
  PerfData p = CollectPerfData();
  EXPECT_EQ(p.VornServicePerformance.GetUsers.RuntimeSeconds, 1.5);
  PublishPerfData();
  // The published JSON opens with the AD performance block under "ozkPerf" and holds the service
  // timings keyed as "GetVornUsers".
  const std::string published = PublishedValuesJSON();
  EXPECT_TRUE(published.starts_with(R"({"ozkPerf":{"adPerformance":{"allUserQuery":)")) << published;
  EXPECT_NE(published.find(R"("GetVornUsers":{"fileName":"","functionName":"vl::GetVornUsers")"), std::string::npos)
      << published;
  // Cleared again so later tests start from empty perf data.
  vornPerf().Clear();
}

}  // namespace
}  // namespace vl
