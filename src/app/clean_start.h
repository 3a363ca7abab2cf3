// The clean start: removes the data, log and configuration files named by
// the existing configuration so start-up creates fresh ones.
#pragma once

#include <string>

#include "base/error.h"
#include "data/service_data.h"

namespace vl {

// Loads `data`'s configuration file, claims its data file (kept by `data`'s
// store), prints what it removes, then removes the data file (if present),
// the log file (if present) and the configuration file. Rotated log backups
// are kept.
Status cleanStart(ServiceData& data);

// The clean start when no configuration file exists but the data file
// does: claims it for `store`, prints what it removes, then removes the data
// file and the log file (if present) named by the flags.
Status cleanStartWithoutConfig(StoreSlot& store, const std::string& dataPath, const std::string& logPath);

}  // namespace vl
