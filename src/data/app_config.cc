/*
 * Keeps the application configuration in memory and on disk: the record lives in cfg_ behind
 * cfgMu_, and every save, load and read-modify-write runs under saveMu_, which is taken before
 * cfgMu_. A save first stores the encrypted admin password in the data store, then replaces the
 * JSON file, and only then makes the saved record current, so saveLocked leaves the current record
 * unchanged when either step fails. Init must run before Load, because Load reads the file path
 * from the record that Init sets. The admin password is read back separately by LoadAdminPassword,
 * using the record's AesKey.
 */
#include "data/app_config.h"

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "util/crypto.h"
#include "util/files.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {
namespace {

constexpr const char* kAdminPasswordKey = "adminPassword";

}  // namespace

Status ConfigFile::saveLocked(const AppConfig& cfg) {
  const std::string text = json::EncodeIndent(cfg, "    ");

  std::shared_ptr<DataStore> db = store_.Get();
  // The password is written only when a data file path is set, that file exists and a store is
  // open; otherwise only the file is replaced, and any password already in the store stays as it
  // was.
  if (!cfg.DataFilePath.empty() && FileExists(cfg.DataFilePath) && db) {
    auto enc = Encrypt(cfg.AesKey, cfg.LocalAdminPassword);
    if (!enc) {
      Log(kError, Sprintf("Problem encrypting local admin password: %s", enc.error().Text().c_str()), Echo::kConsole);
      return Fail(enc.error());
    }
    if (auto st = db->WriteKeyVal(kAdminPasswordKey, *enc); !st) {
      Log(kError, Sprintf("Could not save local admin password: %s", st.error().Text().c_str()), Echo::kConsole);
      return st;
    }
  }

  // Owner-only: the file holds the key of every stored secret.
  if (auto st = ReplaceFile(cfg.AppConfigFilePath, text, 0600); !st) {
    Log(kError, Sprintf("Could not save app settings: %s", st.error().Text().c_str()), Echo::kConsole);
    return st;
  }
  Set(cfg);
  return Ok();
}

AppConfig ConfigFile::Get() const {
  MutexLock lock(cfgMu_);
  return cfg_;
}

void ConfigFile::Set(AppConfig cfg) {
  MutexLock lock(cfgMu_);
  cfg_ = std::move(cfg);
}

Status ConfigFile::Init(const std::string& path) {
  if (auto st = MakeParentDirs(path); !st) {
    return Fail(Sprintf("Errors: %s, %s", "Could not create path for app config file", st.error().Text().c_str()));
  }
  AppConfig cfg;
  cfg.AppConfigFilePath = path;
  MutexLock save(saveMu_);
  Set(std::move(cfg));
  return Ok();
}

Status ConfigFile::Load() {
  MutexLock save(saveMu_);
  const std::string path = Get().AppConfigFilePath;
  auto text = ReadFile(path);
  if (!text) {
    Log(kError, "Could not open AppConfig file", Echo::kConsole);
    return Fail(text.error());
  }
  AppConfig cfg;
  if (auto st = json::Decode(*text, cfg); !st) {
    return Fail(Sprintf("%s: %s", path.c_str(), st.error().Text().c_str()), st.error().Kind());
  }
  if (!cfg.DeletionLimit.ReadError().empty()) {
    return Fail(Sprintf("%s: %s", path.c_str(), cfg.DeletionLimit.ReadError().c_str()), ErrorKind::kParse);
  }
  Set(std::move(cfg));
  return Ok();
}

Status ConfigFile::Save(const AppConfig& cfg) {
  MutexLock save(saveMu_);
  return saveLocked(cfg);
}

Status ConfigFile::Update(const std::function<void(AppConfig&)>& change, UnsavedChange onFailure) {
  MutexLock save(saveMu_);
  AppConfig cfg = Get();
  change(cfg);
  Status st = saveLocked(cfg);
  // With kKeep, a failed save still installs the changed copy. With kDrop, or after a success
  // (where saveLocked has already called Set), nothing more is done.
  if (!st && onFailure == UnsavedChange::kKeep) Set(std::move(cfg));
  return st;
}

Status ConfigFile::LoadAdminPassword(AppConfig& cfg) const {
  std::shared_ptr<DataStore> db = store_.Get();
  if (!db) return Ok();
  auto val = db->GetVal(kAdminPasswordKey);
  // A missing or empty stored value leaves cfg.LocalAdminPassword untouched and is not an error.
  if (!val || val->empty()) return Ok();
  auto clear = Decrypt(cfg.AesKey, *val);
  if (!clear) return Fail(clear.error());
  cfg.LocalAdminPassword = std::move(*clear);
  return Ok();
}

}  // namespace vl
