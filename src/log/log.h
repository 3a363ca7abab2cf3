// Logging: one size-rotating log file, every line optionally echoed to
// standard output. Lines of a sync run are tagged "{id:<run id>} ".
//
// Line layout: [call site "file:line: " at level DEBUG only] time in UTC
// ("2024-05-01T14:22:33Z"), blank, level word, ": ", message, newline.
// INFO and ERROR lines are always written; DEBUG lines only when the level is
// exactly "DEBUG". Thread-safe: each line reaches the writer in one piece.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

// Where a log call was made. std::source_location where the standard
// library offers it; clang before 15 with libstdc++ lacks the builtin it
// needs (the clang check build), and gets file and line from older builtins.
#if defined(__cpp_lib_source_location)
using SourceSite = std::source_location;
#else
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceSite s;
    s.file_ = file;
    s.line_ = line;
    return s;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

inline constexpr const char* kDebug = "DEBUG";
inline constexpr const char* kInfo = "INFO";
inline constexpr const char* kError = "ERROR";

// The process-wide level: "INFO" at start-up, "DEBUG" in test mode, or any
// text a developer defaults file names.
void SetLogLevel(std::string_view level);
std::string LogLevel();

// Prepares the log directory (0740) and replaces the rotating writer. ".log"
// is appended to the file name unless its extension begins with ".log".
// Error text: "Errors: Could not create path for log file(s), <cause>".
Status InitLogger(const std::string& logFilePath, int maxSizeMB, int maxAgeDays);
// Stops the writer's upkeep and forgets it (tests; the process never does).
void CloseLogger();
// The file the writer writes to ("" before InitLogger).
std::string LogFileName();

void Log(std::string_view lvl, std::string_view message, bool toConsole,
         SourceSite site = SourceSite::current());
void LogId(std::string_view lvl, std::string_view logId, std::string_view message, bool toConsole,
           SourceSite site = SourceSite::current());

}  // namespace vl
