// Run log extracts: the lines one sync run wrote (tagged "{id:<run id>}")
// cut out of the current log file and its rotated backups into a new file in
// the temporary directory, for download.
//
// The extract is streamed: each log file is scanned once, up to the size it
// had when it was opened (lines logged while the extract is built, this
// code's own included, are left to later extracts), and only matching lines
// are held in memory. Concurrent extracts of the same run write different
// files. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data/service_data.h"

namespace vl {

// Size of the line pieces: a longer line is examined in pieces of at most
// this many bytes, cut from its start, each piece treated as a line.
inline constexpr size_t kSyncLogPieceBytes = 4096;

// The log file and its backups, in ascending byte order of their paths
// (backups oldest first, the current file last). The log file is the one the
// logger writes, or `config`'s LogFilePath before the logger is set up.
// An empty set is a kNotFound error.
Result<std::vector<std::string>> getLogFiles(const ConfigFile& config);

// Writes the extract of the run `syncId` (stored in `data`) and answers its
// path. The file is
// complete, flushed and closed; the caller serves and then removes it.
// Errors: no log files; no stored run with that id (kNotFound: nothing is
// created); the file cannot be created; a log file cannot be opened (the
// partial file is removed). Every error is logged as well.
Result<std::string> PreviousSyncLog(const ServiceData& data, const std::string& syncId);

// Appends to the open file `fd`: the title "Sync Log: <tag>" and every line
// piece of `logFiles` (in order) that contains `tag`, with its first
// occurrence of " " + tag removed, each ended by a line feed. `logId` tags
// the error lines. A log file that cannot be opened ends the extract with
// its error; single write failures are logged and skipped.
Status buildPrevSyncLog(const std::string& tag, int fd, const std::vector<std::string>& logFiles,
                        const std::string& logId = "");

// The extract's file name: the run's start time in UTC as RFC 3339 with ":"
// replaced by "-", "_", the run id and ".log".
std::string syncLogFileName(const Time& startTime, const std::string& syncId);

}  // namespace vl
