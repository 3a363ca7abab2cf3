// Directory creation shared by every layer (the log, the configuration and
// the data file all create their folders on first use).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vl {

// Creates `dir` and its missing parents with `mode` (umask applies), like
// "mkdir -p". An existing directory is fine. Error text: "mkdir <path>: <cause>".
Status MakeDirAll(const std::string& dir, mode_t mode);

}  // namespace vl
