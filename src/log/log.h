// Logging: one size-rotating log file, every line optionally echoed to
// standard output. Lines of a sync run are tagged "{id:<run id>} ".
//
// Line layout: [call site "file:line: " at level DEBUG only] time in UTC
// ("2024-05-01T14:22:33Z"), blank, level word, ": ", message, newline.
// INFO and ERROR lines are always written; DEBUG lines only when the level is
// DEBUG. Thread-safe: each line reaches the writer in one piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/source_site.h"

namespace vl {

enum class LogLevel { kDebug, kInfo, kError };
inline constexpr LogLevel kDebug = LogLevel::kDebug;
inline constexpr LogLevel kInfo = LogLevel::kInfo;
inline constexpr LogLevel kError = LogLevel::kError;

// Whether a line is also printed on standard output.
enum class Echo { kFileOnly, kConsole };

// "DEBUG", "INFO" or "ERROR", as the line shows it.
std::string_view LogLevelName(LogLevel level);
// The level a setting names ("debug", "Info", ...); nullopt for other text.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// The process-wide level: INFO at start-up, DEBUG in test mode. Only DEBUG
// changes what is written: it adds the DEBUG lines and the call sites.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// Prepares the log directory (0740) and replaces the rotating writer. ".log"
// is appended to the file name unless its extension begins with ".log".
// Error text: "Errors: Could not create path for log file(s), <cause>".
Status InitLogger(const std::string& logFilePath, int maxSizeMB, int maxAgeDays);
// Stops the writer's upkeep and forgets it (tests; the process never does).
void CloseLogger();
// The file the writer writes to ("" before InitLogger).
std::string LogFileName();

void Log(LogLevel lvl, std::string_view message, Echo echo, SourceSite site = SourceSite::current());
void LogId(LogLevel lvl, std::string_view logId, std::string_view message, Echo echo,
           SourceSite site = SourceSite::current());

}  // namespace vl
