/*
 * DataStore forwards every read, write, scan and delete to its StoreEngine, converting integers,
 * booleans and times to and from their text form on the way. StoreSlot holds the service's current
 * store behind a shared pointer. Claim takes the data file's lock early, and Open hands that claim
 * to the new engine through StoreOptions, swaps the store in, and lets the previous store close
 * once its last holder drops it. initMu_ serialises Claim, Open and Move. mu_ is held only to copy
 * or swap the handle and its cleaned path, so Get never waits behind a slow open or move.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "util/files.h"
#include "store/lock.h"

namespace vl {

DataStore::DataStore(std::unique_ptr<StoreEngine> engine) : engine_(std::move(engine)) {}
DataStore::~DataStore() = default;

Result<std::shared_ptr<DataStore>> DataStore::Open(const std::string& dbFilePath) {
  return Open(dbFilePath, StoreOptions{});
}

Result<std::shared_ptr<DataStore>> DataStore::Open(const std::string& dbFilePath, StoreOptions options) {
  auto engine = StoreEngine::Open(dbFilePath, std::move(options));
  if (!engine) return Fail(engine.error());
  // The constructor is private, so std::make_shared cannot reach it and the store is allocated
  // with new.
  return std::shared_ptr<DataStore>(new DataStore(std::move(*engine)));
}

std::string DataStore::Path() const { return engine_->Path(); }

// A lifetime of 0 asks the engine for a plain set; WriteKeyValTTL refuses anything below 1, so 0
// never stands for a real lifetime.
Status DataStore::WriteKeyVal(const std::string& key, std::string_view val) { return engine_->Set(key, val, 0); }

Status DataStore::WriteKeyValTTL(const std::string& key, std::string_view val, int64_t ttlSeconds) {
  // A lifetime below one second cannot be written: "ex 0" is no valid
  // command for the data file's format.
  if (ttlSeconds < 1) return Fail("invalid expire time", ErrorKind::kInvalidArgument);
  return engine_->Set(key, val, ttlSeconds);
}

Status DataStore::WriteKeyValAsInt(const std::string& key, int64_t val) {
  return WriteKeyVal(key, std::to_string(val));
}

Status DataStore::WriteKeyValAsTime(const std::string& key, const Time& val) {
  return WriteKeyVal(key, val.Format());
}

Result<std::string> DataStore::GetVal(const std::string& key) { return engine_->Get(key); }

// A stored value that is not an integer comes back as ParseInt's error; "not found" passes through
// unchanged.
Result<int64_t> DataStore::GetValAsInt(const std::string& key) {
  auto val = engine_->Get(key);
  if (!val) return Fail(val.error());
  return ParseInt(*val);
}

Result<bool> DataStore::GetValAsBool(const std::string& key) {
  auto val = engine_->Get(key);
  if (!val) return Fail(val.error());
  return ParseBool(*val);
}

Result<Time> DataStore::GetValAsTime(const std::string& key) {
  auto val = engine_->Get(key);
  if (!val) return Fail(val.error());
  return Time::Parse(*val);
}

Result<std::map<std::string, std::string>> DataStore::GetPairs(std::string_view keyPrefix) {
  return engine_->Scan(keyPrefix);
}

void DataStore::ForEachPair(std::string_view keyPrefix, const std::function<void(Entry&)>& fn) {
  engine_->ScanEach(keyPrefix, fn);
}

Result<std::string> DataStore::DeleteKey(const std::string& key) { return engine_->Delete(key); }

namespace {

// lexically_normal folds the path without touching the file system, so "/data/./x/../vl.db"
// becomes "/data/vl.db" and two spellings compare equal as strings. When absolute fails, the path
// is used as given.
std::string CleanAbsolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

// "2006/01/02 15:04:05 Could not open data file path<error>": the line
// start-up prints on standard error before it exits 1.
Error couldNotOpen(const Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // The cause is appended straight after "path" with no separator, matching the line start-up
  // prints.
  return Error(std::string(stamp) + "Could not open data file path" + err.Text(), err.Kind());
}

Status makeDataDir(const std::string& dataFilePath) {
  if (auto st = MakeParentDirs(dataFilePath); !st) {
    return Fail(Sprintf("Errors: %s, %s", "Could not create path for data file", st.error().Text().c_str()),
                st.error().Kind());
  }
  return Ok();
}

}  // namespace

StoreSlot::StoreSlot() = default;
StoreSlot::~StoreSlot() = default;

Status StoreSlot::Claim(const std::string& dataFilePath) {
  // A configuration without a data file: Open reports it.
  if (dataFilePath.empty()) return Ok();
  if (auto st = makeDataDir(dataFilePath); !st) return st;
  MutexLock init(initMu_);
  // A claim on the same file, in any spelling, is kept. Any other claim is released before
  // Acquire, so the slot never holds two locks, and claim_ stays empty if Acquire fails.
  if (claim_ && claim_->Claims(dataFilePath)) return Ok();
  claim_.reset();
  auto lock = DataFileLock::Acquire(dataFilePath);
  if (!lock) return Fail(lock.error());
  claim_ = std::move(*lock);
  return Ok();
}

Status StoreSlot::Open(const std::string& dataFilePath) {
  if (auto st = makeDataDir(dataFilePath); !st) return st;
  MutexLock init(initMu_);
  std::string clean = CleanAbsolute(dataFilePath);
  {
    MutexLock lk(mu_);
    // Reopening the open file is a no-op and leaves claim_ untouched.
    if (db_ && path_ == clean) return Ok();
  }
  StoreOptions options;
  // The store takes over start-up's claim; from here it follows the file.
  options.lock = std::move(claim_);
  auto store = DataStore::Open(dataFilePath, std::move(options));
  if (!store) return Fail(couldNotOpen(store.error()));
  std::shared_ptr<DataStore> old;
  {
    // Only the handle swap happens under mu_; the old store's shutdown, including its fsync, runs
    // after the lock is released, so concurrent Get calls are not held up.
    MutexLock lk(mu_);
    old = std::move(db_);
    db_ = std::move(*store);
    path_ = clean;
  }
  // The old store closes (upkeep stopped, file synced) once the last
  // operation still holding it lets go; here when none does.
  old.reset();
  return Ok();
}

Status StoreSlot::Move(const std::string& newPath) {
  MutexLock init(initMu_);
  std::shared_ptr<DataStore> db = Get();
  if (!db) return Fail("the data file is not open", ErrorKind::kIO);
  if (auto st = db->Engine().MoveTo(newPath); !st) return st;
  MutexLock lk(mu_);
  // Set does not take initMu_, so db_ may have been replaced during the move; the path is updated
  // only if the moved store is still the current one.
  if (db_ == db) path_ = CleanAbsolute(newPath);
  return Ok();
}

std::shared_ptr<DataStore> StoreSlot::Get() const {
  MutexLock lk(mu_);
  return db_;
}

void StoreSlot::Set(std::shared_ptr<DataStore> db) {
  std::shared_ptr<DataStore> old;
  {
    MutexLock lk(mu_);
    old = std::move(db_);
    // path_ is derived from the new store's own path, and is empty when the slot is cleared.
    path_ = db ? CleanAbsolute(db->Path()) : std::string();
    // old is declared outside the block, so the previous store is released only after mu_ is
    // unlocked.
    db_ = std::move(db);
  }
}

}  // namespace vl
