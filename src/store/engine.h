// StoreEngine: the in-memory key index over one append-only data file, with
// per-key expiry and the once-a-second upkeep task.
//
// Durability: a write appends its command to the file (one pwrite call,
// short writes retried) before it changes memory, all under the exclusive
// lock, so a failed append leaves memory as it was and its error is
// returned; a partly written command is cut off again. The upkeep task
// fdatasyncs the file at most once per tick, and only when something was
// appended since the last sync. The destructor syncs too.
//
// Rewrite: when the file is above `rewriteMinSize` and has grown by more
// than `rewriteGrowthPercent` of its base size (its size after the replay or
// the last rewrite), the upkeep task writes every live key to "<path>.tmp"
// in steps of `rewriteStepKeys` keys, each under the shared lock only,
// copies what was appended meanwhile and syncs the temporary file, all
// without the exclusive lock; then, under it, copies what was appended
// during that sync and renames the temporary file onto the data file, which
// it keeps open as the new data file. That last piece is synced by the next
// tick, like any fresh append. Any failure removes the temporary file and
// keeps the old data file in use.
//
// One process per file: Open claims the file (DataFileLock, "<path>.lock")
// before it reads a byte, and the claim moves with the file in MoveTo. The
// data file and every temporary file are created owner-only (0600): they
// hold the encrypted secrets and the cache of the directory's users.
//
// Thread-safety: all public members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vl {

struct ReplayCommand;
class DataFileLock;

struct StoreOptions {
  int64_t rewriteMinSize = 32LL * 1024 * 1024;  // bytes
  int rewriteGrowthPercent = 100;               // of the base size
  size_t rewriteStepKeys = 1000;                // keys per shared-lock step
  std::chrono::milliseconds tickInterval{1000};
  bool startUpkeep = true;  // false: tests call Tick() themselves
  // Writes to the data file and the temporary file (fault seam for tests);
  // ::pwrite when empty.
  std::function<ssize_t(int fd, const void* buf, size_t n, off_t offset)> pwriteFn;
  // Monotonic nanoseconds for expiry deadlines (fake clock for tests);
  // std::chrono::steady_clock when empty.
  std::function<int64_t()> clock;
  // The claim on the file, when the caller took it already (start-up claims
  // the data file before it writes the configuration); Open takes its own
  // when this is empty or claims another file.
  std::shared_ptr<DataFileLock> lock;
};

class StoreEngine {
 public:
  // Claims the file (see store_lock.h; a file in use by another process is
  // refused before it is opened), opens or creates it (0600) and replays
  // it. A replay error keeps the loader's text (store_loader.h) and adds
  // where: "<text> in the command at byte offset <n> of <path>". The file
  // is never written on failure. A "set .. ex N" lives N seconds from the
  // file's modification time.
  static Result<std::unique_ptr<StoreEngine>> Open(const std::string& path, StoreOptions options = {});
  // Stops the upkeep task (abandoning a rewrite), syncs and closes the file.
  ~StoreEngine();
  StoreEngine(const StoreEngine&) = delete;
  StoreEngine& operator=(const StoreEngine&) = delete;

  // The data file's path (it changes when the file is moved).
  std::string Path() const;

  // The value of a live key; "not found" for an absent or expired one.
  Result<std::string> Get(std::string_view key) const;
  // Copies of every live pair whose key begins with `prefix`.
  std::map<std::string, std::string> Scan(std::string_view prefix) const;

  // One live pair of a listing, with the lifetime its key has left.
  struct Entry {
    std::string key;
    std::string value;
    bool expires = false;
    int64_t secondsLeft = 0;  // whole seconds, rounded down (expires only)
  };
  // Calls fn for every live pair whose key begins with `prefix`, in key
  // order, without ever holding more than `step` copies: each step copies
  // the next pairs under the shared lock, and fn runs on them without it.
  // A key written meanwhile is seen at most once, with its value before or
  // after the write, or not at all; one deleted meanwhile may still be seen.
  void ScanEach(std::string_view prefix, const std::function<void(Entry&)>& fn, size_t step = 256) const;

  // Sets the value; ttlSeconds 0 means no expiry (a previous expiry is
  // dropped), a positive count expires the key that many seconds from now.
  // Appends "set" or "set .. ex ttlSeconds". Negative ttl: kInvalidArgument.
  Status Set(std::string_view key, std::string_view val, int64_t ttlSeconds = 0);
  // Removes a live key and answers its value, appending "del"; absent or
  // expired: "not found" and nothing appended.
  Result<std::string> Delete(std::string_view key);

