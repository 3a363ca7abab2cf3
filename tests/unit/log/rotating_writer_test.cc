/*
 * Tests RotatingWriter together with BackupName and LogFileSet. RotatingWriter appends lines to a
 * log file up to a size limit in MiB, moves a full file aside under a UTC timestamped backup name,
 * and prunes backups older than an age limit; BackupName builds those names and LogFileSet lists
 * the files. The cases cover the order and content of backups, the permissions kept on the new
 * file, and refusal of a single write longer than the limit. They also cover which names count as
 * part of the set or get pruned, and whole, visible lines under concurrent writers.
 */
#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "support/pattern.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::TempDir;
using testing::WriteFileOrDie;

// One MiB, the limit that a size argument of 1 stands for in these tests.
constexpr int64_t kMB = 1024 * 1024;


// The existing 4 bytes plus 600 KiB fit under 1 MiB, and each later 600 KiB write would pass the
// limit. Two rotations therefore give two backups and a current file holding only c, and backups
// made within one millisecond must still get distinct names.
TEST(RotatingWriterTest, RotatesIntoTimestampedBackupsThatSortBeforeTheCurrentFile) {
  TempDir dir;
  const std::string file = dir.File("app.log");
  WriteFileOrDie(file, "old\n");
  // Set before the writer opens the file, to check that the new current file created by rotation
  // gets the same mode.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::string a(600 * 1024, 'a'), b(600 * 1024, 'b'), c(600 * 1024, 'c');
  {
    RotatingWriter w(file, 1, 30);
    ASSERT_TRUE(w.Write(a));  // appended to the existing file: 4 bytes + 600 KiB fits
    ASSERT_TRUE(w.Write(b));  // would pass 1 MiB: rotates
    ASSERT_TRUE(w.Write(c));  // rotates again, most likely within the same millisecond
  }
  // LogFileSet returns sorted names; backups sort before the current file because "-" comes before
  // "." in byte order.
  std::vector<std::string> set = LogFileSet(file);
  ASSERT_EQ(set.size(), 3u);
  const testing::Pattern backup(dir.path() + R"(/app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  EXPECT_TRUE(backup.FullMatch(set[0])) << set[0];
  EXPECT_TRUE(backup.FullMatch(set[1])) << set[1];
  EXPECT_EQ(set[2], file);
  // Byte order is age order: nothing was overwritten and nothing reordered.
  EXPECT_EQ(ReadFileOr(set[0]), "old\n" + a);
  EXPECT_EQ(ReadFileOr(set[1]), b);
  EXPECT_EQ(ReadFileOr(set[2]), c);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the new file keeps the old one's permissions";
}

// The limit applies to each write: 1048577 bytes are refused before any file is opened, while
// exactly 1048576 are accepted.
TEST(RotatingWriterTest, RefusesALineLongerThanTheLimit) {
  TempDir dir;
  const std::string file = dir.File("app.log");
  RotatingWriter w(file, 1, 30);
  Status st = w.Write(std::string(kMB + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(testing::PathExists(file)) << "a refused line opens nothing";
  EXPECT_TRUE(w.Write(std::string(kMB, 'x'))) << "a line of exactly the limit fits";
}

// The name before the last dot gets "-" plus the UTC time, with "-" in place of ":" and three
// digits of milliseconds; the original extension is kept, so .logs stays .logs.
TEST(RotatingWriterTest, BackupNameIsUtcWithMilliseconds) {
  using namespace std::chrono;
  // 2024-05-01T14:22:33.123Z
  const system_clock::time_point t{milliseconds(1714573353123)};
  EXPECT_EQ(BackupName("/var/log/vornLink.log", t), "/var/log/vornLink-2024-05-01T14-22-33.123.log");
  EXPECT_EQ(BackupName("vornLink.log", t), "vornLink-2024-05-01T14-22-33.123.log");
  EXPECT_EQ(BackupName("logs/app.logs", t), "logs/app-2024-05-01T14-22-33.123.logs");
}

// A file is deleted only if it has this writer's stem, a valid timestamp with milliseconds, the
// same extension, and an age past the limit. An impossible month, missing milliseconds, another
// stem or another extension keep it, as does a backup one day old under a limit of 30. An age
// limit of 0 turns pruning off.
TEST(RotatingWriterTest, PrunesOnlyExpiredBackups) {
  TempDir dir;
  const std::string file = dir.File("app.log");
  const std::string recent = BackupName(file, std::chrono::system_clock::now() - std::chrono::hours(24));
  const std::string expired = dir.File("app-2000-01-01T00-00-00.000.log");
  const std::vector<std::string> kept = {
      recent,
      dir.File("app-2000-13-01T00-00-00.000.log"),  // not a date
      dir.File("app-2000-01-01T00-00-00.log"),      // no milliseconds
      dir.File("other-2000-01-01T00-00-00.000.log"),
      dir.File("app-2000-01-01T00-00-00.000.txt"),
      dir.File("notes.txt"),
  };
  WriteFileOrDie(expired, "x\n");
  for (const auto& f : kept) WriteFileOrDie(f, "x\n");
  {
    RotatingWriter w(file, 1, 30);
    ASSERT_TRUE(w.Write("line\n"));
  }  // the destructor finishes the prune the first write asked for
  EXPECT_FALSE(testing::PathExists(expired));
  for (const auto& f : kept) EXPECT_TRUE(testing::PathExists(f)) << f;
  EXPECT_EQ(ReadFileOr(file), "line\n");

  // With no age limit nothing is removed.
  const std::string old2 = dir.File("keep-2000-01-01T00-00-00.000.log");
  WriteFileOrDie(old2, "x\n");
  {
    RotatingWriter w(dir.File("keep.log"), 1, 0);
    ASSERT_TRUE(w.Write("line\n"));
  }
  EXPECT_TRUE(testing::PathExists(old2));
}

// The set is every non-directory entry whose name starts with the name up to its last dot and ends
// with the same extension, in sorted order. apple.log matches because "app" is only a prefix,
// while ap.log, app.log.bak, app.txt and the directory app-dir.log do not. A missing directory
// yields an empty set.
TEST(RotatingWriterTest, LogFileSetMatchesNameUpToLastDotAnythingThenExtension) {
  TempDir dir;
  for (const char* name : {"app.log", "app-2024-05-02T00-00-00.000.log", "app-2024-05-01T00-00-00.000.log",
                           "apple.log", "app.log.bak", "ap.log", "app.txt"}) {
    WriteFileOrDie(dir.File(name), "");
  }
  ASSERT_EQ(::mkdir(dir.File("app-dir.log").c_str(), 0755), 0);
  EXPECT_EQ(LogFileSet(dir.File("app.log")),
            (std::vector<std::string>{dir.File("app-2024-05-01T00-00-00.000.log"),
                                      dir.File("app-2024-05-02T00-00-00.000.log"), dir.File("app.log"),
                                      dir.File("apple.log")}));
  EXPECT_TRUE(LogFileSet(dir.File("missing/app.log")).empty());
}

TEST(RotatingWriterTest, ConcurrentWritersLeaveWholeLinesAcrossRotations) {
  TempDir dir;
  const std::string file = dir.File("app.log");
  constexpr int kThreads = 4, kLines = 1500;
  // Each line is about 710 bytes, so 6000 lines come to roughly 4 MiB under a 1 MiB limit.
  const std::string pad(700, 'p');
  {
    RotatingWriter w(file, 1, 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(w.Write("t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad + "\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::string> files = LogFileSet(file);
  EXPECT_GE(files.size(), 4u) << "about 4 MiB of lines rotate at least three times";
  std::set<std::string> seen;
  for (const auto& f : files) {
    std::istringstream in(ReadFileOr(f));
    for (std::string line; std::getline(in, line);) {
      // The id ends at the first blank found from position 3. In "t0 i12 ppp…" that blank is at 6,
      // so cut marks the end of "tN iM" and the rest must be exactly the padding.
      size_t cut = line.find(' ', 3);
      ASSERT_TRUE(line.starts_with("t") && cut != std::string::npos && line.substr(cut + 1) == pad)
          << f << ": " << line.substr(0, 40);
      EXPECT_TRUE(seen.insert(line.substr(0, cut)).second) << "duplicate " << line.substr(0, cut);
    }
  }
  // 4 threads × 1500 lines: every line appears once across all rotated files.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

// However many threads write at once, each caller returns only once its own
// line is in the file.
TEST(RotatingWriterTest, EachWriteReturnsWithItsLineInTheFile) {
  TempDir dir;
  const std::string file = dir.File("app.log");
  constexpr int kThreads = 8, kLines = 200;
  // An age limit of 0 keeps every backup, so the files read back still hold all earlier lines.
  RotatingWriter w(file, 1, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "t" + std::to_string(t) + " i" + std::to_string(i) + "\n";
        ASSERT_TRUE(w.Write(line));
        // Read through a file of its own, as another process would.
        std::string text;
        // The whole set is read because the line may already have rotated into a backup by the
        // time it is checked.
        for (const auto& f : LogFileSet(file)) text += ReadFileOr(f);
        ASSERT_NE(text.find(line), std::string::npos) << line;
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vl
