#include "store/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/process_metrics.h"
#include "base/strings.h"
#include "util/files.h"
#include "store/format.h"
#include "store/loader.h"
#include "store/lock.h"
#include "log/log.h"

namespace vl {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Deadlines further out than this are clamped, which keeps deadline
// arithmetic far from int64 overflow.
constexpr int64_t kMaxLifetimeNanos = 100LL * 366 * 24 * 3600 * kNanosPerSecond;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t LifetimeNanos(int64_t seconds) {
  if (seconds >= kMaxLifetimeNanos / kNanosPerSecond) return kMaxLifetimeNanos;
  return seconds * kNanosPerSecond;
}

// Whole seconds left before `deadline` (rounded down).
int64_t SecondsLeft(int64_t deadline, int64_t now) { return (deadline - now) / kNanosPerSecond; }

// A temporary file beside the data file: owner-only whatever the umask
// (it becomes the data file), emptied when a leftover exists.
int openTemp(const std::string& tmpPath) {
  int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Makes a completed rename durable; a failure here loses nothing that the
// next sync of the file would not also lose, so it is not reported.
void SyncDir(const std::string& path) {
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

StoreEngine::StoreEngine(std::string path, int fd, std::shared_ptr<DataFileLock> lock, StoreOptions options)
    : options_(std::move(options)), fd_(fd), path_(std::move(path)), lock_(std::move(lock)) {
  options_.lock.reset();  // held as lock_, which follows the file
  if (!options_.pwriteFn) options_.pwriteFn = [](int f, const void* b, size_t n, off_t o) { return ::pwrite(f, b, n, o); };
  if (!options_.clock) options_.clock = SteadyNanos;
  if (options_.rewriteStepKeys == 0) options_.rewriteStepKeys = 1;
}

Result<std::unique_ptr<StoreEngine>> StoreEngine::Open(const std::string& path, StoreOptions options) {
  std::shared_ptr<DataFileLock> lock = options.lock;
  if (!lock || !lock->Claims(path)) {
    auto acquired = DataFileLock::Acquire(path);
    if (!acquired) return Fail(acquired.error());
    lock = std::move(*acquired);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::FromErrno(errno, "stat " + path);
    ::close(fd);
    return Fail(e);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<StoreEngine> engine(new StoreEngine(path, fd, std::move(lock), std::move(options)));
  // Lifetimes of "set .. ex N" run from the file's last modification.
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - modified).count();
  int64_t now = engine->now();

  FdSource src(fd);
  int64_t failedAt = 0;
  auto consumed = ReplayCommands(
      src, [&](ReplayCommand& cmd) { return engine->applyReplayed(cmd, elapsed, now); }, &failedAt);
  if (!consumed) {
    // The destructor only syncs and closes: the file stays as it was.
    const Error& e = consumed.error();
    return Fail(Error(Sprintf("%s in the command at byte offset %lld of %s", e.Text().c_str(),
                              static_cast<long long>(failedAt), path.c_str()),
                      e.Kind()));
  }
  {
    WriterLock lk(engine->mu_);
    engine->size_ = engine->baseSize_ = *consumed;
  }
  if (engine->options_.startUpkeep) {
    engine->upkeep_ = std::jthread([e = engine.get()](std::stop_token stop) { e->upkeepLoop(stop); });
  }
  return engine;
}

StoreEngine::~StoreEngine() {
  closing_ = true;
  if (upkeep_.joinable()) {
    upkeep_.request_stop();
    upkeep_.join();
  }
  MutexLock upkeep(upkeepMu_);
  if (fd_ >= 0) {
    if (dirty_) ::fdatasync(fd_);
    ::close(fd_);
  }
}

Status StoreEngine::applyReplayed(ReplayCommand& cmd, int64_t elapsedSinceModified, int64_t now) {
  switch (cmd.kind) {
    case ReplayCommand::Kind::kSet: {
      int64_t deadline = 0;
      if (cmd.hasEx) {
        int64_t left = LifetimeNanos(cmd.exSeconds < 0 ? 0 : cmd.exSeconds) - elapsedSinceModified;
        if (left < 1) {
          // The value has expired. It replaced whatever the key held
          // before, so the key is gone rather than back at an older value.
          if (auto it = index_.find(cmd.key); it != index_.end()) eraseLocked(it);
          return Ok();
        }
        deadline = now + left;
      }
      putLocked(std::move(cmd.key), std::move(cmd.value), deadline);
      return Ok();
    }
    case ReplayCommand::Kind::kDel:
      if (auto it = index_.find(cmd.key); it != index_.end()) eraseLocked(it);
      return Ok();
    case ReplayCommand::Kind::kFlush:
      expiries_.clear();
      index_.clear();
      return Ok();
  }
  return Ok();
}

void StoreEngine::putLocked(std::string&& key, std::string&& val, int64_t deadline) {
  auto [it, inserted] = index_.try_emplace(std::move(key));
  if (!inserted && it->second.deadline != 0) expiries_.erase({it->second.deadline, &it->first});
  it->second.value = std::move(val);
  it->second.deadline = deadline;
  if (deadline != 0) expiries_.insert({deadline, &it->first});
}

void StoreEngine::eraseLocked(Index::iterator it) {
  if (it->second.deadline != 0) expiries_.erase({it->second.deadline, &it->first});
  index_.erase(it);
}

Result<std::string> StoreEngine::Get(std::string_view key) const {
  int64_t t = now();
  ReaderLock lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || expired(it->second, t)) return Fail(Error::NotFound());
  return it->second.value;
}

std::map<std::string, std::string> StoreEngine::Scan(std::string_view prefix) const {
  std::map<std::string, std::string> out;
  int64_t t = now();
  ReaderLock lk(mu_);
  for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix); ++it) {
    if (!expired(it->second, t)) out.emplace_hint(out.end(), it->first, it->second.value);
  }
  return out;
}