  // Upkeep steps, run in this order by every tick of the task; public so
  // tests can drive them. The steps answer their errors; Tick() logs them
  // (ERROR "Data file upkeep failed: ...") when they start or change, and
  // keeps them for LastUpkeepError().
  void Tick();
  // Deletes every key whose deadline has passed, in one append.
  Status ExpireDue();
  // fdatasync when something was appended since the last sync.
  Status SyncIfDirty();
  bool RewriteDue() const;
  // Rewrites the file now. A rewrite already running refuses with an error.
  Status Rewrite();

  // Moves the data file to `newPath` without losing a write: the bytes are
  // copied to "<newPath>.tmp" while writers go on, the tail appended
  // meanwhile is copied under the exclusive lock, the copy is synced and
  // renamed to newPath, and the store switches to it before the lock is let
  // go; every later write lands in the new file. The old file is left in
  // place, complete up to the switch, for the caller to remove. An existing
  // newPath is replaced. On failure the temporary file is removed and the
  // store keeps its old file. newPath naming the current file is refused,
  // and so is a newPath claimed by another process (checked before anything
  // is written there); the claim on the old file is given up at the switch.
  Status MoveTo(const std::string& newPath) EXCLUDES(mu_, upkeepMu_);

  int64_t FileSize() const;  // end of the last good command
  int64_t BaseSize() const;
  size_t KeyCount() const;   // expired keys not yet deleted included
  // The upkeep error of the last tick, if any ("" when it went well).
  std::string LastUpkeepError() const;

 private:
  struct Item {
    std::string value;
    int64_t deadline = 0;  // clock() nanoseconds; 0: no expiry
  };
  using Index = std::map<std::string, Item, std::less<>>;

  StoreEngine(std::string path, int fd, std::shared_ptr<DataFileLock> lock, StoreOptions options);

  int64_t now() const { return options_.clock(); }
  static bool expired(const Item& item, int64_t now) { return item.deadline != 0 && item.deadline <= now; }
  // Runs during Open only, before the engine is shared, so without mu_.
  Status applyReplayed(ReplayCommand& cmd, int64_t elapsedSinceModified, int64_t now) NO_THREAD_SAFETY_ANALYSIS;
  void putLocked(std::string&& key, std::string&& val, int64_t deadline) REQUIRES(mu_);
  void eraseLocked(Index::iterator it) REQUIRES(mu_);
  Status appendLocked(std::string_view bytes) REQUIRES(mu_);
  Status writeFully(int fd, std::string_view bytes, int64_t offset);
  Status rewriteLocked() REQUIRES(upkeepMu_);
  Status copyTail(int tfd, int64_t from, int64_t to, int64_t& tmpSize) REQUIRES(upkeepMu_);
  void upkeepLoop(std::stop_token stop);

  StoreOptions options_;  // const after construction

  // Writers hold mu_ exclusively, readers and rewrite steps shared. It also
  // guards writes through fd_; fd_ itself changes only with both mu_ and
  // upkeepMu_ held, so either one suffices to read it (not annotated, as
  // the analysis names one guard per field).
  mutable SharedMutex mu_;
  Index index_ GUARDED_BY(mu_);
  // Keys with a deadline, ordered by it; the pointers are keys in index_.
  std::set<std::pair<int64_t, const std::string*>> expiries_ GUARDED_BY(mu_);
  int fd_ = -1;
  // Changes only while both mu_ (exclusively) and upkeepMu_ are held, so
  // either lock is enough to read it (not annotated: one guard per field).
  std::string path_;
  // The claim on path_; replaced together with path_ (same rule).
  std::shared_ptr<DataFileLock> lock_;
  int64_t size_ GUARDED_BY(mu_) = 0;      // end of the last good command
  int64_t baseSize_ GUARDED_BY(mu_) = 0;  // size after replay or the last rewrite
  bool needTruncate_ GUARDED_BY(mu_) = false;  // a failed append left bytes past size_

  // Serialises the upkeep steps; fd_ only changes while it is held too, so
  // SyncIfDirty may use fd_ without mu_.
  mutable Mutex upkeepMu_;
  std::string lastUpkeepError_ GUARDED_BY(upkeepMu_);

  std::atomic<bool> dirty_{false};      // appended since the last sync
  std::atomic<bool> rewriting_{false};  // a rewrite is in progress
  std::atomic<bool> closing_{false};    // the destructor has started

  std::jthread upkeep_;  // last member: stopped and joined first
};

}  // namespace vl
