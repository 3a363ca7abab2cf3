// DataFileLock: the claim of one process on one data file.
//
// Two processes appending to the same data file interleave their commands
// and corrupt it, so a process claims the file before it reads or writes
// anything in it, and a second claim fails at once instead of waiting.
//
// The claim is an exclusive flock on "<data file>.lock" beside the data
// file, not on the data file itself: the data file is replaced by rename
// when it is rewritten or moved, and a lock on the old inode would no longer
// guard the path. The lock file is never renamed; the kernel drops the lock
// when the process ends, however it ends, so a leftover lock file after a
// crash claims nothing. The path is taken in its canonical form, so two
// spellings of one place (a symbolic link, "./") share one lock file.
//
// Thread-safety: an object is owned by one holder (the store or start-up);
// distinct objects are independent.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace vl {

class DataFileLock {
 public:
  // Claims the data file at `dataFilePath` (which need not exist yet; its
  // folder must). The lock file is created owner-only and holds the pid of
  // the holder. Errors: the file is claimed by another process or another
  // open store of this one (kIO): "the data file <path> is in use by another
  // vornlink process (pid <n>, lock file <path>.lock); only one process may
  // use a data file"; the lock file cannot be created or locked (kIO).
  static Result<std::unique_ptr<DataFileLock>> Acquire(const std::string& dataFilePath);
  // Whether another holder claims the data file at `dataFilePath` right
  // now (a standby process polls this while it waits). Claims nothing: the
  // probe's own lock, if it got one, is dropped before it answers. False
  // when there is no lock file or it cannot be opened.
  static bool HeldElsewhere(const std::string& dataFilePath);
  // Releases the claim; the lock file stays.
  ~DataFileLock();
  DataFileLock(const DataFileLock&) = delete;
  DataFileLock& operator=(const DataFileLock&) = delete;

  // The canonical data file path this lock claims.
  const std::string& DataPath() const { return dataPath_; }
  // True when this lock claims the file at `dataFilePath` (any spelling).
  bool Claims(const std::string& dataFilePath) const;
  // Releases the claim and removes the lock file: the data file has moved
  // away and this place is no longer used.
  void Remove();

 private:
  DataFileLock(int fd, std::string dataPath, std::string lockPath);
  int fd_;
  std::string dataPath_;
  std::string lockPath_;
};

// The lock file that guards `dataFilePath` (canonical path plus ".lock").
std::string DataFileLockPath(const std::string& dataFilePath);

}  // namespace vl
