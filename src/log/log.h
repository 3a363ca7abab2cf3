// Logging: one size-rotating log file, every line optionally echoed to
// standard output. Lines of a sync run are tagged "{id:<run id>} ".
//
// Line layout: [call site "file:line: " at level DEBUG only] time in UTC
// ("2024-05-01T14:22:33Z"), blank, level word, ": ", message, newline.
// INFO and ERROR lines are always written; DEBUG lines only when the level is
// exactly "DEBUG". Thread-safe: each line reaches the writer in one piece.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/source_site.h"

namespace vl {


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
