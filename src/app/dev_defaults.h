// Developer defaults: a JSON file (leftover word dev-config=path) that
// pre-fills the admin account, the web application's TLS settings, the cloud
// account and the directory connection, and sets the log level; with a clean
// start it also reads the directory's groups into the group list.
//
// The file holds passwords in the clear by design (a developer's aid); they
// are applied and stored encrypted like any other, never logged.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fields.h"
#include "data/app_config.h"

namespace vl {

struct DevDefaults {
  std::string LocalAdminName;
  std::string LocalPassword;
  bool AppUseTLS = false;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::string VornHost;
  std::string VornPort;
  std::string VornUsername;
  std::string VornPassword;
  std::string VornSubDomain;
  std::string AdHost;
  std::string AdPort;
  std::string AdEncryption;  // "none", "tls" or "ssl"
  std::string AdBindUser;
  std::string AdPassword;
  std::string AdBaseDN;
  std::string LogLevel;
  // Our own optional key: the names of the directory groups to select after
  // the clean start's group read (the demo's selection). Absent: nothing is
  // selected, as without it.
  NullableList<std::string> SelectGroups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("LocalAdminName", "localAdmin", self.LocalAdminName);
    v("LocalPassword", "localPassword", self.LocalPassword);
    v("AppUseTLS", "appUseTLS", self.AppUseTLS);
    v("TLSCertPath", "tlsCertPath", self.TLSCertPath);
    v("TLSKeyPath", "tlsKeyPath", self.TLSKeyPath);
    v("VornHost", "vornHost", self.VornHost);
    v("VornPort", "vornPort", self.VornPort);
    v("VornUsername", "vornUsername", self.VornUsername);
    v("VornPassword", "vornPassword", self.VornPassword);
    v("VornSubDomain", "vornSubDomain", self.VornSubDomain);
    v("AdHost", "adHost", self.AdHost);
    v("AdPort", "adPort", self.AdPort);
    v("AdEncryption", "adEncryption", self.AdEncryption);
    v("AdBindUser", "adBindUser", self.AdBindUser);
    v("AdPassword", "adPassword", self.AdPassword);
    v("AdBaseDN", "adBaseDN", self.AdBaseDN);
    v("LogLevel", "logLevel", self.LogLevel);
    v("SelectGroups", "selectGroups", self.SelectGroups);
  }
};

// Reads the defaults file. Never fails: a file that cannot be opened gives
// an all-empty record silently; one that cannot be read or parsed is logged
// (INFO, echoed) and gives an all-empty record too.
DevDefaults loadDevDefaults(const std::string& devDefaultsPath);

// Applies the defaults file to `config`: cleanFlag is the "clean" flag's text (truth
// value; unreadable counts as false). An unreadable file applies all-empty
// values. Saves the application configuration, then the sync configuration
// (the first error is answered), then sets the log level to the file's
// "logLevel", even when empty. With clean set, the group list becomes the
// directory's groups, unselected (empty when the directory cannot be read),
// then those named in "selectGroups" (if given) are selected.
Status writeDevConfig(ConfigFile& config, const std::string& devConfigPath, const std::string& cleanFlag);

}  // namespace vl
