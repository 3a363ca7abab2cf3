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

// Guards the current record. Readers copy it out, writers replace it whole,
// so nobody ever sees a half-changed configuration.
Mutex g_cfgMu;
AppConfig g_cfg GUARDED_BY(g_cfgMu);

// Serialises saves, loads and read-modify-writes of the configuration; held
// across the store write and the file replace of a save. Taken before
// g_cfgMu, never after it.
Mutex g_saveMu;

constexpr const char* kAdminPasswordKey = "adminPassword";

Status saveLocked(const AppConfig& cfg) REQUIRES(g_saveMu) {
  const std::string text = json::EncodeIndent(cfg, "    ");

  std::shared_ptr<DataStore> db = DB();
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
  SetAppCfg(cfg);
  return Ok();
}

}  // namespace

AppConfig AppCfg() {
  MutexLock lock(g_cfgMu);
  return g_cfg;
}

void SetAppCfg(AppConfig cfg) {
  MutexLock lock(g_cfgMu);
  g_cfg = std::move(cfg);
}

Status InitAppConfig(const std::string& path) {
  if (auto st = MakeParentDirs(path); !st) {
    return Fail(Sprintf("Errors: %s, %s", "Could not create path for app config file", st.error().Text().c_str()));
  }
  AppConfig cfg;
  cfg.AppConfigFilePath = path;
  MutexLock save(g_saveMu);
  SetAppCfg(std::move(cfg));
  return Ok();
}

Status LoadAppConfig() {
  MutexLock save(g_saveMu);
  const std::string path = AppCfg().AppConfigFilePath;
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
  SetAppCfg(std::move(cfg));
  return Ok();
}

Status AppConfig::Save() const {
  MutexLock save(g_saveMu);
  return saveLocked(*this);
}

Status UpdateAppConfig(const std::function<void(AppConfig&)>& change, UnsavedChange onFailure) {
  MutexLock save(g_saveMu);
  AppConfig cfg = AppCfg();
  change(cfg);
  Status st = saveLocked(cfg);
  if (!st && onFailure == UnsavedChange::kKeep) SetAppCfg(std::move(cfg));
  return st;
}

Status AppConfig::LoadAdminPassword() {
  std::shared_ptr<DataStore> db = DB();
  if (!db) return Ok();
  auto val = db->GetVal(kAdminPasswordKey);
  if (!val || val->empty()) return Ok();
  auto clear = Decrypt(AesKey, *val);
  if (!clear) return Fail(clear.error());
  LocalAdminPassword = std::move(*clear);
  return Ok();
}

}  // namespace vl