void StoreEngine::ScanEach(std::string_view prefix, const std::function<void(Entry&)>& fn, size_t step) const {
  if (step == 0) step = 1;
  std::vector<Entry> chunk;
  chunk.reserve(step);
  std::string next(prefix);  // the first key of the next step
  bool first = true;
  for (bool done = false; !done;) {
    chunk.clear();
    {
      const int64_t t = now();
      ReaderLock lk(mu_);
      auto it = index_.lower_bound(next);
      // Past the first step, `next` is the last key already visited.
      if (!first && it != index_.end() && it->first == next) ++it;
      for (; it != index_.end() && it->first.starts_with(prefix) && chunk.size() < step; ++it) {
        const Item& item = it->second;
        if (expired(item, t)) continue;
        Entry& e = chunk.emplace_back();
        e.key = it->first;
        e.value = item.value;
        e.expires = item.deadline != 0;
        if (e.expires) e.secondsLeft = SecondsLeft(item.deadline, t);
      }
      done = it == index_.end() || !it->first.starts_with(prefix);
    }
    first = false;
    if (chunk.empty()) break;
    next = chunk.back().key;
    for (Entry& e : chunk) fn(e);
  }
}

Status StoreEngine::Set(std::string_view key, std::string_view val, int64_t ttlSeconds) {
  if (ttlSeconds < 0) return Fail("invalid expire time", ErrorKind::kInvalidArgument);
  std::string cmd;
  cmd.reserve(key.size() + val.size() + 64);
  if (ttlSeconds > 0) {
    storefmt::AppendSetEx(cmd, key, val, ttlSeconds);
  } else {
    storefmt::AppendSet(cmd, key, val);
  }
  std::string k(key);
  std::string v(val);
  int64_t t = now();
  WriterLock lk(mu_);
  // Appending first means a failed append has nothing to undo in memory.
  if (auto st = appendLocked(cmd); !st) return st;
  putLocked(std::move(k), std::move(v), ttlSeconds > 0 ? t + LifetimeNanos(ttlSeconds) : 0);
  return Ok();
}

Result<std::string> StoreEngine::Delete(std::string_view key) {
  int64_t t = now();
  WriterLock lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || expired(it->second, t)) return Fail(Error::NotFound());
  std::string cmd;
  storefmt::AppendDel(cmd, key);
  if (auto st = appendLocked(cmd); !st) return Fail(st.error());
  std::string old = std::move(it->second.value);
  eraseLocked(it);
  return old;
}

Status StoreEngine::writeFully(int fd, std::string_view bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = options_.pwriteFn(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path_));
    }
    if (n == 0) return Fail(Error::FromErrno(EIO, "write " + path_));
    // A short write (a signal, a nearly full disk) is continued, not
    // treated as a failure: the next call reports the real cause if any.
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// REQUIRES: mu_ held exclusively.
Status StoreEngine::appendLocked(std::string_view bytes) {
  if (needTruncate_) {
    if (::ftruncate(fd_, size_) != 0) return Fail(Error::FromErrno(errno, "truncate " + path_));
    needTruncate_ = false;
  }
  if (auto st = writeFully(fd_, bytes, size_); !st) {
    // Cut a partly written command off again so that the file still ends
    // on a command boundary; if even that fails, the next append retries
    // the cut before writing.
    if (::ftruncate(fd_, size_) != 0) needTruncate_ = true;
    return st;
  }
  size_ += static_cast<int64_t>(bytes.size());
  dirty_ = true;
  return Ok();
}

