// A size-rotating log file writer.
//
// The file is opened (or created) at the first write. Before a write that
// would take the file past the size limit, the file is renamed to a backup
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC time of the rotation) beside it
// and a new empty file with the old one's permissions takes its place.
// Backups whose name time is older than the age limit are removed by a small
// worker owned by the writer (after the first write and after each rotation);
// other files in the directory are never touched. No limit on the number of
// backups, no compression.
//
// Because "-" sorts before ".", the byte order of the current file and its
// backups is: backups oldest first, current file last (see LogFileSet).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vl {

class RotatingWriter {
 public:
  // maxSizeMB: size limit in MiB (<= 0 means 100). maxAgeDays: backups older
  // than this many days are removed (<= 0 keeps every backup).
  RotatingWriter(std::string fileName, int maxSizeMB, int maxAgeDays);
  // Closes the file, finishes a pending prune and joins the worker.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` in one piece, rotating first when needed. A line longer
  // than the limit is refused: "write length %d exceeds maximum file size %d".
  // Thread-safe: writes are serialised by one lock.
  Status Write(std::string_view line);

  const std::string& FileName() const { return fileName_; }
  int64_t MaxBytes() const { return maxBytes_; }

 private:
  Status openExistingOrNew(int64_t writeLen) REQUIRES(mu_);
  // Creates the file if missing; with moveAside an existing file is first
  // renamed to its backup name and the new one gets its permissions.
  Status openNew(bool moveAside) REQUIRES(mu_);
  Status rotate() REQUIRES(mu_);
  void requestPrune();
  void pruneLoop();
  void pruneExpired() const;

  // Constant after construction.
  const std::string fileName_;
  const int64_t maxBytes_;
  const int maxAgeDays_;

  Mutex mu_;  // also serialises writes
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;  // bytes in the open file, tracked to avoid a stat per write

  Mutex pruneMu_;  // also held to start pruner_
  std::condition_variable_any pruneCv_;
  bool pruneRequested_ GUARDED_BY(pruneMu_) = false;
  bool stopping_ GUARDED_BY(pruneMu_) = false;
  std::thread pruner_;  // started at the first prune request, joined by the destructor
};

// The backup name of `fileName` for a rotation at `t`:
// dir/stem-YYYY-MM-DDTHH-MM-SS.mmm.ext in UTC.
std::string BackupName(const std::string& fileName, std::chrono::system_clock::time_point t);

// The current log file and its backups: every existing file in the directory
// of `logFileName` whose name is the file name up to its last dot, any text,
// then the extension from that dot (a name without a dot: the name followed
// by any text). Paths are spelled with `logFileName`'s directory and sorted
// by bytes, so backups come oldest first and the current file last. A
// missing or unreadable directory answers an empty list.
std::vector<std::string> LogFileSet(const std::string& logFileName);

}  // namespace vl
