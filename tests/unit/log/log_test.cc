/*
 * Tests the process-wide logger through its public calls. InitLogger chooses and opens the file,
 * SetLogLevel with Log or LogId decides what is written and echoed, and CloseLogger ends it. Level
 * and writer are shared state that would otherwise carry over between tests, so the fixture saves
 * the level before each test and restores it after closing the logger. Checks read the log file
 * back or capture stdout, then match each line against a time pattern and, at debug level, a
 * leading file:line prefix.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/pattern.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::TempDir;
using testing::WriteFileOrDie;

// Regex for the second-precision UTC time that opens each entry; it always matches exactly 20
// characters, which the byte counts in the writer-error test rely on.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
// The call-site prefix expected at debug level; it must equal the file name the logger records for
// calls made from this source.
const std::string kThisFile = "tests/unit/log/log_test.cc";

// Splits at newlines without yielding an empty last element, so "a\nb\n" gives two lines and the
// count equals the number of entries written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLevel_ = CurrentLogLevel(); }
  // The logger is closed before the level is restored, so no writer opened in one test stays open
  // into the next.
  void TearDown() override {
    CloseLogger();
    SetLogLevel(savedLevel_);
  }
  // Opens the log at dir_/app.log and answers the file it writes to.
  std::string Init() {
    // The second argument is the size limit in MiB (1 gives 1048576 in the writer-error test) and
    // the third is the backup age limit.
    EXPECT_TRUE(InitLogger(dir_.File("app.log"), 10, 30));
    return LogFileName();
  }

  TempDir dir_;
  LogLevel savedLevel_ = kInfo;
};

// The table encodes that only Debug messages depend on the level: they are written when the level
// is kDebug and dropped otherwise, while Info and Error messages are written at every level,
// kError included. Stdout receives a message only when it was written and the echo is kConsole.
TEST_F(LogTest, LevelRuleDecidesBothFileAndEcho) {
  struct Case {
    LogLevel level;
    LogLevel lvl;
    Echo echo;
    bool written;
  };
  const Case cases[] = {
      {kInfo, kDebug, Echo::kConsole, false},  {kInfo, kInfo, Echo::kConsole, true},
      {kInfo, kError, Echo::kFileOnly, true},  {kDebug, kDebug, Echo::kConsole, true},
      {kDebug, kInfo, Echo::kFileOnly, true},  {kDebug, kError, Echo::kConsole, true},
      {kError, kDebug, Echo::kConsole, false}, {kError, kInfo, Echo::kConsole, true},
      {kError, kError, Echo::kFileOnly, true},
  };
  const std::string file = Init();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("level=") + std::string(LogLevelName(c.level)) + " lvl=" +
                 std::string(LogLevelName(c.lvl)));
    SetLogLevel(c.level);
    // Each case has its own message, so finding it in the growing file proves that this case wrote
    // it, not an earlier one.
    const std::string msg = "message-" + std::to_string(++n) + "-end";
    ::testing::internal::CaptureStdout();
    Log(c.lvl, msg, c.echo);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFileOr(file).find(msg) != std::string::npos, c.written);
    EXPECT_EQ(out.find(msg) != std::string::npos, c.written && c.echo == Echo::kConsole);
  }
}

// Parsing matches the three level names regardless of case and returns nullopt for anything else,
// including another level name, the empty string and a trailing blank.
TEST(LogLevelTest, SettingsNameALevelInAnyCaseAndNothingElse) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"DEBUG", kDebug}, {"debug", kDebug}, {"Info", kInfo}, {"ERROR", kError},
      {"WARN", std::nullopt}, {"", std::nullopt}, {"INFO ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLogLevel(text), want) << text;
}

TEST_F(LogTest, CallSiteLeadsTheLineOnlyAtDebugAndNamesTheCallerOfLogId) {
  const std::string file = Init();
  SetLogLevel(kInfo);
  Log(kInfo, "plain", Echo::kFileOnly);
  LogId(kInfo, "run-7", "tagged at info", Echo::kFileOnly);
  SetLogLevel(kDebug);
  // __LINE__ is taken on the same source line as the call, so it equals the line the logger
  // records for that call.
  Log(kDebug, "debugged", Echo::kFileOnly); const int logLine = __LINE__;
  LogId(kError, "run-7", "tagged", Echo::kFileOnly); const int idLine = __LINE__;

  // Info entries are time, level and message; debug entries put the caller's file:line first;
  // LogId inserts {id:...} before the message at either level.
  std::vector<std::string> lines = Lines(ReadFileOr(file));
  ASSERT_EQ(lines.size(), 4u) << ReadFileOr(file);
  EXPECT_TRUE(testing::FullMatch(lines[0], kTime + " INFO: plain")) << lines[0];
  EXPECT_TRUE(testing::FullMatch(lines[1], kTime + R"( INFO: \{id:run-7\} tagged at info)")) << lines[1];
  EXPECT_TRUE(testing::FullMatch(lines[2], kThisFile + ":" + std::to_string(logLine) + ": " + kTime + " DEBUG: debugged"))
      << lines[2];
  // LogId reports the line of its own caller, not a line inside the logger.
  EXPECT_TRUE(testing::FullMatch(lines[3], kThisFile + ":" + std::to_string(idLine) + ": " + kTime +
                                               R"( ERROR: \{id:run-7\} tagged)"))
      << lines[3];
}

// Without a file, whether InitLogger was never called or was called with an empty path (which
// succeeds but leaves LogFileName empty), the entry goes to stdout after a fixed notice and is
// followed by a blank line. kConsole then adds a second, plain copy.
TEST_F(LogTest, BeforeInitTheLineGoesToStdoutInsideANotice) {
  SetLogLevel(kInfo);
  const std::string notice =
      R"(Error writing to log file, the file-path was not defined or does not exist yet: log message: )";
  const std::string line = kTime + " ERROR: early failure\n";
  // The first pass relies on no logger being open, which the CloseLogger in earlier tests'
  // TearDown ensures.
  for (bool emptyPath : {false, true}) {
    SCOPED_TRACE(emptyPath ? "InitLogger(\"\")" : "no InitLogger");
    if (emptyPath) {
      ASSERT_TRUE(InitLogger("", 10, 30));
    }
    EXPECT_EQ(LogFileName(), "");
    ::testing::internal::CaptureStdout();
    Log(kError, "early failure", Echo::kFileOnly);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testing::FullMatch(out, notice + line + "\n")) << out;

    ::testing::internal::CaptureStdout();
    Log(kError, "early failure", Echo::kConsole);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testing::FullMatch(out, notice + line + "\n" + line)) << out;
  }
}

// ".log" is appended unless the last extension already starts with a lowercase "log": app.logs is
// kept, but app.LOG becomes app.LOG.log. A dot in a directory name such as v1.2 does not count as
// an extension, and missing parent directories are created.
TEST_F(LogTest, InitLoggerAppendsLogUnlessTheExtensionBeginsWithLog) {
  const struct {
    const char* path;
    const char* file;
  } cases[] = {
      {"app.txt", "app.txt.log"},   {"app.logs", "app.logs"},      {"app.log", "app.log"},
      {"app", "app.log"},           {"v1.2/app", "v1.2/app.log"},  {"app.LOG", "app.LOG.log"},
      {"a/b/c/app.log", "a/b/c/app.log"},
  };
  SetLogLevel(kInfo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(InitLogger(dir_.File(c.path), 10, 30));
    EXPECT_EQ(LogFileName(), dir_.File(c.file));
    Log(kInfo, "hello", Echo::kFileOnly);
    EXPECT_NE(ReadFileOr(dir_.File(c.file)).find("INFO: hello\n"), std::string::npos);
  }
  // The umask can only be read by setting it, so it is set to 0 and put straight back. The
  // expected mode is 0740 minus the mask: with 022 it stays 0740, with 077 it becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0740u & ~mask) << "log directories are created 0740";
}

TEST_F(LogTest, UncreatableDirectoryIsAnErrorAndKeepsTheWriter) {
  const std::string file = Init();
  // A regular file where a directory is needed makes directory creation fail, and the error names
  // that file rather than the full path.
  WriteFileOrDie(dir_.File("plain"), "");
  Status st = InitLogger(dir_.File("plain/sub/app.log"), 10, 30);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Errors: Could not create path for log file(s), mkdir " + dir_.File("plain") + ": Not a directory");
  // A failed InitLogger leaves the earlier writer and file name in place.
  EXPECT_EQ(LogFileName(), file);
}

TEST_F(LogTest, WriterErrorIsReportedOnStdout) {
  SetLogLevel(kInfo);
  // With a 1 MiB limit, a 1 MiB message gives a line of 20 + 7 + 1048576 + 1 = 1048604 bytes,
  // which the writer refuses.
  ASSERT_TRUE(InitLogger(dir_.File("app.log"), 1, 30));
  const std::string big(1024 * 1024, 'x');
  ::testing::internal::CaptureStdout();
  Log(kInfo, big, Echo::kFileOnly);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The line is the 20-byte time, " INFO: ", the message and a newline.
  const std::string head = "Error writing to log file: " + dir_.File("app.log") +
                           "; error: write length 1048604 exceeds maximum file size 1048576; log message: ";
  ASSERT_TRUE(out.starts_with(head)) << out.substr(0, 300);
  // 31 characters: 20 of time, 7 of " INFO: " and the first four x.
  EXPECT_TRUE(testing::FullMatch(out.substr(head.size(), 31), kTime + " INFO: xxxx"));
  EXPECT_TRUE(out.ends_with("xxx\n\n"));
  // The output is the head, then the whole 1048604-byte line with its own newline, then one extra
  // newline.
  EXPECT_EQ(out.size(), head.size() + 1048604 + 1);
}

// Six threads write 2400 messages, alternating Log and LogId, while the main thread reopens the
// logger thirty times between a.log and b.log and flips the level. Every message must land whole,
// exactly once, in one of the two files.
TEST_F(LogTest, ConcurrentLinesStayWholeWhileTheWriterIsReplaced) {
  SetLogLevel(kInfo);
  const std::string a = dir_.File("a.log"), b = dir_.File("b.log");
  ASSERT_TRUE(InitLogger(a, 10, 30));
  constexpr int kThreads = 6, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string msg = "t" + std::to_string(t) + " i" + std::to_string(i);
        if (i % 2) {
          LogId(kInfo, "run", msg, Echo::kFileOnly);
        } else {
          Log(kInfo, msg, Echo::kFileOnly);
        }
      }
    });
  }
  for (int k = 0; k < 30; ++k) {
    ASSERT_TRUE(InitLogger(k % 2 ? a : b, 10, 30));
    SetLogLevel(k % 2 ? kInfo : kDebug);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto& th : threads) th.join();
  CloseLogger();

  // Group 1 is the optional call-site prefix, present when the level was Debug at that moment;
  // group 2 is the optional id tag; group 3 is the message, which must be unique.
  const testing::Pattern shape("(" + kThisFile + R"(:\d+: )?)" + kTime + R"( INFO: (\{id:run\} )?(t\d i\d+))");
  std::set<std::string> seen;
  for (const std::string& f : {a, b}) {
    for (const std::string& line : Lines(ReadFileOr(f))) {
      const auto m = shape.FullMatchGroups(line);
      ASSERT_TRUE(m) << line;
      EXPECT_TRUE(seen.insert((*m)[3]).second) << "duplicate " << line;
    }
  }
  // 6 threads × 400 lines = 2400 distinct messages, so none was lost.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace vl
