/*
 * Reads a developer's JSON defaults file and writes its values into the application configuration
 * and then the sync configuration. loadDevDefaults turns every failure into an all-empty record,
 * so writeDevConfig goes on with empty values instead of stopping. writeDevConfig fails only when
 * a TLS path cannot be made absolute or a save fails. The log level is set only after both saves
 * succeed.
 */
#include "app/dev_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "data/app_config.h"
#include "codec/json.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "directory/objects.h"

namespace vl {
namespace fs = std::filesystem;

namespace {

// The path made absolute against the working directory and cleaned; the
// empty path is the working directory itself.
Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  // An empty TLS path resolves to the working directory. For example, in /srv, "a/../certs/"
  // becomes "/srv/certs/" after lexically_normal, and the loop below trims it to "/srv/certs". The
  // size check keeps a root "/" intact.
  fs::path abs = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), path));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

DevDefaults loadDevDefaults(const std::string& devDefaultsPath) {
  int fd = open(devDefaultsPath.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened is not logged: the absent file is the ordinary case.
  if (fd < 0) return DevDefaults{};
  Log(kInfo, Sprintf("Loading dev defaults from: %s", devDefaultsPath.c_str()), Echo::kConsole);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string cause = Sprintf("read %s: %s", devDefaultsPath.c_str(), std::strerror(errno));
      close(fd);
      Log(kInfo, Sprintf("Error: %s; Could not load dev defaults from: %s", cause.c_str(), devDefaultsPath.c_str()),
          Echo::kConsole);
      return DevDefaults{};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  DevDefaults d;
  if (Status st = json::Decode(text, d); !st) {
    Log(kInfo, Sprintf("Error: %s; Could not parse dev defaults json from: %s", st.error().Text().c_str(),
                       devDefaultsPath.c_str()),
        Echo::kConsole);
    // A fresh record is returned, so fields Decode may have filled before failing are dropped.
    return DevDefaults{};
  }
  return d;
}

Status writeDevConfig(ConfigFile& config, const std::string& devConfigPath, const std::string& cleanFlag) {
  const bool clean = ParseBoolOrFalse(cleanFlag);
  DevDefaults d = loadDevDefaults(devConfigPath);
  // Both paths are resolved before anything is saved, so a failure here leaves the configuration
  // untouched.
  auto certPath = absolutePath(d.TLSCertPath);
  if (!certPath) return Fail(certPath.error());
  auto keyPath = absolutePath(d.TLSKeyPath);
  if (!keyPath) return Fail(keyPath.error());
  Log(kDebug, "Writing dev defaults to config and database\n", Echo::kConsole);

  // Saved first: the sync configuration below reads the cloud host and
  // port from the application configuration.
  if (Status st = config.Update([&](AppConfig& app) {
        app.LocalAdminName = d.LocalAdminName;
        app.LocalAdminPassword = d.LocalPassword;
        app.AppUseTLS = d.AppUseTLS;
        app.TLSCertPath = *certPath;
        app.TLSKeyPath = *keyPath;
        app.VornHost = d.VornHost;
        app.VornPort = d.VornPort;
      });
      !st) {
    return st;
  }

  SyncConfig sync = LoadSyncConfig(config);
  ADConnParams& ad = sync.ADConnParams;
  // The selection moves only when the file names a method already in the map; then exactly that
  // one is Selected. An empty or unknown name keeps the current selection.
  if (ad.ADEncryptions.contains(d.AdEncryption)) {
    for (auto& [method, e] : ad.ADEncryptions) e.Selected = method == d.AdEncryption;
  }
  sync.VornConnParams.Username = d.VornUsername;
  sync.VornConnParams.Password = d.VornPassword;
  sync.VornConnParams.SubDomain = d.VornSubDomain;
  ad.Host = d.AdHost;
  ad.Port = d.AdPort;
  ad.BindUsername = d.AdBindUser;
  ad.BindPassword = d.AdPassword;
  ad.BaseDN = d.AdBaseDN;
  if (clean) {
    // Called after the directory host, port, bind account and base DN are set above, so it works
    // from the new connection values. Without "selectGroups" the list stays as returned.
    sync.GroupOptions = GetGroupOptionList(sync);
    if (d.SelectGroups) {
      for (Option& o : sync.GroupOptions) {
        o.Selected = std::find(d.SelectGroups->begin(), d.SelectGroups->end(), o.Name) != d.SelectGroups->end();
      }
    }
  }

  if (Status st = sync.Save(config); !st) return st;
  // An empty or unreadable level falls back to INFO.
  SetLogLevel(ParseLogLevel(d.LogLevel).value_or(kInfo));
  return Ok();
}

}  // namespace vl
