#include "server/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include "base/thread_annotations.h"

#include "base/strings.h"
#include "data/app_config.h"
#include "util/files.h"
#include "util/interval.h"
#include "store/store.h"
#include "log/log.h"
#include "log/rotating_writer.h"

namespace vl {
namespace {

// The limits start-up gives the logger: 10 MiB files, 30 days of backups.
constexpr int kLogMaxSizeMB = 10;
constexpr int kLogMaxAgeDays = 30;

void note(std::vector<SettingsNotice>& notices, SettingsNote n, std::vector<std::string> args = {}) {
  notices.push_back(SettingsNotice{n, std::move(args)});
}

void logSaveError(const Error& err) {
  Log(kError, Sprintf("Error, %s: %s", "Error saving the data", err.Text().c_str()), Echo::kConsole);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute path that names one place: no NUL byte (the system would cut
// the path there and use another place).
bool validLocation(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

// Deletes the previous log files below `dir`; false after the first failed
// deletion.
bool removeLogFilesIn(const std::string& dir, const std::string& prefix, const std::string& keepDir,
                      const std::string& liveFile) {
  if (!keepDir.empty() && SamePlace(dir, keepDir)) return true;
  // An unreadable folder holds nothing to remove.
  const std::vector<std::string> names = ListDir(dir).value_or(std::vector<std::string>{});
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!removeLogFilesIn(path, prefix, keepDir, liveFile)) return false;
      continue;
    }
    const size_t dot = name.rfind('.');
    const bool match = name.starts_with(prefix) && dot != std::string::npos &&
                       name.substr(dot).find(".log") != std::string::npos;
    if (!match) continue;
    if (!liveFile.empty() && SamePlace(path, liveFile)) continue;
    if (::unlink(path.c_str()) != 0) return false;
  }
  return true;
}

// Appends to `to` what `from` holds past `offset`: the lines the old log
// file took between the copy of the folder and the switch of the logger.
// Both are appended to with O_APPEND, so whole lines never tear.
void appendTail(const std::string& from, off_t offset, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out >= 0) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::pread(in, buf, sizeof buf, offset);
      if (n <= 0 || ::write(out, buf, static_cast<size_t>(n)) != n) break;
      offset += n;
    }
    ::close(out);
  }
  ::close(in);
}

// Copies the log file and its rotated backups, and nothing else the folder
// holds (it may hold the configuration file with its key, or the data file),
// into the folder of `newLogPath`. A new folder inside the previous one is
// refused before anything is made: the clean-up walk of the previous folder
// would have to tell the moved files from the old ones.
Status copyLogFiles(const std::string& prevLogPath, const std::string& prevDir, const std::string& newLogPath) {
  const std::string newDir = DirName(newLogPath);
  if (PathWithin(newDir, prevDir)) {
    return Fail("the new log folder " + newDir + " lies inside the previous one", ErrorKind::kInvalidArgument);
  }
  if (auto st = MakeParentDirs(newLogPath); !st) return st;
  for (const std::string& file : LogFileSet(prevLogPath)) {
    if (auto st = CopyFile(file, newDir + "/" + baseName(file)); !st) return st;
  }
  return Ok();
}

off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

bool ValidAdminName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  static constexpr std::string_view kAllowed = ".@!#$%&'*+-/=?^_`{|}~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

void cleanupPrevFile(std::vector<SettingsNotice>& notices, const std::string& prevPath,
                     const std::string& currentPath) {
  auto prev = AbsPath(prevPath);
  if (!prev) {
    Log(kError, "Could not cleanup old files", Echo::kFileOnly);
    note(notices, SettingsNote::kAppConfigFilesNotRemoved, {prevPath});
    return;
  }
  auto cur = AbsPath(currentPath);
  if (!cur) {
    Log(kError, "Could not cleanup old files", Echo::kFileOnly);
    note(notices, SettingsNote::kAppConfigFilesNotRemoved, {"invalid absolute path, " + currentPath});
    return;
  }
  if (SamePlace(*prev, *cur)) return;
  if (::unlink(prev->c_str()) != 0) {
    Log(kError, "Could not cleanup old files", Echo::kFileOnly);
    note(notices, SettingsNote::kAppConfigFilesNotRemoved, {prevPath});
  }
}

void cleanupLogFiles(std::vector<SettingsNotice>& notices, const std::string& prevLogFilePath,
                     const std::string& keepDir) {
  std::string prefix = baseName(prevLogFilePath);
  if (prefix.ends_with(".log")) prefix.resize(prefix.size() - 4);
  const std::string dir = DirName(prevLogFilePath);
  if (!removeLogFilesIn(dir, prefix, keepDir, LogFileName())) {
    Log(kInfo, Sprintf("Could not remove prevous log files in directory: %s", prevLogFilePath.c_str()), Echo::kFileOnly);
    note(notices, SettingsNote::kDataRemovalFailure, {prevLogFilePath});
  }
  note(notices, SettingsNote::kPreviousLogFilesRemoved, {dir});
}

