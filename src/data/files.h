// File helpers used when the administrator moves the application's files.
#pragma once

#include <string>

#include "base/error.h"

namespace vl {

// True when the path can be examined and is not a directory.
bool FileExists(const std::string& filename);
Status CopyFile(const std::string& src, const std::string& dst);
Status CopyDir(const std::string& sourceDir, const std::string& destDir);
// Creates the directory holding `path` with all parents, permission 0740.
Status MakeParentDirs(const std::string& path);
// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Absolute form of `path` against the working directory, cleaned lexically.
Result<std::string> AbsPath(const std::string& path);

}  // namespace vl
