// The sync control routes through HTTP against a real slapd and the
// stand-in cloud: starting runs, the run list, the schedule, clearing the
// cache, the removal snapshot, report and run, and the two downloads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include "util/files.h"
#include "codec/json.h"
#include "data/removal_hold.h"
#include "store/store.h"
#include "integration/web_fixture.h"
#include "sync/run_logs.h"
#include "support/tcp_relay.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

class WebSyncTest : public WebFixture {
 protected:
  // TMPDIR is set before the server's threads start and left alone while
  // they run (the environment has no lock).
  void SetUp() override {
    // The process's shared test CA lives in a temporary folder of its own;
    // make it before TMPDIR points at the folder this test watches.
    (void)Slapd::CaFile();
    tmp_ = dir_.File("tmp");
    ::mkdir(tmp_.c_str(), 0700);
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    WebFixture::SetUp();
  }
  void TearDown() override {
    WebFixture::TearDown();
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Files left in the temporary directory.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(tmp_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
  static std::string Member(const std::string& json, const std::string& key) {
    return json::RawMember(json, key).value_or("<absent>");
  }
  // Points the cloud host of the application at a relay in front of the stand-in.
  void ThroughRelay(TcpRelay& relay) {
    ASSERT_EQ(relay.Start(), "");
    AppConfig cfg = config_.Get();
    cfg.VornPort = std::to_string(relay.Port());
    config_.Set(cfg);
  }

  std::string tmp_;
  std::optional<std::string> oldTmp_;
};

TEST_F(WebSyncTest, ASecondStartWhileRunningAnswersTheRunningRecord) {
  Select({"Group 001"});
  RunSync();
  const CacheStats cached = GetCacheStats(store_);
  ASSERT_GT(cached.UserCount, 0);
  StartSyncSchedule();
  // The second run has a group to create, which the relay holds.
  Select({"Group 001", "Group 002"});
  TcpRelay relay("127.0.0.1", standin_->port());
  ThroughRelay(relay);
  relay.Hold("POST /api/scim/");
  const HttpAnswer first = Post("/sync/users");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string id = Member(first.body, "id");
  ASSERT_NE(id, "<absent>");
  ASSERT_TRUE(relay.WaitHeld(1, 60s));

  const HttpAnswer second = Post("/sync/users");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(Member(second.body, "id"), id);

  // The removal while the run goes on is refused with an error the page
  // shows, and changes nothing: the cache, the hold and the schedule stay
  // as they were and no removal run starts. The same holds for a removal
  // whose run the engine refuses (a run that began after the handler looked).
  const HttpAnswer removal = Post("/sync/userdata", "confirmation=remove");
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(removal.Header("Content-Type"), "application/json");
  EXPECT_NE(Member(removal.body, "error").find("Not removed: a sync is running."), std::string::npos) << removal.body;
  EXPECT_EQ(RemoveVornData(), SyncStart::kBusy);
  WaitForVornDataRemoval();
  EXPECT_EQ(json::Encode(vl::Run().Snapshot().Id), id);
  EXPECT_EQ(GetCacheStats(store_).UserCount, cached.UserCount);
  EXPECT_EQ(GetCacheStats(store_).GroupCount, cached.GroupCount);
  EXPECT_FALSE(GetRemovalHold(store_).Held);
  EXPECT_TRUE(GetNextSync().ScheduleEnabled);
  std::vector<std::string> selected;
  for (const Option& o : LoadSyncConfig(config_).GroupOptions) {
    if (o.Selected) selected.push_back(o.Name);
  }
  EXPECT_EQ(selected, (std::vector<std::string>{"Group 001", "Group 002"}));

  relay.Release();
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
  const HttpAnswer list = Get("/sync/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.rfind("{\"syncMetaData\":[", 0), 0u) << list.body;
  EXPECT_NE(list.body.find("\"id\":" + id), std::string::npos);
}

TEST_F(WebSyncTest, NextSyncAndTheScheduleSwitch) {
  AppConfig cfg = config_.Get();
  cfg.SyncInterval = 90 * 60 * 1000;
  config_.Set(cfg);
  HttpAnswer a = Get("/sync/next");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, R"({"date":"0001-01-01T00:00:00Z","scheduleEnabled":false,"interval":"0.01:30"})");

  a = Post("/sync/schedule/toggle");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Member(a.body, "scheduleEnabled"), "true");
  EXPECT_EQ(Member(a.body, "interval"), "\"0.01:30\"");
  EXPECT_EQ(a.body.rfind("{\"date\":\"", 0), 0u);
  EXPECT_NE(Member(a.body, "date"), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(Member(Get("/sync/next").body, "scheduleEnabled"), "true");

  a = Post("/sync/schedule/toggle");
  EXPECT_EQ(Member(a.body, "scheduleEnabled"), "false");

  // Two at once: each flips once, so the state is back where it started.
  std::thread other([&] { Post("/sync/schedule/toggle"); });
  Post("/sync/schedule/toggle");
  other.join();
  EXPECT_EQ(Member(Get("/sync/next").body, "scheduleEnabled"), "false");
}

TEST_F(WebSyncTest, ClearCacheAnswersTheCountsOrTheError) {
  Select({"Group 001"});
  RunSync();
  ASSERT_GT(GetCacheStats(store_).UserCount, 0);
  HttpAnswer a = Post("/sync/clearcache");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"groupCount":0,"userCount":0})");

  // A data file that refuses every write: 500 with the error as JSON.
  RunSync();
  const std::string path = db_->Path();
  store_.Set(nullptr);
  db_.reset();
  StoreOptions broken;
  broken.pwriteFn = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto faulty = DataStore::Open(path, broken);
  ASSERT_TRUE(faulty);
  db_ = *faulty;
  store_.Set(db_);
  a = Post("/sync/clearcache");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.Header("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_EQ(a.body.rfind("{\"error\": \"Could not delete group cache data: {", 0), 0u) << a.body;
  // The error quotes a cached record; the answer is still one JSON object.
  auto parsed = json::Parse(a.body);
  EXPECT_TRUE(parsed) << a.body;
  EXPECT_GT(GetCacheStats(store_).GroupCount, 0);
}