SettingsOutcome ApplyAppSettings(ServiceData& data, const AppSettingsForm& form,
                                 const std::function<void()>& restartSchedule) {
  MutexLock lock(data.settingsChange);

  SettingsOutcome out;
  auto& notices = out.Notices;
  const AppConfig prev = data.config.Get();

  bool ok = true;
  if (!ValidAdminName(form.LocalAdminName)) {
    ok = false;
    note(notices, SettingsNote::kInvalidAdminName);
  }
  auto batch = ParseInt(form.BatchSize);
  if (!batch || *batch < 1 || *batch > 5000) {
    ok = false;
    note(notices, SettingsNote::kInvalidBatchSize);
  }
  auto interval = ParseInterval(form.SyncInterval, kMinSyncIntervalMs, kMaxSyncIntervalMs);
  if (!interval) {
    ok = false;
    note(notices, SettingsNote::kInvalidInterval, {interval.error().Text()});
  }
  const struct {
    const std::string& path;
    const char* what;
  } locations[] = {{form.AppConfigFilePath, "AppConfig"}, {form.DataFilePath, "DataFile"}, {form.LogDirPath, "LogDir"}};
  bool locationsOk = true;
  for (const auto& l : locations) {
    if (!validLocation(l.path)) {
      locationsOk = false;
      note(notices, SettingsNote::kInvalidFilePath, {l.path, l.what});
    }
  }
  const std::string prevLogDir = DirName(prev.LogFilePath);
  const bool logMoved = locationsOk && !SamePlace(form.LogDirPath, prevLogDir);
  std::string newLogPath = prev.LogFilePath;
  if (logMoved) {
    std::string dir = form.LogDirPath;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    newLogPath = (dir == "/" ? "" : dir) + "/" + baseName(prev.LogFilePath);
  }
  if (locationsOk) {
    // Each file keeps a place of its own, also against the previous places
    // of the others: one move would overwrite what another still needs, or
    // a clean-up would delete a file just moved there.
    const std::string* kinds[] = {&form.AppConfigFilePath, &form.DataFilePath, &newLogPath};
    const std::string* previous[] = {&prev.AppConfigFilePath, &prev.DataFilePath, &prev.LogFilePath};
    const char* whats[] = {"AppConfig", "DataFile", "LogDir"};
    for (int i = 0; i < 3 && locationsOk; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        if (SamePlace(*kinds[i], *kinds[j]) || (!previous[j]->empty() && SamePlace(*kinds[i], *previous[j]))) {
          locationsOk = false;
          note(notices, SettingsNote::kInvalidFilePath, {i == 2 ? form.LogDirPath : *kinds[i], whats[i]});
          break;
        }
      }
    }
  }
  if (!ok || !locationsOk) return out;

  const bool dataMoved = !SamePlace(form.DataFilePath, prev.DataFilePath);
  const bool configMoved = !SamePlace(form.AppConfigFilePath, prev.AppConfigFilePath);

  if (logMoved) {
    const std::string oldLogFile = LogFileName();
    if (auto st = copyLogFiles(prev.LogFilePath, prevLogDir, newLogPath); !st) {
      Log(kError, "Moving log files: " + st.error().Text(), Echo::kFileOnly);
      note(notices, SettingsNote::kFileCreationFail, {newLogPath});
      return out;
    }
    const std::string copied = form.LogDirPath + "/" + baseName(oldLogFile);
    const off_t copiedSize = oldLogFile.empty() ? -1 : fileSize(copied);
    if (auto st = InitLogger(newLogPath, kLogMaxSizeMB, kLogMaxAgeDays); !st) {
      logSaveError(st.error());
      note(notices, SettingsNote::kDataSaveError);
      return out;
    }
    // Lines logged while the folder was copied went to the old file.
    if (copiedSize >= 0 && SamePlace(copied, LogFileName())) appendTail(oldLogFile, copiedSize, copied);
  }
  if (dataMoved) {
    Status st = MakeParentDirs(form.DataFilePath);
    if (st) st = data.store.Move(form.DataFilePath);
    if (!st) {
      Log(kError, "Moving data file: " + st.error().Text(), Echo::kFileOnly);
      note(notices, SettingsNote::kFileCreationFail, {form.DataFilePath});
      return out;
    }
  }
  if (configMoved) {
    if (auto st = MakeParentDirs(form.AppConfigFilePath); !st) {
      Log(kError, "Creating app config folder: " + st.error().Text(), Echo::kFileOnly);
      note(notices, SettingsNote::kFileCreationFail, {form.AppConfigFilePath});
      return out;
    }
    if (auto st = CopyFile(prev.AppConfigFilePath, form.AppConfigFilePath); !st) {
      Log(kError, "Moving app config file: " + st.error().Text(), Echo::kFileOnly);
      note(notices, SettingsNote::kFileCreationFail, {form.AppConfigFilePath});
      return out;
    }
  }

  // Changed on the current record under the save lock, so a theme or
  // password saved by another request since the form was read is kept.
  if (auto st = data.config.Update([&](AppConfig& cfg) {
        cfg.LocalAdminName = form.LocalAdminName;
        cfg.BatchSize = static_cast<int>(*batch);
        cfg.SyncInterval = *interval;
        cfg.AppConfigFilePath = form.AppConfigFilePath;
        cfg.DataFilePath = form.DataFilePath;
        cfg.LogFilePath = newLogPath;
      });
      !st) {
    logSaveError(st.error());
    note(notices, SettingsNote::kDataSaveError);
    return out;
  }
  out.Saved = true;

  if (logMoved) cleanupLogFiles(notices, prev.LogFilePath, form.LogDirPath);
  if (dataMoved) cleanupPrevFile(notices, prev.DataFilePath, form.DataFilePath);
  if (configMoved) cleanupPrevFile(notices, prev.AppConfigFilePath, form.AppConfigFilePath);

  if (restartSchedule) restartSchedule();
  note(notices, SettingsNote::kAppConfigSaveSuccess);
  return out;
}

}  // namespace vl
