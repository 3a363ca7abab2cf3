// The application settings form: checks, moves of the three locations, the
// clean-up after the save, and the refusals that keep files safe.
#include "server/app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "data/app_config.h"
#include "data/service_data.h"
#include "util/files.h"
#include "store/store.h"
#include "log/log.h"
#include "support/process.h"

namespace vl {
namespace {

using Note = SettingsNote;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class AppSettingsTest : public ::testing::Test {
 protected:
  // Builds a working configuration, open store and logger in a temp directory, saves the
  // configuration, and stores a marker that must survive moves.
  void SetUp() override {
    ::mkdir(dir_.File("logs").c_str(), 0750);
    cfg_.LocalAdminName = "admin";
    cfg_.LocalAdminPassword = "admin-password";
    cfg_.AppConfigFilePath = dir_.File("vl.config");
    cfg_.DataFilePath = dir_.File("vl.data");
    cfg_.LogFilePath = dir_.File("logs/vl.log");
    cfg_.BatchSize = 500;
    cfg_.SyncInterval = 3600000;
    cfg_.AesKey = "0123456789abcdef0123456789abcdef";
    cfg_.Theme = "default";
    ASSERT_TRUE(store_.Open(cfg_.DataFilePath));
    ASSERT_TRUE(InitLogger(cfg_.LogFilePath, 10, 30));
    ASSERT_TRUE(config_.Save(cfg_));
    ASSERT_TRUE(store_.Get()->WriteKeyVal("marker", "kept"));
    Log(kInfo, "set up", Echo::kFileOnly);  // the log file exists from the first line on
    // An old backup of the log, and files the clean-up must leave alone.
    Write(dir_.File("logs/vl-archive.log"), "old backup\n");
    Write(dir_.File("logs/notes.txt"), "mine");
    // other.log shares the extension but not the vl stem, so it is outside the log set and must
    // survive a clean-up.
    Write(dir_.File("logs/other.log"), "someone else's");
  }
  // Releases the store slot and the global logger so the next test starts with neither.
  void TearDown() override {
    store_.Set(nullptr);
    CloseLogger();
  }

  AppSettingsForm Form() const {
    // Fields in form order: admin name, batch size, sync interval as days.hh:mm, configuration
    // file, data file and log folder. "0.01:00" is one hour, the 3600000 ms already configured.
    // The form names a folder, while the configuration holds vl.log inside it.
    return {"admin", "500", "0.01:00", cfg_.AppConfigFilePath, cfg_.DataFilePath, dir_.File("logs")};
  }
  SettingsOutcome Apply(const AppSettingsForm& form) {
    // The callback counts restarts; the tests expect one call per successful save and none when a
    // save is refused or fails.
    return ApplyAppSettings(data_, form, [this] { ++restarts_; });
  }
  // The notices as text, for failure messages.
  static std::string Describe(const SettingsOutcome& o) {
    std::string out;
    for (const auto& n : o.Notices) {
      out += "[" + std::to_string(static_cast<int>(n.Note));
      // Arguments are cut to 200 characters so the 1 MiB inputs do not flood the failure text.
      for (const auto& a : n.Args) out += " " + a.substr(0, 200);
      out += "]";
    }
    return out;
  }
  static std::vector<Note> Notes(const SettingsOutcome& o) {
    std::vector<Note> out;
    for (const auto& n : o.Notices) out.push_back(n.Note);
    return out;
  }

  testing::TempDir dir_;
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;
  AppConfig cfg_;
  int restarts_ = 0;
};

// Every case sets the name to new-admin and then breaks one field. A refusal must report exactly
// the listed notices in field order, call no restart, keep the stored admin name and leave the
// configuration file unchanged byte for byte. Paths must be absolute, free of "..", non-empty and
// NUL-free, and must not collide.
TEST_F(AppSettingsTest, EachBadFieldIsReportedAndNothingChanges) {
  const std::string longText(1 << 20, '7');
  struct Case {
    const char* name;
    void (*edit)(AppSettingsForm&, const std::string&);
    std::vector<Note> want;
  };
  const Case cases[] = {
      {"empty name", [](AppSettingsForm& f, const std::string&) { f.LocalAdminName = ""; }, {Note::kInvalidAdminName}},
      {"name with a blank", [](AppSettingsForm& f, const std::string&) { f.LocalAdminName = "ad min"; },
       {Note::kInvalidAdminName}},
      {"name of 257", [](AppSettingsForm& f, const std::string&) { f.LocalAdminName = std::string(257, 'a'); },
       {Note::kInvalidAdminName}},
      {"name with markup", [](AppSettingsForm& f, const std::string&) { f.LocalAdminName = "<b>x</b>"; },
       {Note::kInvalidAdminName}},
      {"name with NUL", [](AppSettingsForm& f, const std::string&) { f.LocalAdminName = std::string("a\0b", 3); },
       {Note::kInvalidAdminName}},
      {"name of 1 MiB", [](AppSettingsForm& f, const std::string& l) { f.LocalAdminName = l; },
       {Note::kInvalidAdminName}},
      {"batch 0", [](AppSettingsForm& f, const std::string&) { f.BatchSize = "0"; }, {Note::kInvalidBatchSize}},
      {"batch 5001", [](AppSettingsForm& f, const std::string&) { f.BatchSize = "5001"; }, {Note::kInvalidBatchSize}},
      {"batch 12a", [](AppSettingsForm& f, const std::string&) { f.BatchSize = "12a"; }, {Note::kInvalidBatchSize}},
      {"batch empty", [](AppSettingsForm& f, const std::string&) { f.BatchSize = ""; }, {Note::kInvalidBatchSize}},
      {"batch 1 MiB of digits", [](AppSettingsForm& f, const std::string& l) { f.BatchSize = l; },
       {Note::kInvalidBatchSize}},
      {"interval 0.00:00", [](AppSettingsForm& f, const std::string&) { f.SyncInterval = "0.00:00"; },
       {Note::kInvalidInterval}},
      {"interval 30.00:01", [](AppSettingsForm& f, const std::string&) { f.SyncInterval = "30.00:01"; },
       {Note::kInvalidInterval}},
      {"interval text", [](AppSettingsForm& f, const std::string&) { f.SyncInterval = "<script>"; },
       {Note::kInvalidInterval}},
      {"interval empty", [](AppSettingsForm& f, const std::string&) { f.SyncInterval = ""; },
       {Note::kInvalidInterval}},
      {"interval 1 MiB", [](AppSettingsForm& f, const std::string& l) { f.SyncInterval = l; },
       {Note::kInvalidInterval}},
      {"relative config", [](AppSettingsForm& f, const std::string&) { f.AppConfigFilePath = "vl.config"; },
       {Note::kInvalidFilePath}},
      {"dotted data", [](AppSettingsForm& f, const std::string&) { f.DataFilePath = "../vl.data"; },
       {Note::kInvalidFilePath}},
      {"empty log dir", [](AppSettingsForm& f, const std::string&) { f.LogDirPath = ""; }, {Note::kInvalidFilePath}},
      {"NUL in data path",
       [](AppSettingsForm& f, const std::string&) { f.DataFilePath = f.DataFilePath + std::string("\0/x", 3); },
       {Note::kInvalidFilePath}},
      {"data file is the config file",
       [](AppSettingsForm& f, const std::string&) { f.DataFilePath = f.AppConfigFilePath; },
       {Note::kInvalidFilePath}},
      {"config file is the log file",
       [](AppSettingsForm& f, const std::string&) { f.AppConfigFilePath = f.LogDirPath + "/vl.log"; },
       {Note::kInvalidFilePath}},
      {"data file onto the previous configuration file",
       [](AppSettingsForm& f, const std::string&) {
         // The data file may not take the place of the current configuration file, even when the
         // configuration moves away in the same save.
         f.DataFilePath = f.AppConfigFilePath;
         f.AppConfigFilePath += ".moved";
       },
       {Note::kInvalidFilePath}},
      {"configuration file onto the previous data file",
       [](AppSettingsForm& f, const std::string&) {
         f.AppConfigFilePath = f.DataFilePath;
         f.DataFilePath += ".moved";
       },
       {Note::kInvalidFilePath}},
      {"log folder where the data file is named like the log",
       [](AppSettingsForm& f, const std::string&) {
         // The new log folder's log file would be logs/../new/vl.log, the same file as the new
         // data file.
         f.DataFilePath = f.LogDirPath + "/../new/vl.log";
         f.LogDirPath += "/../new";
       },
       {Note::kInvalidFilePath}},
      {"all at once",
       [](AppSettingsForm& f, const std::string&) { f = {"", "x", "y", "a", "b", "c"}; },
       {Note::kInvalidAdminName, Note::kInvalidBatchSize, Note::kInvalidInterval, Note::kInvalidFilePath,
        Note::kInvalidFilePath, Note::kInvalidFilePath}},
  };
  const std::string before = ReadFile(cfg_.AppConfigFilePath).value();
  for (const auto& c : cases) {
    AppSettingsForm f = Form();
    f.LocalAdminName = "new-admin";
    c.edit(f, longText);
    const SettingsOutcome o = Apply(f);
    EXPECT_FALSE(o.Saved) << c.name;
    EXPECT_EQ(Notes(o), c.want) << c.name;
    EXPECT_EQ(config_.Get().LocalAdminName, "admin") << c.name;
    EXPECT_EQ(ReadFile(cfg_.AppConfigFilePath).value(), before) << c.name;
  }
  EXPECT_EQ(restarts_, 0);
  // The three path notices name the path and the location, in form order.
  const SettingsOutcome o = Apply({"admin", "1", "0.00:01", "a", "b", "c"});
  ASSERT_EQ(o.Notices.size(), 3u);
  EXPECT_EQ(o.Notices[0].Args, (std::vector<std::string>{"a", "AppConfig"}));
  EXPECT_EQ(o.Notices[2].Args, (std::vector<std::string>{"c", "LogDir"}));
  // Only the interval is wrong here, and its single notice carries the reason as text.
  const SettingsOutcome interval = Apply({"admin", "1", "0.00:00", "/a", "/b", "/c"});
  ASSERT_EQ(interval.Notices.size(), 1u);
  EXPECT_EQ(interval.Notices[0].Args, (std::vector<std::string>{"interval cannot be less than 0.00:01"}));
}

TEST_F(AppSettingsTest, BoundaryValuesPassAndUnchangedLocationsMoveNothing) {
  // The lowest and highest accepted values: batch 1 and 5000, intervals of one minute and 30 days,
  // the latter 30 × 86400000 = 2592000000 ms.
  for (const auto& [batch, interval] : {std::pair{"1", "0.00:01"}, std::pair{"5000", "30.00:00"}}) {
    AppSettingsForm f = Form();
    f.LocalAdminName = "ops.admin@example.com";
    f.BatchSize = batch;
    f.SyncInterval = interval;
    // The same places spelled otherwise are no move.
    f.LogDirPath = dir_.path() + "//logs/./";
    f.DataFilePath = dir_.path() + "/./vl.data";
    // The respelled paths equal the current ones, so there is no move and no clean-up notice. The
    // password, log file and stored data are kept.
    const SettingsOutcome o = Apply(f);
    ASSERT_TRUE(o.Saved) << batch << Describe(o);
    EXPECT_EQ(Notes(o), std::vector<Note>{Note::kAppConfigSaveSuccess});
  }
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(config_.Get().BatchSize, 5000);
  EXPECT_EQ(config_.Get().SyncInterval, 2592000000LL);
  EXPECT_EQ(config_.Get().LocalAdminName, "ops.admin@example.com");
  EXPECT_EQ(config_.Get().LogFilePath, cfg_.LogFilePath);
  EXPECT_EQ(config_.Get().LocalAdminPassword, "admin-password");
  EXPECT_EQ(store_.Get()->GetVal("marker").value_or(""), "kept");
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/vl-archive.log")));
  EXPECT_TRUE(testing::PathExists(cfg_.DataFilePath));
}

// After a successful save, the previous configuration file, data file and log set (vl.log and
// vl-archive.log) are deleted. One kPreviousLogFilesRemoved notice names the old folder and comes
// before the success notice; unrelated files in that folder stay.
TEST_F(AppSettingsTest, MovingAllThreeLocationsRemovesOnlyThePreviousFilesAfterTheSave) {
  AppSettingsForm f = Form();
  f.AppConfigFilePath = dir_.File("new/conf/vl.config");
  f.DataFilePath = dir_.File("new/data/vl.data");
  f.LogDirPath = dir_.File("new/logs");
  // Written before the move to check that the line is carried into the new file exactly once.
  Log(kInfo, "before the move", Echo::kFileOnly);
  const SettingsOutcome o = Apply(f);
  ASSERT_TRUE(o.Saved) << Describe(o);
  EXPECT_EQ(Notes(o), (std::vector<Note>{Note::kPreviousLogFilesRemoved, Note::kAppConfigSaveSuccess}));
  EXPECT_EQ(o.Notices[0].Args, std::vector<std::string>{dir_.File("logs")});
  EXPECT_EQ(restarts_, 1);

  const AppConfig now = config_.Get();
  EXPECT_EQ(now.LogFilePath, dir_.File("new/logs/vl.log"));
  EXPECT_EQ(now.DataFilePath, f.DataFilePath);
  EXPECT_EQ(now.AppConfigFilePath, f.AppConfigFilePath);
  // The previous files are gone; others in the old log folder stay.
  EXPECT_FALSE(testing::PathExists(cfg_.AppConfigFilePath));
  EXPECT_FALSE(testing::PathExists(cfg_.DataFilePath));
  EXPECT_FALSE(testing::PathExists(dir_.File("logs/vl.log")));
  EXPECT_FALSE(testing::PathExists(dir_.File("logs/vl-archive.log")));
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/notes.txt")));
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/other.log")));
  // The moved log holds the earlier lines, and new lines go there.
  EXPECT_TRUE(testing::PathExists(dir_.File("new/logs/vl-archive.log")));
  // The logger now writes into the moved file.
  Log(kInfo, "after the move", Echo::kFileOnly);
  const std::string log = ReadFile(dir_.File("new/logs/vl.log")).value_or("");
  ASSERT_NE(log.find("before the move"), std::string::npos);
  EXPECT_EQ(log.find("before the move", log.find("before the move") + 1), std::string::npos);  // once
  EXPECT_NE(log.find("after the move"), std::string::npos);
  // The running store writes to the new file.
  ASSERT_TRUE(store_.Get()->WriteKeyVal("after", "move"));
  store_.Set(nullptr);
  auto reopened = DataStore::Open(f.DataFilePath);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->GetVal("marker").value_or(""), "kept");
  EXPECT_EQ((*reopened)->GetVal("after").value_or(""), "move");
  // The saved configuration names the new data path.
  EXPECT_NE(ReadFile(f.AppConfigFilePath).value_or("").find("\"dataFilePath\": \"" + f.DataFilePath + "\""),
            std::string::npos);
}

TEST_F(AppSettingsTest, NestedLogFoldersNeitherRecurseNorLoseTheMovedFiles) {
  // Inside the previous folder: refused before anything is copied.
  AppSettingsForm inside = Form();
  // A target inside the current log folder is refused with kFileCreationFail, naming the log file
  // it would have created; nothing is created and the configuration keeps the old path.
  inside.LogDirPath = dir_.File("logs/archive");
  SettingsOutcome o = Apply(inside);
  EXPECT_FALSE(o.Saved) << Describe(o);
  ASSERT_EQ(Notes(o), std::vector<Note>{Note::kFileCreationFail});
  EXPECT_EQ(o.Notices[0].Args, std::vector<std::string>{dir_.File("logs/archive/vl.log")});
  EXPECT_FALSE(testing::PathExists(dir_.File("logs/archive")));
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/vl.log")));
  EXPECT_EQ(config_.Get().LogFilePath, cfg_.LogFilePath);

  // The parent of the previous folder: the moved files in it survive the
  // clean-up walk of the previous folder.
  AppSettingsForm parent = Form();
  // Moving up to the parent puts the copied files in the folder that contains the old one, and the
  // clean-up of the old folder must not remove them.
  parent.LogDirPath = dir_.path();
  o = Apply(parent);
  ASSERT_TRUE(o.Saved) << Describe(o);
  EXPECT_EQ(config_.Get().LogFilePath, dir_.File("vl.log"));
  EXPECT_TRUE(testing::PathExists(dir_.File("vl.log")));
  EXPECT_TRUE(testing::PathExists(dir_.File("vl-archive.log")));
  EXPECT_FALSE(testing::PathExists(dir_.File("logs/vl.log")));

  // And back down into the old folder, which now lies inside the current
  // one: refused, nothing lost.
  AppSettingsForm back = Form();
  // After the previous move the old folder lies inside the current one, so the same rule refuses
  // going back.
  back.LogDirPath = dir_.File("logs");
  o = Apply(back);
  EXPECT_EQ(Notes(o), std::vector<Note>{Note::kFileCreationFail});
  EXPECT_TRUE(testing::PathExists(dir_.File("vl.log")));
}

// The log folder may hold other files, such as the configuration file with
// its key and the data file: a log move takes the log file and its rotated
// backups only.
TEST_F(AppSettingsTest, ALogMoveCopiesTheLogFilesOnly) {
  // The configuration and data files live beside the logs.
  AppSettingsForm beside = Form();
  beside.AppConfigFilePath = dir_.File("logs/vl.config");
  beside.DataFilePath = dir_.File("logs/vl.data");
  ASSERT_TRUE(Apply(beside).Saved);
  // A .lock file now sits beside the data file; it too must stay behind when the logs move.
  ASSERT_TRUE(testing::PathExists(dir_.File("logs/vl.data.lock")));

  AppSettingsForm moved = beside;
  moved.LogDirPath = dir_.File("elsewhere");
  const SettingsOutcome o = Apply(moved);
  ASSERT_TRUE(o.Saved) << Describe(o);
  EXPECT_TRUE(testing::PathExists(dir_.File("elsewhere/vl.log")));
  EXPECT_TRUE(testing::PathExists(dir_.File("elsewhere/vl-archive.log")));
  // Only vl.log and its backup move; every other file stays in logs and is not copied.
  for (const char* name : {"vl.config", "vl.data", "vl.data.lock", "notes.txt", "other.log"}) {
    EXPECT_FALSE(testing::PathExists(dir_.File("elsewhere/") + name)) << name;
    EXPECT_TRUE(testing::PathExists(dir_.File("logs/") + name)) << name;
  }
}

TEST_F(AppSettingsTest, AFailedSaveRemovesNoPreviousFile) {
  // A cipher key the cipher refuses makes the save fail after the moves.
  AppConfig broken = config_.Get();
  broken.AesKey = "short";
  config_.Set(broken);
  AppSettingsForm f = Form();
  f.AppConfigFilePath = dir_.File("new/vl.config");
  f.DataFilePath = dir_.File("new/vl.data");
  f.LogDirPath = dir_.File("new/logs");
  const SettingsOutcome o = Apply(f);
  // The save fails with kDataSaveError, no restart runs, and none of the previous files is
  // removed, though the moves were attempted.
  EXPECT_FALSE(o.Saved) << Describe(o);
  EXPECT_EQ(Notes(o), std::vector<Note>{Note::kDataSaveError});
  EXPECT_EQ(restarts_, 0);
  // The stored configuration still names the previous files, and they are all there.
  EXPECT_EQ(config_.Get().DataFilePath, cfg_.DataFilePath);
  EXPECT_TRUE(testing::PathExists(cfg_.AppConfigFilePath));
  EXPECT_TRUE(testing::PathExists(cfg_.DataFilePath));
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/vl.log")));
  EXPECT_TRUE(testing::PathExists(dir_.File("logs/vl-archive.log")));
  EXPECT_NE(ReadFile(cfg_.AppConfigFilePath).value_or("").find(cfg_.DataFilePath), std::string::npos);
}

// cleanupPrevFile leaves the previous file alone when it resolves to the current one, whether
// through a doubled slash or a symlink, and adds no notice then. A previous file that cannot be
// removed, here a missing one, yields kAppConfigFilesNotRemoved with its path.
TEST_F(AppSettingsTest, CleanupPrevFileKeepsTheCurrentFileHoweverSpelled) {
  std::vector<SettingsNotice> notices;
  Write(dir_.File("cur"), "current");
  ::symlink(dir_.File("cur").c_str(), dir_.File("link").c_str());
  cleanupPrevFile(notices, dir_.path() + "//cur", dir_.File("cur"));
  cleanupPrevFile(notices, dir_.File("link"), dir_.File("cur"));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(ReadFile(dir_.File("cur")).value_or(""), "current");
  cleanupPrevFile(notices, dir_.File("missing"), dir_.File("cur"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (SettingsNotice{Note::kAppConfigFilesNotRemoved, {dir_.File("missing")}}));
}

}  // namespace
}  // namespace vl
