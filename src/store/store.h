// DataStore: the embedded key/value store over one append-only data file.
//
// Durability: each committing write appends its commands to the file in one
// write call before the operation returns; the file is fsynced within about
// a second by the background task. A failed append is undone in memory and
// its error returned. The file format is the Redis append-only command
// format (RESP arrays of bulk strings: set / set .. ex N / del / flushdb).
//
// Thread-safe: every operation is one short transaction under the store's
// reader-writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "store/engine.h"

namespace vl {

class DataStore {
 public:
  // Opens or creates the file, replays it and starts the background task.
  // Errors: "invalid database", "unexpected EOF", IO errors. Never repairs.
  static Result<std::shared_ptr<DataStore>> Open(const std::string& dbFilePath);
  // The same with other upkeep settings or fault seams (tests, benchmarks).
  static Result<std::shared_ptr<DataStore>> Open(const std::string& dbFilePath, StoreOptions options);
  ~DataStore();  // stops the background task, fsyncs and closes the file

  std::string Path() const;

  Status WriteKeyVal(const std::string& key, std::string_view val);
  // ttlSeconds must be at least 1 (kInvalidArgument otherwise).
  Status WriteKeyValTTL(const std::string& key, std::string_view val, int64_t ttlSeconds);
  Status WriteKeyValAsInt(const std::string& key, int64_t val);
  Status WriteKeyValAsTime(const std::string& key, const Time& val);

  // Absent or expired keys: Error::NotFound() ("not found").
  Result<std::string> GetVal(const std::string& key);
  Result<int64_t> GetValAsInt(const std::string& key);
  Result<bool> GetValAsBool(const std::string& key);
  Result<Time> GetValAsTime(const std::string& key);
  // Every pair whose key begins with keyPrefix (byte comparison; "" matches
  // all). Expired keys are left out even before the upkeep deletes them.
  Result<std::map<std::string, std::string>> GetPairs(std::string_view keyPrefix);
  // Visits every live pair whose key begins with keyPrefix, in key order,
  // with the lifetime it has left, holding at most a bounded number of
  // copies at a time (StoreEngine::ScanEach); fn runs outside the store's
  // lock.
  using Entry = StoreEngine::Entry;
  void ForEachPair(std::string_view keyPrefix, const std::function<void(Entry&)>& fn);
  // Removes the key and answers its previous value; absent: "not found".
  Result<std::string> DeleteKey(const std::string& key);

  StoreEngine& Engine() { return *engine_; }

 private:
  explicit DataStore(std::unique_ptr<StoreEngine> engine);
  std::unique_ptr<StoreEngine> engine_;
};

class DataFileLock;

// The service's data file: the open store, which Open switches and Move
// moves. Owned by the service and handed to whatever reads or writes
// records. Thread-safe: Claim, Open and Move are serialised; Get only copies
// the handle.
class StoreSlot {
 public:
  StoreSlot();
  ~StoreSlot();  // lets go of the store: it closes once its last holder does
  StoreSlot(const StoreSlot&) = delete;
  StoreSlot& operator=(const StoreSlot&) = delete;

  // Claims the data file for this process before anything is written that
  // belongs with it (start-up calls it before it writes the configuration
  // file, which names the data file and holds its key). Prepares the
  // directory like Open (same error text); a file claimed by another
  // process is refused (DataFileLock::Acquire) and nothing is written. The
  // claim is kept for Open; a claim of another file is given up.
  Status Claim(const std::string& dataFilePath) EXCLUDES(initMu_);

  // Prepares the directory (0740) and opens the store, using the claim of
  // Claim when it names this file. A later call with another path closes
  // the open store and switches; with the same path it does nothing. A file
  // that cannot be claimed, opened or replayed is an error (of the open's
  // kind) whose text is the line start-up prints before it exits 1:
  // "<date time> Could not open data file path<error>"; the file is left
  // untouched.
  // Error text for the directory: "Errors: Could not create path for data file, <cause>".
  Status Open(const std::string& dataFilePath) EXCLUDES(initMu_);

  // Moves the open data file to `newPath` (StoreEngine::MoveTo): no write is
  // lost, every holder of the handle writes to the new file from the switch
  // on, and the old file stays for the caller to remove. Errors: no store is
  // open (kIO); those of MoveTo.
  Status Move(const std::string& newPath) EXCLUDES(initMu_);

  // The open store (null before Open). Callers keep the shared pointer for
  // the duration of one operation.
  std::shared_ptr<DataStore> Get() const EXCLUDES(mu_);
  // Replaces the store (tests; null closes it once its last holder lets go).
  void Set(std::shared_ptr<DataStore> db) EXCLUDES(mu_);

 private:
  Mutex initMu_;  // serialises Claim, Open and Move
  mutable Mutex mu_;  // held only to copy or swap db_ and path_
  std::shared_ptr<DataStore> db_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);  // absolute, lexically cleaned form of db_'s path
  // Start-up's claim on the data file before the store opens it.
  std::shared_ptr<DataFileLock> claim_ GUARDED_BY(initMu_);
};

}  // namespace vl
