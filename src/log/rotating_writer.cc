#include "log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/dirs.h"
#include "base/strings.h"

namespace vl {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxMB = 100;
constexpr size_t kStampLen = 23;  // "YYYY-MM-DDTHH-MM-SS.mmm"

// A log file path cut into its directory ("" when it has none), the file name
// up to its last dot and the extension from that dot ("" without a dot).
struct NameParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

NameParts splitName(const std::string& path) {
  NameParts p;
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    p.dir = path.substr(0, slash + 1);  // keeps the slash; "/" for files in the root
    base = path.substr(slash + 1);
  }
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  } else {
    p.stem = base;
  }
  return p;
}

std::string listDir(const NameParts& p) { return p.dir.empty() ? "." : p.dir; }

std::string formatStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<int64_t>(sec) * 1000);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  return Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" (UTC) strictly; false when the text is not
// such a time (then the file is not a backup).
bool parseStamp(std::string_view s, time_t* out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  struct tm want = tm;
  time_t t = timegm(&tm);
  // timegm normalises out-of-range fields; a date that changed is not a date.
  if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
      tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec) {
    return false;
  }
  *out = t;
  return true;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string fileName, int maxSizeMB, int maxAgeDays)
    : fileName_(std::move(fileName)),
      maxBytes_((maxSizeMB > 0 ? maxSizeMB : kDefaultMaxMB) * kMegabyte),
      maxAgeDays_(maxAgeDays) {}

RotatingWriter::~RotatingWriter() {
  {
    MutexLock lock(pruneMu_);
    stopping_ = true;
  }
  pruneCv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status RotatingWriter::Write(std::string_view line) {
  const int64_t len = static_cast<int64_t>(line.size());
  if (len > maxBytes_) {
    return Fail(Sprintf("write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                        static_cast<long long>(maxBytes_)),
                ErrorKind::kInvalidArgument);
  }
  MutexLock lock(mu_);
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(len); !st) return st;
  }
  if (size_ + len > maxBytes_) {
    if (auto st = rotate(); !st) return st;
  }
  Status st = writeAll(fd_, line);
  // A failed write may still have appended part of the line; re-read the size
  // at the next write instead of guessing.
  if (!st) {
    ::close(fd_);
    fd_ = -1;
    return st;
  }
  size_ += len;
  return Ok();
}

Status RotatingWriter::openExistingOrNew(int64_t writeLen) {
  requestPrune();
  struct stat st;
  if (::stat(fileName_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew(false);
    return Fail(Error::FromErrno(errno, "error getting log file info"));
  }
  if (st.st_size + writeLen >= maxBytes_) return rotate();
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be appended to is moved aside for a new one.
  if (fd < 0) return openNew(true);
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::openNew(bool moveAside) {
  const NameParts parts = splitName(fileName_);
  if (!parts.dir.empty()) {
    if (auto st = MakeDirAll(parts.dir, 0744); !st) {
      return Fail(Error("can't make directories for new logfile: " + st.error().Text(), ErrorKind::kIO));
    }
  }
  mode_t mode = 0644;
  bool rotated = false;
  struct stat st;
  if (moveAside && ::stat(fileName_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would share a name; step forward
    // so no backup is ever overwritten (the name order stays the age order).
    auto t = std::chrono::system_clock::now();
    std::string backup = BackupName(fileName_, t);
    for (int i = 0; i < 1000 && pathExists(backup); ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(fileName_, t);
    }
    if (::rename(fileName_.c_str(), backup.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "can't rename log file"));
    }
    rotated = true;
  }
  // No O_TRUNC: while InitLogger replaces the writer, the old and the new one
  // may both create this file, and the first one's lines must stay.
  int fd = ::open(fileName_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "can't open new logfile"));
  if (rotated) ::fchmod(fd, mode);  // the old file's mode exactly, whatever the umask
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "error getting log file info"));
  }
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto st = openNew(true); !st) return st;
  requestPrune();
  return Ok();
}

void RotatingWriter::requestPrune() {
  if (maxAgeDays_ <= 0) return;
  {
    MutexLock lock(pruneMu_);
    if (stopping_) return;
    pruneRequested_ = true;
    if (!pruner_.joinable()) pruner_ = std::thread(&RotatingWriter::pruneLoop, this);
  }
  pruneCv_.notify_one();
}

void RotatingWriter::pruneLoop() {
  pruneMu_.lock();
  for (;;) {
    while (!pruneRequested_ && !stopping_) pruneCv_.wait(pruneMu_);
    // A request made before the stop is still served, so a writer never
    // leaves expired backups behind because it was closed quickly.
    if (!pruneRequested_) break;
    pruneRequested_ = false;
    pruneMu_.unlock();
    pruneExpired();
    pruneMu_.lock();
  }
  pruneMu_.unlock();
}

void RotatingWriter::pruneExpired() const {
  const NameParts parts = splitName(fileName_);
  const std::string prefix = parts.stem + "-";
  const std::string dir = listDir(parts);
  const time_t cutoff =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - time_t{maxAgeDays_} * 86400;

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> expired;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + kStampLen + parts.ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(parts.ext)) continue;
    time_t stamp;
    if (!parseStamp(name.substr(prefix.size(), kStampLen), &stamp)) continue;
    if (stamp < cutoff) expired.emplace_back(parts.dir + std::string(name));
  }
  ::closedir(d);
  for (const std::string& path : expired) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  }
}

std::string BackupName(const std::string& fileName, std::chrono::system_clock::time_point t) {
  const NameParts parts = splitName(fileName);
  return parts.dir + parts.stem + "-" + formatStamp(t) + parts.ext;
}

std::vector<std::string> LogFileSet(const std::string& logFileName) {
  const NameParts parts = splitName(logFileName);
  std::vector<std::string> files;
  DIR* d = ::opendir(listDir(parts).c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < parts.stem.size() + parts.ext.size()) continue;
    if (!name.starts_with(parts.stem) || !name.ends_with(parts.ext)) continue;
    std::string path = parts.dir + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back(std::move(path));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vl
