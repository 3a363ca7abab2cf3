#include "sync/run_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "data/app_config.h"
#include "data/sync_run.h"
#include "log/log.h"
#include "log/rotating_writer.h"

namespace vl {
namespace {

// Large reads keep the scan close to the speed of the disk or page cache;
// the 4096-byte line pieces are cut logically, independent of the reads.
constexpr size_t kReadBytes = size_t{1} << 20;
constexpr size_t kWriteBytes = 4096;

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? std::string(env) : std::string("/tmp");
}

// The mode as type and special-bit letters followed by nine permission
// characters ("drwxr-xr-x", "dtrwxrwxrwx" for a sticky directory).
std::string modeString(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// Writes "test" into dir/name and removes it again.
Status probeWrite(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  Status st = Ok();
  if (::write(fd, "test", 4) != 4) st = Fail(Error::FromErrno(errno, "write " + path));
  ::close(fd);
  ::unlink(path.c_str());
  return st;
}

// The output side: a 4096-byte buffer in front of the file, flushed after
// each written line.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBytes); }

  Status Write(std::string_view a, std::string_view b = {}) {
    for (std::string_view part : {a, b, std::string_view("\n")}) {
      while (!part.empty()) {
        if (buf_.size() == kWriteBytes) {
          if (auto st = Flush(); !st) return st;
        }
        size_t n = std::min(part.size(), kWriteBytes - buf_.size());
        buf_.append(part.substr(0, n));
        part.remove_prefix(n);
      }
    }
    return Ok();
  }

  Status Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        buf_.clear();  // a failed line is dropped, not retried with the next one
        return Fail(Error::FromErrno(err, "write"));
      }
      done += static_cast<size_t>(n);
    }
    buf_.clear();
    return Ok();
  }

 private:
  int fd_;
  std::string buf_;
};

// Scans one log file. Lines are cut at "\n"; a line is examined in pieces of
// kSyncLogPieceBytes from its start. Only lines holding a candidate match are
// looked at piece by piece, so the scan runs at memmem speed.
class Scanner {
 public:
  Scanner(std::string_view tag, LineWriter& out, const std::string& logId)
      : tag_(tag), removal_(" " + std::string(tag)), out_(out), logId_(logId) {}

  // Reads fd up to `limit` bytes (its size when opened).
  void Scan(int fd, off_t limit) {
    std::unique_ptr<char[]> buf(new char[kReadBytes]);
    size_t len = 0;  // buf[0, len): unprocessed bytes; buf[0] starts a piece
    off_t left = limit;
    bool eof = false;
    while (!eof) {
      size_t want = kReadBytes - len;
      if (static_cast<off_t>(want) > left) want = static_cast<size_t>(left);
      ssize_t n = want == 0 ? 0 : ::read(fd, buf.get() + len, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof = true;  // end of file or the first read error
      else {
        len += static_cast<size_t>(n);
        left -= n;
      }
      size_t end;  // process buf[0, end)
      if (eof) {
        end = len;
      } else {
        const void* nl = memrchr(buf.get(), '\n', len);
        end = nl ? static_cast<const char*>(nl) - buf.get() + 1 : 0;
      }
      if (end == 0 && len == kReadBytes) {
        // One line fills the buffer: its whole pieces are final.
        end = len - len % kSyncLogPieceBytes;
        scanPieces(buf.get(), end);
      } else {
        scanLines(buf.get(), end);
      }
      std::memmove(buf.get(), buf.get() + end, len - end);
      len -= end;
    }
  }

 private:
  // buf[0, end) holds whole lines (the last one may lack its "\n" at the end
  // of the file); buf[0] begins a line or a piece boundary of one.
  void scanLines(const char* buf, size_t end) {
    size_t pos = 0;
    while (pos < end) {
      const void* hit = memmem(buf + pos, end - pos, tag_.data(), tag_.size());
      if (!hit) return;
      size_t h = static_cast<const char*>(hit) - buf;
      const void* before = h > pos ? memrchr(buf + pos, '\n', h - pos) : nullptr;
      size_t lineStart = before ? static_cast<const char*>(before) - buf + 1 : pos;
      const void* nl = memchr(buf + h, '\n', end - h);
      size_t lineEnd = nl ? static_cast<const char*>(nl) - buf : end;
      scanPieces(buf + lineStart, lineEnd - lineStart);
      pos = lineEnd + 1;
    }
  }

  // The pieces of (part of) one line, from a piece boundary.
  void scanPieces(const char* line, size_t len) {
    for (size_t p = 0; p < len; p += kSyncLogPieceBytes) {
      std::string_view piece(line + p, std::min(kSyncLogPieceBytes, len - p));
      if (piece.find(tag_) != std::string_view::npos) emit(piece);
    }
  }

  void emit(std::string_view piece) {
    std::string_view head = piece, tail;
    if (size_t at = piece.find(removal_); at != std::string_view::npos) {
      head = piece.substr(0, at);
      tail = piece.substr(at + removal_.size());
    }
    auto line = [&] { return std::string(head) + std::string(tail); };
    if (auto st = out_.Write(head, tail); !st) {
      LogId(kError, logId_, Sprintf("Could not write log entry to file buffer: %s", st.error().Text().c_str()),
            Echo::kFileOnly);
      Log(kError, Sprintf("Could not write log entry to file buffer: %s", line().c_str()), Echo::kFileOnly);
      return;
    }
    if (auto st = out_.Flush(); !st) {
      LogId(kError, logId_, Sprintf("Could not flush log entry to file buffer: %s", st.error().Text().c_str()),
            Echo::kFileOnly);
      Log(kError, Sprintf("Could not write log entry to file: %s", line().c_str()), Echo::kFileOnly);
    }
  }

  const std::string_view tag_;
  const std::string removal_;
  LineWriter& out_;
  const std::string& logId_;
};

}  // namespace

