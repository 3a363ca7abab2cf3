#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/dirs.h"

namespace vl {
namespace {

Error PathError(const char* op, const std::string& path, int err = errno) {
  return Error::FromErrno(err, std::string(op) + " " + path);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

bool FileExists(const std::string& filename) {
  struct stat st {};
  return ::stat(filename.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> CanonicalPath(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs) return abs;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(*abs, ec);
  // A component that exists but cannot be examined (no permission): the
  // lexical form is the best answer there is.
  if (ec) return *abs;
  return CleanPath(p.string());
}

bool SamePlace(const std::string& a, const std::string& b) {
  auto ca = CanonicalPath(a);
  auto cb = CanonicalPath(b);
  if (ca && cb && *ca == *cb) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool PathWithin(const std::string& path, const std::string& dir) {
  auto cp = CanonicalPath(path);
  auto cd = CanonicalPath(dir);
  if (!cp || !cd) return false;
  if (*cd == "/") return *cp != "/";
  return cp->size() > cd->size() && cp->compare(0, cd->size(), *cd) == 0 && (*cp)[cd->size()] == '/';
}

Status CopyFile(const std::string& src, const std::string& dst) {
  // Opening dst would empty src when both name the same file.
  if (SamePlace(src, dst)) {
    return Fail("copy " + src + " to " + dst + ": the target is the source", ErrorKind::kInvalidArgument);
  }
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(PathError("open", src));
  // Owner-only until src's permissions are given below: the copy may be the
  // configuration file, which holds the key of every stored secret.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(PathError("open", dst));

  char buf[64 * 1024];
  for (;;) {
    const ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src));
    }
    if (r == 0) break;
    if (auto st = WriteAll(out.get(), buf, static_cast<size_t>(r), dst); !st) return st;
  }
  if (::fsync(out.get()) != 0) return Fail(PathError("sync", dst));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", src));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Fail(PathError("chmod", dst));
  if (::close(out.release()) != 0) return Fail(PathError("close", dst));
  return Ok();
}


Status MakeParentDirs(const std::string& path) { return MakeDirAll(DirName(path), 0740); }

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PathError("open", dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status CopyDir(const std::string& sourceDir, const std::string& destDir) {
  const std::string src = CleanPath(sourceDir);
  const std::string dst = CleanPath(destDir);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src));
  if (!S_ISDIR(st.st_mode)) return Fail("source is not a directory", ErrorKind::kInvalidArgument);
  // A destination inside the source would be copied into itself without end.
  if (SamePlace(src, dst) || PathWithin(dst, src)) {
    return Fail("copy " + src + " to " + dst + ": the target is the source or lies inside it",
                ErrorKind::kInvalidArgument);
  }
  if (auto s = MakeDirAll(dst, st.st_mode & 07777); !s) return s;

  auto names = ListDir(src);
  if (!names) return Fail(names.error());

  for (const std::string& name : *names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    // An entry gone since the listing (a log backup pruned meanwhile) is
    // not copied and no error.
    struct stat est {};
    if (::lstat(from.c_str(), &est) != 0) {
      if (errno == ENOENT) continue;
      return Fail(PathError("lstat", from));
    }
    if (S_ISLNK(est.st_mode)) continue;
    Status s = S_ISDIR(est.st_mode) ? CopyDir(from, to) : CopyFile(from, to);
    if (!s && ::lstat(from.c_str(), &est) != 0 && errno == ENOENT) continue;
    if (!s) return s;
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Status SyncParentDir(const std::string& path) {
  const std::string dir = DirName(path);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir));
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto resolved = CanonicalPath(path);
    if (!resolved) return Fail(resolved.error());
    target = *resolved;
  }
  const std::string tmp = target + ".tmp";
  // A leftover of a crash may carry other permissions or another owner;
  // it is replaced, never reused.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", tmp));
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return Fail(PathError("open", tmp));
  auto abandon = [&](Error e) -> Status {
    ::close(out.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask may have taken bits that the caller asked for.
  if (::fchmod(out.get(), mode) != 0) return abandon(PathError("chmod", tmp));
  if (auto st = WriteAll(out.get(), content.data(), content.size(), tmp); !st) return abandon(st.error());
  if (::fsync(out.get()) != 0) return abandon(PathError("sync", tmp));
  if (::close(out.release()) != 0) {
    Error e = PathError("close", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = PathError("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // The new content is in place and is what the caller now relies on; a
  // failed sync of the folder only weakens its durability across a power
  // loss, so it is not reported as a failed replace.
  (void)SyncParentDir(target);
  return Ok();
}

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::FromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace vl