TEST_F(WebSyncTest, RemovalSnapshotReportAndRun) {
  Select({"Group 001", "Group 002"});
  RunSync();
  standin_->Seed(0, 2, 1);  // cloud users the directory does not know
  const auto members = MembersOf({"Group 001", "Group 002"});

  const HttpAnswer data = Get("/sync/userdata");
  ASSERT_EQ(data.status, 200);
  EXPECT_EQ(data.Header("Content-Type"), "application/json");
  // Every group under the base DN counts, selected or not, and every user.
  const size_t adUsers = GetAllDirectoryUsersAsMap(LoadSyncConfig(config_)).value().size();
  ASSERT_GT(adUsers, members.size());
  EXPECT_EQ(data.body.rfind("{\"adGroupCount\":" + std::to_string(LoadSyncConfig(config_).GroupOptions.size()) +
                                ",\"adUserCount\":" + std::to_string(adUsers) + ",\"vornGroupCount\":",
                            0),
            0u)
      << data.body.substr(0, 200);
  EXPECT_EQ(Member(data.body, "vornGroupCount"), "2");
  EXPECT_EQ(Member(data.body, "vornUserCount"), std::to_string(members.size()));
  EXPECT_EQ(Member(data.body, "adHost"), "\"" + slapd_->Host() + ":" + std::to_string(slapd_->LdapPort()) + "\"");
  EXPECT_EQ(Member(data.body, "adBaseDN"), "\"" + Slapd::BaseDN() + "\"");
  const std::string vornGroups = Member(data.body, "vornGroups");
  EXPECT_NE(vornGroups.find("\"" + GroupGuid("Group 001") + "\":{"), std::string::npos);
  EXPECT_NE(vornGroups.find("\"" + GroupGuid("Group 002") + "\":{"), std::string::npos);
  EXPECT_EQ(vornGroups.find("\"" + GroupGuid("Group 003") + "\":{"), std::string::npos);

  // The report: a CSV download, gone from the temporary directory after.
  const HttpAnswer report = Get("/sync/userdata/report");
  ASSERT_EQ(report.status, 200) << report.head;
  const std::string disposition = report.Header("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"VornDataReport_", 0), 0u) << disposition;
  EXPECT_EQ(disposition.substr(disposition.size() - 5), ".csv\"") << disposition;
  EXPECT_EQ(report.body.rfind("type,adID,vornID,name,uniqueName,deleteAfter\r\n", 0), 0u) << report.body;
  size_t groups = 0, users = 0;
  for (size_t at = 0; (at = report.body.find("\r\n", at)) != std::string::npos; at += 2) {
    const std::string rest = report.body.substr(at + 2, 6);
    if (rest.starts_with("group,")) {
      EXPECT_EQ(users, 0u) << "groups come first";
      ++groups;
    }
    if (rest.starts_with("user,")) ++users;
  }
  EXPECT_EQ(groups, 2u);
  EXPECT_EQ(users, members.size());
  EXPECT_NE(report.body.find("group," + GroupGuid("Group 001") + ","), std::string::npos);
  // The distinguished name holds commas, so it is quoted.
  EXPECT_NE(report.body.find(",\"cn=Group 001,ou=groups," + Slapd::BaseDN() + "\",\r\n"), std::string::npos);
  EXPECT_TRUE(TempFiles().empty());

  // A range and a conditional request are honoured.
  const HttpAnswer part = Get("/sync/userdata/report", {"Range: bytes=0-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "type");
  const HttpAnswer fresh = Get("/sync/userdata/report", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_TRUE(TempFiles().empty());

  // The removal: the program's objects leave the cloud, others stay, and
  // the stored selection is kept.
  const HttpAnswer removal =
      Post("/sync/userdata", "confirmation=" + FormEscape("remove 2 groups and " + std::to_string(members.size()) +
                                                          " users"));
  EXPECT_EQ(removal.body, R"({"status":200,"redirect":"/status"})");
  WaitForVornDataRemoval();
  WaitForSyncRun();
  const auto cloudUsers = CloudUsers();
  for (const auto& id : members) EXPECT_FALSE(cloudUsers.contains(id)) << id;
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 001")));
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 002")));
  EXPECT_EQ(standin_->State(false).Users.size(), 3u);  // the two seeded and the one without an external id
  std::vector<std::string> selected;
  for (const Option& o : LoadSyncConfig(config_).GroupOptions) {
    if (o.Selected) selected.push_back(o.Name);
  }
  EXPECT_EQ(selected, (std::vector<std::string>{"Group 001", "Group 002"}));
}

TEST_F(WebSyncTest, RunLogDownloadAndTheNoFileAnswer) {
  Select({"Group 001"});
  const SyncRun run = RunSync();
  const HttpAnswer log = Get("/sync/prev/log/" + run.Id);
  ASSERT_EQ(log.status, 200) << log.head;
  EXPECT_EQ(log.Header("Content-Disposition"),
            "attachment; filename=\"" + syncLogFileName(run.TotalTime.StartTime, run.Id) + "\"");
  EXPECT_EQ(log.body.rfind("Sync Log: {id:" + run.Id + "}\n", 0), 0u) << log.body.substr(0, 200);
  EXPECT_NE(log.body.find("Sync Complete"), std::string::npos);
  EXPECT_EQ(log.body.find("{id:"), log.body.find("Sync Log: {id:") + 10);  // tags removed from the lines
  EXPECT_FALSE(log.Header("Last-Modified").empty());
  EXPECT_TRUE(TempFiles().empty());

  // A client that goes away after the header: the file is gone all the same.
  {
    RawConn c(app_->Port());
    c.Send("GET /sync/prev/log/" + run.Id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + session_ + "\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n", 30s));
  }
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Get("/sync/next").status, 200);

  // No such run: the flash message and back to the page of the link.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"no referer", {}, "/logs"},
      {"our page", {"Referer: http://127.0.0.1/status?x=1"}, "/status"},
      {"path only", {"Referer: /logs"}, "/logs"},
      {"another site", {"Referer: http://evil.example/status"}, "/logs"},
      {"scheme-relative", {"Referer: //evil.example/x"}, "/logs"},
      {"back-slashes", {"Referer: /\\evil.example"}, "/logs"},
      {"the download itself", {"Referer: http://127.0.0.1/sync/prev/log/no-such-run"}, "/logs"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = Get("/sync/prev/log/no-such-run", c.headers);
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Header("Location"), c.location) << c.name;
    EXPECT_EQ(a.Cookies()["dataLoadFail"], "Could not load data: Previous Sync Log") << c.name;
    // Sent back to the page, which lies outside the download's folder.
    bool rootPath = false;
    for (const std::string& line : a.SetCookies()) {
      rootPath |= line.starts_with("dataLoadFail=") && (line.find("; Path=/;") != std::string::npos ||
                                                         line.ends_with("; Path=/"));
    }
    EXPECT_TRUE(rootPath) << a.head;
  }
  for (const std::string& id : std::vector<std::string>{"%00", std::string(4000, 'a'), "%2E%2E"}) {
    EXPECT_EQ(Get("/sync/prev/log/" + id).status, 303) << id.substr(0, 20);
  }
  // Separators split the path: no route, no file.
  EXPECT_EQ(Get("/sync/prev/log/..%2F..%2Fetc%2Fpasswd").status, 404);
  EXPECT_TRUE(TempFiles().empty());

  // No report can be made when the temporary directory is missing.
  ASSERT_EQ(::rmdir(tmp_.c_str()), 0);
  const HttpAnswer a = Get("/sync/userdata/report");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Header("Location"), "/removevorndata");
  EXPECT_EQ(a.Cookies()["dataLoadFail"], "Could not load data: Vorn Data Removal Report");
}

