// The application configuration: one JSON file (four-space indentation, key
// order of the fields, owner-only) and the process-wide current record AppCfg.
// The admin password is never in the file: it lives encrypted in the data
// file under "adminPassword".
//
// AppCfg is replaced whole: readers take a snapshot (AppCfg()) that never
// changes under them; writers build a changed copy and Save() it (or
// SetAppCfg). The snapshot is a shared immutable record guarded by one mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "data/deletion_limit.h"

namespace vl {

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
  }

  // Stores the admin password (encrypted) when the data file exists and the
  // store is open, writes the file (0600 when created) and makes this record
  // AppCfg.
  Status Save() const;
  // Reads "adminPassword" from the store into LocalAdminPassword.
  Status LoadAdminPassword();
  // "https://" or "http://".
  std::string AppProtocol() const { return AppUseTLS ? "https://" : "http://"; }
};

// The current record (a copy; cheap enough, read on every request).
AppConfig AppCfg();
// Replaces the current record whole.
void SetAppCfg(AppConfig cfg);

// Prepares the directory of `path` (0740) and makes AppCfg a record holding
// only AppConfigFilePath. Error: "Errors: Could not create path for app config file, <cause>".
Status InitAppConfig(const std::string& path);
// Reads the file named by the current AppCfg and makes it AppCfg. A
// "deletionLimit" that does not parse is an error naming it (kParse).
Status LoadAppConfig();

}  // namespace vl
