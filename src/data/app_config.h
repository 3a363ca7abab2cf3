// The application configuration: one JSON file (four-space indentation, key
// order of the fields, owner-only) and its current record, both held by the
// service's ConfigFile. The admin password is never in the file: it lives
// encrypted in the data file under "adminPassword".
//
// The current record is replaced whole: readers take a snapshot (Get) that
// never changes under them. Writers change it through Update, which copies,
// changes, saves and replaces under one save lock, so two changes made at
// the same time both survive. Saves are serialised by that lock; readers
// never wait for it (the record itself has its own short mutex).
//
// The file is replaced whole (util/files.h ReplaceFile: a temporary file
// beside it, fsync, rename, fsync of the folder), so a crash at any moment
// leaves the previous or the new file, never an empty or partial one: it is
// the only copy of the key that protects every stored secret.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/deletion_limit.h"
#include "data/setting_text.h"

namespace vl {

class StoreSlot;  // store/store.h

struct AppConfig {
  std::string LocalAdminName;
  std::string LocalAdminPassword;  // clear, in memory only
  std::string AppConfigFilePath;
  std::string DataFilePath;
  std::string LogFilePath;
  int BatchSize = 0;
  int64_t SyncInterval = 0;  // milliseconds
  std::string VornHost;
  std::string VornPort;
  std::string AesKey;
  bool AppUseTLS = false;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::string Theme;
  // Off by default, and then absent from the file (data/deletion_limit.h).
  vl::DeletionLimit DeletionLimit;
  // The operator settings of the App Configuration page, as their flags
  // write them (server/operator_settings.h); unset ones are absent from the
  // file and take the flag's default.
  SettingText CloudRetryLimit;
  SettingText Metrics;
  SettingText LogLevel;
  SettingText AlertWebhook;
  SettingText Deprovision;  // data/deprovision.h
  // In memory only: the operator settings given as flags at start-up
  // (setting key -> the flag's text). They win over the stored values.
  std::map<std::string, std::string> StartupFlags;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("LocalAdminName", "localAdminName", self.LocalAdminName);
    v("LocalAdminPassword", nullptr, self.LocalAdminPassword);
    v("AppConfigFilePath", "appConfigFilePath", self.AppConfigFilePath);
    v("DataFilePath", "dataFilePath", self.DataFilePath);
    v("LogFilePath", "logFilePath", self.LogFilePath);
    v("BatchSize", "batchSize", self.BatchSize);
    v("SyncInterval", "syncInterval", self.SyncInterval);
    v("VornHost", "vornHost", self.VornHost);
    v("VornPort", "vornPort", self.VornPort);
    v("AesKey", "aesKey", self.AesKey);
    v("AppUseTLS", "appUseTLS", self.AppUseTLS);
    v("TLSCertPath", "tlsCertPath", self.TLSCertPath);
    v("TLSKeyPath", "tlsKeyPath", self.TLSKeyPath);
    v("Theme", "theme", self.Theme);
    v("DeletionLimit", "deletionLimit", self.DeletionLimit);
    v("CloudRetryLimit", "cloudRetryLimit", self.CloudRetryLimit);
    v("Metrics", "metrics", self.Metrics);
    v("LogLevel", "logLevel", self.LogLevel);
    v("AlertWebhook", "alertWebhook", self.AlertWebhook);
    v("Deprovision", "deprovision", self.Deprovision);
    v("StartupFlags", nullptr, self.StartupFlags);
  }

  // "https://" or "http://".
  std::string AppProtocol() const { return AppUseTLS ? "https://" : "http://"; }
};

// What Update does with a change whose save failed.
enum class UnsavedChange {
  kDrop,  // the current record stays as it was
  kKeep,  // the change is in force anyway, until the process ends
};

// The configuration file and its current record. Owned by the service and
// handed to whatever reads or changes the configuration. Thread-safe.
class ConfigFile {
 public:
  // `store` holds the admin password; must outlive this.
  explicit ConfigFile(StoreSlot& store) : store_(store) {}
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // The current record (a copy; cheap enough, read on every request).
  AppConfig Get() const EXCLUDES(cfgMu_);
  // Replaces the current record whole, without saving (start-up, tests).
  void Set(AppConfig cfg) EXCLUDES(cfgMu_);

  // Stores the admin password (encrypted) when the data file exists and the
  // store is open, replaces the file (0600) and makes `cfg` the current
  // record. Serialised with every other save. For a change of the current
  // record use Update: a copy taken before another save would undo it.
  Status Save(const AppConfig& cfg) EXCLUDES(saveMu_);

  // The one read-modify-write of the configuration: under the save lock,
  // copies the current record, applies `change`, saves the copy (Save) and
  // makes it current. Concurrent calls are applied one after the other, each
  // to the result of the previous one. Returns the save's error (already
  // logged by the save). `change` must not save or update the configuration
  // itself (the save lock is not re-entrant).
  Status Update(const std::function<void(AppConfig&)>& change, UnsavedChange onFailure = UnsavedChange::kDrop)
      EXCLUDES(saveMu_);

  // Prepares the directory of `path` (0740) and makes the current record one
  // holding only AppConfigFilePath. Error: "Errors: Could not create path for app config file, <cause>".
  Status Init(const std::string& path) EXCLUDES(saveMu_);
  // Reads the file named by the current record and makes it current. Errors
  // name the file: "open <path>: ...", "<path>: invalid JSON at line ..."; a
  // "deletionLimit" that does not parse is an error naming it (kParse).
  Status Load() EXCLUDES(saveMu_);

  // Reads "adminPassword" from the store into cfg.LocalAdminPassword.
  Status LoadAdminPassword(AppConfig& cfg) const;

  StoreSlot& Store() const { return store_; }
  // Serialises UpdateSyncConfig's load-change-save (data/sync_config.h).
  Mutex& SyncConfigLock() const RETURN_CAPABILITY(syncConfigMu_) { return syncConfigMu_; }

 private:
  Status saveLocked(const AppConfig& cfg) REQUIRES(saveMu_);

  StoreSlot& store_;
  // Serialises saves, loads and read-modify-writes; held across the store
  // write and the file replace of a save. Taken before cfgMu_, never after.
  Mutex saveMu_;
  mutable Mutex cfgMu_;  // guards cfg_
  AppConfig cfg_ GUARDED_BY(cfgMu_);
  mutable Mutex syncConfigMu_;
};

}  // namespace vl
