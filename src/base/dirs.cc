/*
 * Creates a directory and any missing parents, and accepts directories that already exist or that
 * appear while it runs.
 */
#include "base/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace vl {

Status MakeDirAll(const std::string& dir, mode_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  // Create each missing component from the top down; another process may
  // create one meanwhile.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts at pos + 1 so that a leading slash is not a component of its own: "/a/b"
    // tries "/a" and then "/a/b". A doubled slash yields a part ending in '/', which is skipped.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Anything other than a directory already sitting at a component is reported as ENOTDIR.
    return Fail(Error::FromErrno(err == EEXIST ? ENOTDIR : err, "mkdir " + part));
  }
  return Ok();
}

}  // namespace vl
