// File helpers used when the administrator moves the application's files and
// when a whole file is replaced. Free of shared state; safe from any thread. Errors carry the operation and
// path ("open /x/y: No such file or directory"), kind kNotFound or kIO.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl {

// True when the path can be examined and is not a directory.
bool FileExists(const std::string& filename);
// Copies the bytes of src to dst (created owner-only, or emptied), flushes
// dst to stable storage and gives it src's permissions.
// A dst that is src itself, however spelled ("//", "./", a trailing "/", a
// symbolic or hard link), is refused (kInvalidArgument) and left untouched.
Status CopyFile(const std::string& src, const std::string& dst);
// The names in `dir` but "." and "..", in name order.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// Copies the tree under sourceDir into destDir (created with sourceDir's
// permissions when missing), in name order: files by CopyFile, directories
// recursively; symbolic links are skipped. Same-named files are overwritten,
// others left alone. An entry removed while the copy runs is skipped. The
// first error stops the copy; what was copied stays.
// Error "source is not a directory" when sourceDir is something else; a
// destDir that is sourceDir or lies inside it (compared as canonical paths)
// is refused (kInvalidArgument) before anything is created.
Status CopyDir(const std::string& sourceDir, const std::string& destDir);
// The absolute path with every symbolic link, "." and ".." of its existing
// part resolved and the rest cleaned lexically; the same place spelled two
// ways answers the same text. Errors: the working directory cannot be read.
Result<std::string> CanonicalPath(const std::string& path);
// True when both paths name the same place: equal canonical paths, or two
// existing entries with the same device and inode (hard links).
bool SamePlace(const std::string& a, const std::string& b);
// True when `path` lies strictly below `dir` (canonical paths, whole
// components: "/a/bc" is not below "/a/b").
bool PathWithin(const std::string& path, const std::string& dir);
// Creates the directory holding `path` with all parents, permission 0740.
Status MakeParentDirs(const std::string& path);
// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Replaces the content of `path` so that a crash at any moment leaves either
// the old or the new content, never a mix or an empty file: writes
// "<path>.tmp" (a leftover of an earlier crash is removed first) with
// permission `mode` exactly, fsyncs it, renames it over `path` and fsyncs
// the folder (best effort: the rename has happened by then). A symbolic
// link at `path` is followed: its target is replaced. On failure the
// temporary file is removed and `path` is untouched. Not safe against a
// concurrent replace of the same path: callers serialise.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);
// fsyncs the folder holding `path`, which makes a rename there durable.
Status SyncParentDir(const std::string& path);
// Absolute form of `path` against the working directory, cleaned lexically.
Result<std::string> AbsPath(const std::string& path);
// The shortest equivalent path by lexical processing alone: repeated
// slashes, "." and inner ".." removed; "" becomes ".". No links resolved.
std::string CleanPath(std::string_view path);
// The directory part of a path, cleaned ("a/b" -> "a", "b" -> ".").
std::string DirName(std::string_view path);

}  // namespace vl