TEST_F(WebSyncTest, MovingTheDataFileDuringARunLosesNothing) {
  Select({"Group 001", "Group 002", "Group 003"});
  SetBatchSize(1);
  TcpRelay relay("127.0.0.1", standin_->port());
  ThroughRelay(relay);
  // Let a few users through, then hold the rest of the run's creations.
  relay.Hold("POST /api/scim/Users", 3);
  ASSERT_EQ(Post("/sync/users").status, 200);
  ASSERT_TRUE(relay.WaitHeld(1, 60s));

  const std::string newData = dir_.File("moved/vornlink.db");
  const HttpAnswer a = Post("/setup/app", Form({{"localAdminName", "admin"},
                                                {"batchSize", "1"},
                                                {"syncInterval", "0.01:00"},
                                                {"appConfigFilePath", config_.Get().AppConfigFilePath},
                                                {"dataFilePath", newData},
                                                {"logDirPath", dir_.File("logs")}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Header("Location"), "/setup/app");
  EXPECT_TRUE(a.HasCookie("appConfigSaveSuccess")) << a.head;
  relay.Release();
  WaitForSyncRun();
  const SyncRun run = vl::Run().Snapshot();
  EXPECT_EQ(run.Status, kRunComplete);
  const CacheStats live = GetCacheStats(store_);
  EXPECT_FALSE(FileExists(dir_.File("vornlink.db")));

  // Everything the run wrote, before and after the switch, is in the new file.
  store_.Set(nullptr);
  db_.reset();
  auto reopened = DataStore::Open(newData);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  db_ = *reopened;
  store_.Set(db_);
  const CacheStats stored = GetCacheStats(store_);
  EXPECT_EQ(stored.UserCount, live.UserCount);
  EXPECT_EQ(stored.GroupCount, 3);
  EXPECT_EQ(stored.UserCount, static_cast<int64_t>(MembersOf({"Group 001", "Group 002", "Group 003"}).size()));
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, kRunComplete);
  EXPECT_EQ(config_.Get().DataFilePath, newData);
}

}  // namespace
}  // namespace vl::testing