Status StoreEngine::ExpireDue() {
  int64_t t = now();
  WriterLock lk(mu_);
  std::string cmds;
  size_t n = 0;
  for (auto e = expiries_.begin(); e != expiries_.end() && e->first <= t; ++e, ++n) {
    storefmt::AppendDel(cmds, *e->second);
  }
  if (n == 0) return Ok();
  if (auto st = appendLocked(cmds); !st) return st;
  while (n-- > 0) {
    auto it = index_.find(*expiries_.begin()->second);
    eraseLocked(it);
  }
  return Ok();
}

Status StoreEngine::SyncIfDirty() {
  MutexLock upkeep(upkeepMu_);
  if (!dirty_.exchange(false)) return Ok();
  // fd_ only changes under upkeepMu_, so no mu_ here: writers go on
  // appending while the sync runs.
  if (::fdatasync(fd_) != 0) {
    dirty_ = true;
    return Fail(Error::FromErrno(errno, "sync " + path_));
  }
  return Ok();
}

bool StoreEngine::RewriteDue() const {
  ReaderLock lk(mu_);
  if (size_ <= options_.rewriteMinSize) return false;
  return (size_ - baseSize_) * 100 > baseSize_ * options_.rewriteGrowthPercent;
}

void StoreEngine::Tick() {
  std::string errors;
  auto note = [&errors](const Status& st) {
    if (st) return;
    if (!errors.empty()) errors += "; ";
    errors += st.error().Text();
  };
  note(ExpireDue());
  note(SyncIfDirty());
  if (!rewriting_ && RewriteDue()) note(Rewrite());
  MutexLock upkeep(upkeepMu_);
  // Logged once when it starts or changes, not at every tick it persists.
  if (!errors.empty() && errors != lastUpkeepError_) Log(kError, "Data file upkeep failed: " + errors, Echo::kFileOnly);
  lastUpkeepError_ = errors;
}

std::string StoreEngine::LastUpkeepError() const {
  MutexLock upkeep(upkeepMu_);
  return lastUpkeepError_;
}

Status StoreEngine::Rewrite() {
  if (rewriting_.exchange(true)) return Fail("rewrite already in progress");
  Status st;
  {
    MutexLock upkeep(upkeepMu_);
    st = rewriteLocked();
  }
  rewriting_ = false;
  if (st) metrics::CountDataFileRewrite();
  return st;
}

// REQUIRES: upkeepMu_ held.
Status StoreEngine::rewriteLocked() {
  int64_t start;
  {
    ReaderLock lk(mu_);
    start = size_;
  }
  const std::string tmpPath = path_ + ".tmp";
  int tfd = openTemp(tmpPath);
  if (tfd < 0) return Fail(Error::FromErrno(errno, "open " + tmpPath));
  auto abandon = [&](Error e) -> Status {
    ::close(tfd);
    ::unlink(tmpPath.c_str());
    return Fail(std::move(e));
  };

  // Copy the live keys in bounded steps; writers go on between steps and
  // whatever they append lands in the tail copied below.
  int64_t tmpSize = 0;
  std::string buf;
  std::string nextKey;
  bool first = true;
  for (bool done = false; !done;) {
    if (closing_) return abandon(Error("rewrite abandoned: store closing"));
    buf.clear();
    {
      int64_t t = now();
      ReaderLock lk(mu_);
      auto it = first ? index_.begin() : index_.lower_bound(nextKey);
      for (size_t n = 0; it != index_.end() && n < options_.rewriteStepKeys; ++it, ++n) {
        const Item& item = it->second;
        if (item.deadline == 0) {
          storefmt::AppendSet(buf, it->first, item.value);
        } else if (int64_t secs = SecondsLeft(item.deadline, t); secs >= 1) {
          storefmt::AppendSetEx(buf, it->first, item.value, secs);
        }
        // Keys with less than a second left are left out: "ex 0" is no
        // valid lifetime, and the key is about to be deleted anyway.
      }
      done = it == index_.end();
      if (!done) nextKey = it->first;
    }
    first = false;
    if (auto st = writeFully(tfd, buf, tmpSize); !st) return abandon(st.error());
    tmpSize += static_cast<int64_t>(buf.size());
  }
  // What writers appended since `start` is copied too, and the whole
  // temporary file synced, outside the exclusive lock: bytes below size_ never
  // change, and fd_ only changes under upkeepMu_, which is held here.
  int64_t copied = start;
  {
    int64_t end;
    {
      ReaderLock lk(mu_);
      end = size_;
    }
    if (auto st = copyTail(tfd, copied, end, tmpSize); !st) return abandon(st.error());
    copied = end;
  }
  if (::fdatasync(tfd) != 0) return abandon(Error::FromErrno(errno, "sync " + tmpPath));

  // Under the exclusive lock only what was appended during that sync is
  // copied. It is not synced before the rename: nothing can have synced it
  // in the old file either (syncs take upkeepMu_), so it keeps the promise
  // of any fresh append and the next tick syncs it.
  WriterLock lk(mu_);
  const bool tail = size_ > copied;
  if (auto st = copyTail(tfd, copied, size_, tmpSize); !st) return abandon(st.error());
  if (::rename(tmpPath.c_str(), path_.c_str()) != 0) {
    return abandon(Error::FromErrno(errno, "rename " + tmpPath));
  }
  // The temporary file's descriptor now names the data file.
  ::close(fd_);
  fd_ = tfd;
  size_ = baseSize_ = tmpSize;
  needTruncate_ = false;
  dirty_ = tail;
  lk.Unlock();
  SyncDir(path_);
  return Ok();
}

