/*
 * Removes the files a previous run left, so the next start-up creates fresh ones, working either
 * from the paths in the loaded configuration or from paths given directly. Both entry points claim
 * the data file before touching anything, print the paths, then remove the data file and the log
 * file, stopping at the first failure. cleanStart also removes the configuration file last,
 * without checking first that it exists.
 */
#include "app/clean_start.h"

#include <cerrno>
#include <cstdio>

#include "data/app_config.h"
#include "util/files.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {
namespace {

// Answers Ok when std::remove succeeds; otherwise logs `what` at error level, echoed to the
// console, and answers an error built from errno that names the path.
Status removeFile(const std::string& path, const char* what) {
  if (std::remove(path.c_str()) == 0) return Ok();
  Error e = Error::FromErrno(errno, "remove " + path);
  Log(kError, what, Echo::kConsole);
  return Fail(e);
}

}  // namespace

Status cleanStart(ServiceData& data) {
  if (auto st = data.config.Load(); !st) return st;
  const AppConfig cfg = data.config.Get();
  // A process still running on these files keeps them: removing its data
  // file would lose everything it writes from now on.
  if (auto st = data.store.Claim(cfg.DataFilePath); !st) return st;
  std::printf("Clean - removing:\n  config: %s\n  data: %s\n  log: %s\n", cfg.AppConfigFilePath.c_str(),
              cfg.DataFilePath.c_str(), cfg.LogFilePath.c_str());
  std::fflush(stdout);
  if (FileExists(cfg.DataFilePath)) {
    if (auto st = removeFile(cfg.DataFilePath, "Could not remove Data file"); !st) return st;
  }
  if (FileExists(cfg.LogFilePath)) {
    if (auto st = removeFile(cfg.LogFilePath, "Could not remove Log file"); !st) return st;
  }
  return removeFile(cfg.AppConfigFilePath, "Could not remove AppConfig file");
}

Status cleanStartWithoutConfig(StoreSlot& store, const std::string& dataPath, const std::string& logPath) {
  if (auto st = store.Claim(dataPath); !st) return st;
  std::printf("Clean - removing:\n  data: %s\n  log: %s\n", dataPath.c_str(), logPath.c_str());
  std::fflush(stdout);
  // No existence check here, unlike the log file, so a missing data file is answered as an error.
  if (auto st = removeFile(dataPath, "Could not remove Data file"); !st) return st;
  if (FileExists(logPath)) return removeFile(logPath, "Could not remove Log file");
  return Ok();
}

}  // namespace vl