Result<std::vector<std::string>> getLogFiles(const ConfigFile& config) {
  std::string path = LogFileName();
  if (path.empty()) path = config.Get().LogFilePath;
  if (path.empty()) return Fail("no log file is configured", ErrorKind::kNotFound);
  std::vector<std::string> files = LogFileSet(path);
  if (files.empty()) return Fail(Sprintf("no log files match %s", path.c_str()), ErrorKind::kNotFound);
  return files;
}

std::string syncLogFileName(const Time& startTime, const std::string& syncId) {
  std::string stamp = startTime.UTC().Format();
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  return Sprintf("%s_%s.log", stamp.c_str(), syncId.c_str());
}

Status buildPrevSyncLog(const std::string& tag, int fd, const std::vector<std::string>& logFiles,
                        const std::string& logId) {
  LineWriter out(fd);
  const std::string title = Sprintf("Sync Log: %s", tag.c_str());
  Status st = out.Write(title);
  if (st) st = out.Flush();
  if (!st) {
    LogId(kError, logId, Sprintf("Could not write log title to file buffer: %s", st.error().Text().c_str()), Echo::kFileOnly);
    Log(kError, Sprintf("Could not write log title to file buffer: %s", title.c_str()), Echo::kFileOnly);
  }
  Scanner scanner(tag, out, logId);
  for (const std::string& path : logFiles) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0) {
      Error err = Error::FromErrno(errno, "open " + path);
      if (in >= 0) ::close(in);
      LogId(kError, logId, Sprintf("Could not open log file: %s, Error: %s", path.c_str(), err.Text().c_str()),
            Echo::kFileOnly);
      return Fail(err);
    }
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    scanner.Scan(in, info.st_size);
    ::close(in);
  }
  return Ok();
}

Result<std::string> PreviousSyncLog(const ServiceData& data, const std::string& syncId) {
  auto logFiles = getLogFiles(data.config);
  if (!logFiles) {
    LogId(kError, syncId, Sprintf("Could not find log files: %s", logFiles.error().Text().c_str()), Echo::kFileOnly);
    Log(kError, "Could not find logs files", Echo::kFileOnly);
    return Fail(logFiles.error());
  }

  const SyncRun run = LoadPreviousSync(data.store, syncId);
  // An id with no stored run has no lines of its own; its empty tag would
  // match lines logged before any run started.
  if (run.Id.empty()) {
    LogId(kError, syncId, Sprintf("No stored sync run with id: %s", syncId.c_str()), Echo::kFileOnly);
    return Fail(Sprintf("no stored sync run with id %s", syncId.c_str()), ErrorKind::kNotFound);
  }

  const std::string fileName = syncLogFileName(run.TotalTime.StartTime, run.Id);
  LogId(kDebug, syncId, Sprintf("Generated filename for previous sync log: %s", fileName.c_str()), Echo::kFileOnly);
  const std::string dir = tempDir();
  LogId(kDebug, syncId, Sprintf("Temporary Directory: %s", dir.c_str()), Echo::kFileOnly);

  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    const int statErr = errno;
    const Error err = Error::FromErrno(statErr, "stat " + dir);
    LogId(kError, syncId, Sprintf("Error retrieving tempDir info: %s", err.Text().c_str()), Echo::kFileOnly);
    if (statErr == ENOENT) {
      LogId(kError, syncId,
            Sprintf("Temporary directory does not exist: %s, Error: %s", dir.c_str(), err.Text().c_str()), Echo::kFileOnly);
    }
  } else {
    LogId(kDebug, syncId, Sprintf("Temporary directory permissions: %s", modeString(info.st_mode).c_str()), Echo::kFileOnly);
  }
  if (auto st = probeWrite(dir, "test_write.tmp"); !st) {
    LogId(kError, syncId,
          Sprintf("Temporary directory is not writable: %s, Error: %s", dir.c_str(), st.error().Text().c_str()),
          Echo::kFileOnly);
  }
  // The id comes from the store, but a name that could leave the temporary
  // directory is refused rather than only reported.
  if (fileName.find_first_of("/\\") != std::string::npos) {
    LogId(kError, syncId, Sprintf("Invalid filename: %s contains forbidden characters", fileName.c_str()), Echo::kFileOnly);
    return Fail(Sprintf("Invalid filename: %s contains forbidden characters", fileName.c_str()),
                ErrorKind::kInvalidArgument);
  }
  if (auto st = probeWrite(dir, "disk_space_test.tmp"); !st) {
    LogId(kError, syncId,
          Sprintf("Insufficient disk space in temporary directory: %s, Error: %s", dir.c_str(),
                  st.error().Text().c_str()),
          Echo::kFileOnly);
  }

  // The random suffix after ".log" keeps concurrent extracts apart.
  std::string path = dir + "/" + fileName + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    const Error err = Error::FromErrno(errno, "create " + dir + "/" + fileName);
    LogId(kError, syncId,
          Sprintf("Could not create previous sync log file: %s, Error: %s", fileName.c_str(), err.Text().c_str()),
          Echo::kFileOnly);
    Log(kError, "Could not create previous sync log file", Echo::kFileOnly);
    return Fail(err);
  }

  Status st = buildPrevSyncLog(Sprintf("{id:%s}", run.Id.c_str()), fd, *logFiles, syncId);
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno, "close " + path));
  if (!st) {
    LogId(kError, syncId,
          Sprintf("Could not build log entries for previous sync log file: %s, Error: %s", path.c_str(),
                  st.error().Text().c_str()),
          Echo::kFileOnly);
    Log(kError, "Could not build log entries for previous sync log file", Echo::kFileOnly);
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return path;
}

}  // namespace vl
