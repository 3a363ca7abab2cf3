#include "data/app_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "data/crypto.h"
#include "data/files.h"
#include "data/json.h"
#include "data/store.h"
#include "log/log.h"

namespace vl {
namespace {

// Guards the current record. Readers copy it out, writers replace it whole,
// so nobody ever sees a half-changed configuration.
Mutex g_cfgMu;
AppConfig g_cfg GUARDED_BY(g_cfgMu);

constexpr const char* kAdminPasswordKey = "adminPassword";

// Replaces the file's content; a new file is created owner-only because it
// holds the key of every stored secret.
Status WriteConfigFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno(errno, "write " + path);
      ::close(fd);
      return Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path));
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
  SetAppCfg(std::move(cfg));
  return Ok();
}

Status LoadAppConfig() {
  const std::string path = AppCfg().AppConfigFilePath;
  auto text = ReadFile(path);
  if (!text) {
    Log(kError, "Could not open AppConfig file", true);
    return Fail(text.error());
  }
  AppConfig cfg;
  if (auto st = json::Decode(*text, cfg); !st) return st;
  if (!cfg.DeletionLimit.ReadError().empty()) {
    return Fail(Sprintf("%s: %s", path.c_str(), cfg.DeletionLimit.ReadError().c_str()), ErrorKind::kParse);
  }
  SetAppCfg(std::move(cfg));
  return Ok();
}

Status AppConfig::Save() const {
  const std::string text = json::EncodeIndent(*this, "    ");

  std::shared_ptr<DataStore> db = DB();
  if (!DataFilePath.empty() && FileExists(DataFilePath) && db) {
    auto enc = Encrypt(AesKey, LocalAdminPassword);
    if (!enc) {
      Log(kError, Sprintf("Problem encrypting local admin password: %s", enc.error().Text().c_str()), true);
      return Fail(enc.error());
    }
    if (auto st = db->WriteKeyVal(kAdminPasswordKey, *enc); !st) {
      Log(kError, Sprintf("Could not save local admin password: %s", st.error().Text().c_str()), true);
      return st;
    }
  }

  if (auto st = WriteConfigFile(AppConfigFilePath, text); !st) {
    Log(kError, Sprintf("Could not save app settings: %s", st.error().Text().c_str()), true);
    return st;
  }
  SetAppCfg(*this);
  return Ok();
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