// REQUIRES: upkeepMu_ held; [from, to) lies below size_.
Status StoreEngine::copyTail(int tfd, int64_t from, int64_t to, int64_t& tmpSize) {
  std::string chunk(static_cast<size_t>(std::clamp<int64_t>(to - from, 0, 1 << 20)), '\0');
  for (int64_t off = from; off < to;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), to - off));
    ssize_t n = ::pread(fd_, chunk.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::FromErrno(n < 0 ? errno : EIO, "read " + path_));
    if (auto st = writeFully(tfd, std::string_view(chunk.data(), static_cast<size_t>(n)), tmpSize); !st) return st;
    off += n;
    tmpSize += n;
  }
  return Ok();
}

std::string StoreEngine::Path() const {
  ReaderLock lk(mu_);
  return path_;
}

Status StoreEngine::MoveTo(const std::string& newPath) {
  // upkeepMu_ keeps rewrites and syncs off fd_ for the whole move, so the
  // bytes below `start` cannot change while they are copied unlocked.
  MutexLock upkeep(upkeepMu_);
  int64_t start;
  {
    ReaderLock lk(mu_);
    start = size_;
    struct stat a {}, b {};
    if (::fstat(fd_, &a) == 0 && ::stat(newPath.c_str(), &b) == 0) {
      if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return Fail("move " + path_ + " to " + newPath + ": the target is the data file itself",
                    ErrorKind::kInvalidArgument);
      }
      if (S_ISDIR(b.st_mode)) return Fail(Error::FromErrno(EISDIR, "move " + path_ + " to " + newPath));
    }
  }
  // Claimed before anything is written there: another process may run on
  // newPath, and its file must not be replaced under it.
  auto newLock = DataFileLock::Acquire(newPath);
  if (!newLock) return Fail(newLock.error());
  const std::string tmpPath = newPath + ".tmp";
  int tfd = openTemp(tmpPath);
  if (tfd < 0) {
    Error e = Error::FromErrno(errno, "open " + tmpPath);
    (*newLock)->Remove();
    return Fail(e);
  }
  auto abandon = [&](Error e) -> Status {
    ::close(tfd);
    ::unlink(tmpPath.c_str());
    (*newLock)->Remove();
    return Fail(std::move(e));
  };
  int64_t tmpSize = 0;
  if (auto st = copyTail(tfd, 0, start, tmpSize); !st) return abandon(st.error());
  if (::fdatasync(tfd) != 0) return abandon(Error::FromErrno(errno, "sync " + tmpPath));

  WriterLock lk(mu_);
  if (auto st = copyTail(tfd, start, size_, tmpSize); !st) return abandon(st.error());
  if (::fdatasync(tfd) != 0) return abandon(Error::FromErrno(errno, "sync " + tmpPath));
  if (::rename(tmpPath.c_str(), newPath.c_str()) != 0) return abandon(Error::FromErrno(errno, "rename " + tmpPath));
  // Bytes past size_ left by a failed append were not copied; the new file
  // ends on a command boundary.
  ::close(fd_);
  fd_ = tfd;
  path_ = newPath;
  std::shared_ptr<DataFileLock> oldLock = std::exchange(lock_, std::move(*newLock));
  needTruncate_ = false;
  dirty_ = false;
  lk.Unlock();
  // The old file stays for the caller to remove; its place is free again.
  if (oldLock) oldLock->Remove();
  SyncDir(newPath);
  return Ok();
}

void StoreEngine::upkeepLoop(std::stop_token stop) {
  Clock& clock = SteadyClock();
  while (clock.WaitUntil(stop, clock.Now() + options_.tickInterval)) Tick();
}

int64_t StoreEngine::FileSize() const {
  ReaderLock lk(mu_);
  return size_;
}

int64_t StoreEngine::BaseSize() const {
  ReaderLock lk(mu_);
  return baseSize_;
}

size_t StoreEngine::KeyCount() const {
  ReaderLock lk(mu_);
  return index_.size();
}

}  // namespace vl
