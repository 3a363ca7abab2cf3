#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "util/files.h"

namespace vl {
namespace {

std::string canonical(const std::string& path) {
  auto c = CanonicalPath(path);
  return c ? *c : CleanPath(path);
}

// The holder's pid as written in the lock file, or "" when unreadable.
std::string holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string pid(buf, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

std::string DataFileLockPath(const std::string& dataFilePath) { return canonical(dataFilePath) + ".lock"; }

DataFileLock::DataFileLock(int fd, std::string dataPath, std::string lockPath)
    : fd_(fd), dataPath_(std::move(dataPath)), lockPath_(std::move(lockPath)) {}

DataFileLock::~DataFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool DataFileLock::Claims(const std::string& dataFilePath) const { return canonical(dataFilePath) == dataPath_; }

void DataFileLock::Remove() {
  if (fd_ < 0) return;
  // Unlinked while still held: a process that opened the old lock file
  // meanwhile finds, once it holds the lock, that the path names another
  // file (or none) and tries again (see Acquire).
  ::unlink(lockPath_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool DataFileLock::HeldElsewhere(const std::string& dataFilePath) {
  if (dataFilePath.empty()) return false;
  const std::string lockPath = canonical(dataFilePath) + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops the probe's lock with the descriptor
  return held;
}

Result<std::unique_ptr<DataFileLock>> DataFileLock::Acquire(const std::string& dataFilePath) {
  // No lock file beside something that can never be the data file (it
  // would land next to the working directory or the folder).
  if (dataFilePath.empty()) return Fail(Error::FromErrno(ENOENT, "open "));
  struct stat existing {};
  if (::stat(dataFilePath.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return Fail(Error::FromErrno(EISDIR, "open " + dataFilePath));
  }
  const std::string dataPath = canonical(dataFilePath);
  const std::string lockPath = dataPath + ".lock";
  // A few rounds: each is repeated only when a holder removed the lock
  // file between our open and our lock.
  for (int round = 0; round < 8; ++round) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + lockPath));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return Fail(Error::FromErrno(err, "lock " + lockPath));
      }
      const std::string pid = holderPid(fd);
      ::close(fd);
      const std::string holder = pid.empty() ? "" : "pid " + pid + ", ";
      return Fail(Sprintf("the data file %s is in use by another vornlink process (%slock file %s); only one "
                          "process may use a data file",
                          dataPath.c_str(), holder.c_str(), lockPath.c_str()),
                  ErrorKind::kIO);
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(lockPath.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    // The pid is for people reading the error of a refused second process.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return std::unique_ptr<DataFileLock>(new DataFileLock(fd, dataPath, lockPath));
  }
  return Fail("lock " + lockPath + ": the lock file keeps being replaced", ErrorKind::kIO);
}

}  // namespace vl
