/*
 * Tests the extraction of one run's lines from the rotating log files into a new temporary file.
 * SyncLogTest points the logger at a per-test directory through the configuration, keeps run
 * records in a private store, and calls PreviousSyncLog. That function looks up the run, gathers
 * the backup and current log files, and writes the extract under TMPDIR. BuildTest calls
 * buildPrevSyncLog directly on files it writes. It covers scanning long lines in 4096-byte pieces,
 * stripping the tag, and how failures to open or to write end the scan.
 */
#include "sync/run_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/service_data.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_run.h"
#include "log/log.h"
#include "log/rotating_writer.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::TempDir;
using testing::WriteFileOrDie;

namespace fs = std::filesystem;

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Saves any prior value before overwriting it, so the destructor can restore it. The final 1
    // passed to setenv allows the overwrite.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again rather than left set to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the caller's pointer, so the name must outlive this object. The tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A log directory with the logger writing into it, a private store holding
// stored runs, and a private temporary directory for the extracts.
class SyncLogTest : public ::testing::Test {
 protected:
  // The configuration and the store under test, the test's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  // The logger opens the same path the configuration names, so getLogFiles finds the file the
  // logger writes.
  void SetUp() override {
    AppConfig cfg;
    cfg.LogFilePath = LogPath();
    config_.Set(cfg);
    ASSERT_TRUE(InitLogger(LogPath(), 10, 30));
    auto db = DataStore::Open(dir_.File("vornlink.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);
    fs::create_directories(TmpDir());
    Log(kInfo, "log opened", Echo::kFileOnly);  // the writer creates its file at the first line
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the store slot is emptied before the test's handle is dropped and
    // the logger is closed.
    store_.Set(nullptr);
    db_.reset();
    CloseLogger();
  }

  std::string LogPath() const { return dir_.File("logs/vornLink.log"); }
  // A backup rotated `ago` before now (recent, so the writer's pruning keeps it).
  std::string BackupPath(std::chrono::minutes ago) const {
    // Uses the name the writer would give a backup rotated at that moment, so PreviousSyncLog
    // takes the test's file as a backup.
    return BackupName(LogPath(), std::chrono::system_clock::now() - ago);
  }
  std::string TmpDir() const { return dir_.File("tmp"); }

  // Stores a run record with this id and start time.
  void StoreRun(const std::string& id, const std::string& start = "2024-05-01T10:00:00.5Z") {
    SyncRun run;
    run.Id = id;
    run.Status = kRunComplete;
    // The parse result is dereferenced without a check, so start must be a valid time. The
    // extract's file name is built from it.
    run.TotalTime.StartTime = *Time::Parse(start);
    ASSERT_TRUE(run.Save(store_));
  }

  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> out;
    // Lists bare file names. TmpDir must exist, and SetUp creates it.
    for (const auto& e : fs::directory_iterator(TmpDir())) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  std::shared_ptr<DataStore> db_;
};

TEST_F(SyncLogTest, ExtractTakesTheRunsLinesFromBackupsThenTheCurrentFile) {
  ScopedEnv tmp("TMPDIR", TmpDir());
  StoreRun("X");
  WriteFileOrDie(BackupPath(std::chrono::minutes(90)),
                 "2024-05-01T09:00:00Z INFO: {id:X} oldest line\n"
                 "2024-05-01T09:00:01Z INFO: {id:Y} another run\n"
                 "2024-05-01T09:00:02Z DEBUG: Start user batch: 0\n");
  WriteFileOrDie(BackupPath(std::chrono::minutes(30)), "2024-05-01T09:30:00Z ERROR: {id:X} Group not sync'd: A\n");
  LogId(kInfo, "X", "Sync users start", Echo::kFileOnly);
  LogId(kInfo, "Y", "Sync users start", Echo::kFileOnly);
  Log(kInfo, "untagged line", Echo::kFileOnly);

  // Expected content: the title line, then only X's lines, oldest backup first, with " {id:X}"
  // removed. Y's lines, the untagged line and the untagged DEBUG line are all dropped.
  auto path = PreviousSyncLog(data_, "X");
  ASSERT_TRUE(path) << path.error().Text();
  const std::string text = ReadFileOr(*path);
  const std::string current = ReadFileOr(LogPath());
  // The logger stamps the current file's lines when the test runs, so the stamp is read back from
  // its first line.
  const std::string stamp = current.substr(0, current.find(' '));
  EXPECT_EQ(text,
            "Sync Log: {id:X}\n"
            "2024-05-01T09:00:00Z INFO: oldest line\n"
            "2024-05-01T09:30:00Z ERROR: Group not sync'd: A\n" +
                stamp + " INFO: Sync users start\n");
  // Name: start time with "-" for ":", the id, ".log", then a random suffix.
  const std::string name = fs::path(*path).filename().string();
  EXPECT_EQ(fs::path(*path).parent_path().string(), TmpDir());
  // Colons become "-" in the name: "10:00:00.5Z" is written as "10-00-00.5Z", fraction included.
  EXPECT_TRUE(name.starts_with("2024-05-01T10-00-00.5Z_X.log")) << name;
  EXPECT_GT(name.size(), std::string("2024-05-01T10-00-00.5Z_X.log").size());
}

TEST_F(SyncLogTest, ConcurrentExtractsOfOneRunWriteDifferentFiles) {
  ScopedEnv tmp("TMPDIR", TmpDir());
  StoreRun("X");
  for (int i = 0; i < 50; ++i) LogId(kInfo, "X", "line " + std::to_string(i), Echo::kFileOnly);
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i) {
    // Eight extracts of the same run at once. Each must land in its own file (eight distinct
    // paths), all with the same content, up to the last line.
    runs.push_back(std::async(std::launch::async, [this] { return PreviousSyncLog(data_, "X"); }));
  }
  std::set<std::string> paths;
  std::string first;
  for (auto& f : runs) {
    auto p = f.get();
    ASSERT_TRUE(p) << p.error().Text();
    paths.insert(*p);
    const std::string text = ReadFileOr(*p);
    if (first.empty()) first = text;
    EXPECT_EQ(text, first);
  }
  EXPECT_NE(first.find("INFO: line 49\n"), std::string::npos);
  EXPECT_EQ(paths.size(), 8u);
}

TEST_F(SyncLogTest, UnknownIdIsAnErrorAndCreatesNoFile) {
  ScopedEnv tmp("TMPDIR", TmpDir());
  Log(kInfo, "a line written before any run: its empty tag must not match", Echo::kFileOnly);
  // Lines with no tag or an empty tag. The unknown id must still give kNotFound rather than match
  // them, and no file may appear in TMPDIR.
  LogId(kInfo, "", "a line with an empty tag", Echo::kFileOnly);
  auto path = PreviousSyncLog(data_, "never-stored");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(TmpFiles().empty());
}

TEST_F(SyncLogTest, MissingTemporaryDirectoryIsReportedAndFailsTheCreation) {
  const std::string missing = dir_.File("no-such-dir");
  ScopedEnv tmp("TMPDIR", missing);
  // Debug level is on only around the call, so the checks made on the temporary directory are
  // logged.
  SetLogLevel(kDebug);
  StoreRun("X");
  auto path = PreviousSyncLog(data_, "X");
  SetLogLevel(kInfo);
  ASSERT_FALSE(path);
  const std::string log = ReadFileOr(LogPath());
  // Every diagnostic carries the run's tag. No permissions line appears, because the directory
  // does not exist to be examined.
  EXPECT_NE(log.find("{id:X} Error retrieving tempDir info: "), std::string::npos) << log;
  EXPECT_NE(log.find("{id:X} Temporary directory does not exist: " + missing + ", Error: "), std::string::npos);
  EXPECT_NE(log.find("{id:X} Temporary directory is not writable: "), std::string::npos);
  EXPECT_NE(log.find("{id:X} Could not create previous sync log file: 2024-05-01T10-00-00.5Z_X.log, Error: "),
            std::string::npos);
  // The final error line has no tag and ends right after its message.
  EXPECT_NE(log.find("ERROR: Could not create previous sync log file\n"), std::string::npos);
  EXPECT_EQ(log.find("Temporary directory permissions"), std::string::npos);
}

TEST_F(SyncLogTest, PermissionsLineShowsTypeAndSpecialBits) {
  ScopedEnv tmp("TMPDIR", TmpDir());
  // 01777 adds the sticky bit to full access. The permissions line shows the type and that bit as
  // "dt" before the access bits.
  ASSERT_EQ(::chmod(TmpDir().c_str(), 01777), 0);
  SetLogLevel(kDebug);
  StoreRun("X");
  auto path = PreviousSyncLog(data_, "X");
  SetLogLevel(kInfo);
  ASSERT_TRUE(path);
  EXPECT_NE(ReadFileOr(LogPath()).find("{id:X} Temporary directory permissions: dtrwxrwxrwx\n"), std::string::npos);
}

TEST_F(SyncLogTest, NoLogFilesIsAnError) {
  ScopedEnv tmp("TMPDIR", TmpDir());
  StoreRun("X");
  // The logger is closed and the configuration names a file in a directory that was never created,
  // so no log files are found. Extraction then fails before anything is written.
  CloseLogger();
  AppConfig cfg = config_.Get();
  cfg.LogFilePath = dir_.File("elsewhere/app.log");
  config_.Set(cfg);
  EXPECT_FALSE(getLogFiles(config_));
  EXPECT_FALSE(PreviousSyncLog(data_, "X"));
  EXPECT_TRUE(TmpFiles().empty());
}

// buildPrevSyncLog on files the test writes, into a file the test reads.
class BuildTest : public ::testing::Test {
 protected:
  std::string Build(const std::vector<std::string>& contents, Status* status = nullptr) {
    std::vector<std::string> files;
    for (size_t i = 0; i < contents.size(); ++i) {
      // The contents become in0.log, in1.log and so on, in order, so the order of the list is the
      // scan order.
      files.push_back(dir_.File("in" + std::to_string(i) + ".log"));
      WriteFileOrDie(files.back(), contents[i]);
    }
    return BuildFiles(files, status);
  }
  std::string BuildFiles(const std::vector<std::string>& files, Status* status = nullptr) {
    const std::string out = dir_.File("out.log");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The tag and the run id are passed separately; the title line is "Sync Log: " followed by the
    // tag.
    Status st = buildPrevSyncLog("{id:T}", fd, files, "T");
    ::close(fd);
    if (status) *status = st;
    return ReadFileOr(out);
  }
  TempDir dir_;
};

// A 10000-byte line of 'a' is examined in pieces starting at 0, 4096 and 8192. A piece holding the
// whole " {id:T}" is written as one line with the tag removed. At offset 4093 the 7 bytes run from
// 4093 to 4099, crossing 4096, so no piece matches and only the two short lines are kept.
TEST_F(BuildTest, LongLinesAreExaminedInPiecesOf4096Bytes) {
  const std::string tag = "{id:T}";
  struct Case {
    const char* name;
    size_t tagAt;  // offset of " {id:T}" within a 10000-byte line
    bool found;
    size_t pieceStart;
  };
  const Case cases[] = {
      {"in the first piece", 100, true, 0},
      {"in the second piece", 5000, true, 4096},
      {"straddling the first boundary", 4093, false, 0},
      {"in the last, short piece", 9000, true, 8192},
  };
  for (const Case& c : cases) {
    std::string line(10000, 'a');
    // Replaces 7 bytes with the 7-byte " {id:T}", so the line stays 10000 bytes long.
    line.replace(c.tagAt, tag.size() + 1, " " + tag);
    std::string out = Build({"short {id:T} line\n" + line + "\nlast line {id:T}"});
    std::string expected = "Sync Log: {id:T}\nshort line\n";
    if (c.found) {
      // The last piece is 10000 - 8192 = 1808 bytes long, hence the min.
      std::string piece = line.substr(c.pieceStart, std::min<size_t>(4096, line.size() - c.pieceStart));
      piece.erase(piece.find(" " + tag), tag.size() + 1);
      expected += piece + "\n";
    }
    expected += "last line\n";
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST_F(BuildTest, LinesLongerThanTheReadBufferKeepTheirPieces) {
  // 3 MiB without a line feed: larger than any read, so the scan must carry
  // the piece alignment across reads.
  std::string line(3 << 20, 'b');
  // at = 2097152 + 12288 + 10 = 2109450. at % 4096 is 10, so the piece starts at 2109440 and holds
  // all 7 bytes of the tag.
  const size_t at = (2 << 20) + 4096 * 3 + 10;  // inside piece (2 MiB / 4096 + 3)
  line.replace(at, 7, " {id:T}");
  std::string out = Build({line + "\nx {id:T}\n"});
  const size_t pieceStart = at - at % 4096;
  std::string piece = line.substr(pieceStart, 4096);
  piece.erase(piece.find(" {id:T}"), 7);
  EXPECT_EQ(out, "Sync Log: {id:T}\n" + piece + "\nx\n");
}

TEST_F(BuildTest, OnlyTheFirstBlankAndTagAreRemoved) {
  // Only the first blank-and-tag is removed. A tag at the start of a line, with no blank before
  // it, still selects the line but stays in the text. "{id:TT}" does not match.
  EXPECT_EQ(Build({"a {id:T} b {id:T} c\n{id:T} at the start\n{id:TT} other run\n"}),
            "Sync Log: {id:T}\na b {id:T} c\n{id:T} at the start\n");
}

TEST_F(BuildTest, AFileThatCannotBeOpenedEndsTheExtractWithWhatCameBefore) {
  const std::string first = dir_.File("first.log");
  WriteFileOrDie(first, "1 {id:T} one\n");
  Status st;
  // The second file cannot be opened, which stops the scan. The repeated first file is not read
  // again, and the status reports the failure.
  std::string out = BuildFiles({first, dir_.File("gone.log"), first}, &st);
  EXPECT_FALSE(st);
  EXPECT_EQ(out, "Sync Log: {id:T}\n1 one\n");
}

TEST_F(BuildTest, WriteFailuresAreSkippedAndTheScanEnds) {
  // The logger writes into the file being scanned, and every write of the
  // extract fails, so each failure logs a line carrying the tag: the scan
  // must still end (it reads each file only up to its size when opened).
  ASSERT_TRUE(InitLogger(dir_.File("live.log"), 10, 30));
  for (int i = 0; i < 100; ++i) LogId(kInfo, "T", "line " + std::to_string(i), Echo::kFileOnly);
  const std::string live = LogFileName();
  // Writes to a descriptor opened for reading only fail, so every write of the extract fails.
  int fd = ::open(live.c_str(), O_RDONLY);  // writes to it fail with EBADF
  ASSERT_GE(fd, 0);
  Status st = buildPrevSyncLog("{id:T}", fd, {live}, "T");
  ::close(fd);
  // The status is still success even though every write failed; the failures appear only as log
  // lines.
  EXPECT_TRUE(st);
  const std::string log = ReadFileOr(live);
  CloseLogger();
  EXPECT_NE(log.find("{id:T} Could not write log title to file buffer: "), std::string::npos);
  EXPECT_NE(log.find("{id:T} Could not flush log entry to file buffer: "), std::string::npos);
  EXPECT_NE(log.find("ERROR: Could not write log entry to file: "), std::string::npos);
}

}  // namespace
}  // namespace vl
