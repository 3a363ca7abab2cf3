// The application settings form: checking the administrator's input, moving
// the log folder, the data file and the configuration file, and saving the
// new application configuration.
//
// Order of work: every check first (nothing changes when one fails); then
// the log folder is copied and the logger re-opened there, the data file
// moved (StoreEngine::MoveTo: no write is lost, the running store switches
// at once), the configuration file copied; then the configuration is saved.
// Only after that save succeeded are the previous log files, data file and
// configuration file removed, so a failed save never leaves the stored
// configuration naming deleted files. A failure after a move keeps the
// earlier moves done and stops.
//
// "Moved or not" is decided on canonical paths: a location spelled with
// "//", "./", a trailing "/" or through a symbolic link is no move. A log
// move copies the log file and its rotated backups only, never the other
// files of the folder (the configuration file with its key, the data file);
// a new log folder inside the previous one is refused (FileCreationFail);
// the clean-up walk never enters the new log folder nor deletes the file
// the logger writes to.
//
// Thread-safety: one settings change at a time per service (its data's
// settingsChange mutex); the records it changes (the configuration, the
// store slot, the logger) have their own locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/service_data.h"

namespace vl {

// The form as received.
struct AppSettingsForm {
  std::string LocalAdminName;
  std::string BatchSize;
  std::string SyncInterval;  // d.hh:mm
  std::string AppConfigFilePath;
  std::string DataFilePath;
  std::string LogDirPath;
};

// What the administrator is told, in the order it happened. The web handler
// turns each into the flash message of the same name with `Args` in its
// "%s" places.
enum class SettingsNote {
  kInvalidAdminName,
  kInvalidBatchSize,
  kInvalidInterval,          // Args: the parser's error text
  kInvalidFilePath,          // Args: path, "AppConfig" | "DataFile" | "LogDir"
  kFileCreationFail,         // Args: the new path
  kDataSaveError,
  kAppConfigFilesNotRemoved, // Args: the path (or "invalid absolute path, <path>")
  kDataRemovalFailure,       // Args: the previous log file path
  kPreviousLogFilesRemoved,  // Args: the previous log folder
  kAppConfigSaveSuccess,
};

struct SettingsNotice {
  SettingsNote Note;
  std::vector<std::string> Args;
  friend bool operator==(const SettingsNotice&, const SettingsNotice&) = default;
};

struct SettingsOutcome {
  std::vector<SettingsNotice> Notices;
  bool Saved = false;  // the new configuration is saved and live
};

// Admin name rule: 1 to 256 characters of a-z A-Z 0-9 . @ ! # $ % & ' * + - / = ? ^ _ ` { | } ~
bool ValidAdminName(std::string_view name);

// Checks the form, moves what moved (the data file of `data`'s store),
// saves `data`'s configuration, removes the previous files, then calls
// `restartSchedule` (after a successful save only) and reports
// kAppConfigSaveSuccess. One change at a time per `data`.
SettingsOutcome ApplyAppSettings(ServiceData& data, const AppSettingsForm& form,
                                 const std::function<void()>& restartSchedule);

// Removes the previous file unless it is the current one (canonical paths
// or the same inode). Failures: "Could not cleanup old files" (ERROR, log
// file only) and a kAppConfigFilesNotRemoved notice.
void cleanupPrevFile(std::vector<SettingsNotice>& notices, const std::string& prevPath,
                     const std::string& currentPath);
// Walks the previous log folder and everything below it and deletes each
// file whose name begins with the previous log file's name (without its
// ".log" ending) and whose extension holds ".log", skipping `keepDir` (the
// new log folder) and the file the logger writes to. The first failed
// deletion ends the walk (INFO line and kDataRemovalFailure); then
// kPreviousLogFilesRemoved with the folder, in every case.
void cleanupLogFiles(std::vector<SettingsNotice>& notices, const std::string& prevLogFilePath,
                     const std::string& keepDir);

}  // namespace vl
