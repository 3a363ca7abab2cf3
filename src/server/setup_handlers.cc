#include "server/setup_handlers.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cloud/tokens.h"
#include "data/app_config.h"
#include "data/app_settings.h"
#include "data/removal_hold.h"
#include "data/sync_config.h"
#include "data/test_mode.h"
#include "directory/connection.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/messages.h"
#include "server/responses.h"
#include "server/sessions.h"
#include "sync/group_refresh.h"
#include "sync/schedule.h"

namespace vl {
namespace {

constexpr const char* kSetupSyncPage = "/setup/sync";
constexpr const char* kSetupAppPage = "/setup/app";

void seeOther(http::Response& w, const http::Request& r, const std::string& location) {
  http::Redirect(w, r, location, 303);
}

// Text shown in a flash cookie is cut short: a cookie carries a few
// kilobytes at most, and a location field may hold a megabyte.
std::string cookieArg(const std::string& text) {
  constexpr size_t kMax = 256;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

const std::vector<std::string>& formValues(http::Request& r, const char* field) {
  static const std::vector<std::string> kNone;
  const auto& form = r.Form();
  auto it = form.find(field);
  return it == form.end() ? kNone : it->second;
}

// A sync setup form's save: `change` edits a freshly loaded configuration
// under the update lock. Answers false when the request has been answered
// (a failed change answers for itself; a failed save through isErr).
bool saveSetup(http::Response& w, const std::function<bool(SyncConfig&)>& change) {
  bool answered = false;
  Status st = UpdateSyncConfig([&](SyncConfig& config) -> Status {
    if (change(config)) return Ok();
    answered = true;
    return Fail("change refused");
  });
  if (answered) return false;
  return !isErr(st, w);
}

void restartSchedule() {
  const bool enabled = GetNextSync().ScheduleEnabled;
  StopSyncSchedule();
  if (enabled) StartSyncSchedule();
}

void writeSettingsNotice(http::Response& w, const SettingsNotice& n) {
  std::vector<std::string> args;
  for (const std::string& a : n.Args) args.push_back(cookieArg(a));
  switch (n.Note) {
    case SettingsNote::kInvalidAdminName: writeMessageCookie(w, msg::InvalidAdminName); break;
    case SettingsNote::kInvalidBatchSize: writeMessageCookie(w, msg::InvalidBatchSize); break;
    case SettingsNote::kInvalidInterval: writeMessageCookieSprintf(w, msg::InvalidInterval, args); break;
    case SettingsNote::kInvalidFilePath: writeMessageCookieSprintf(w, msg::InvalidFilePath, args); break;
    case SettingsNote::kFileCreationFail: writeMessageCookieSprintf(w, msg::FileCreationFail, args); break;
    case SettingsNote::kDataSaveError: writeMessageCookie(w, msg::DataSaveError); break;
    case SettingsNote::kAppConfigFilesNotRemoved:
      writeMessageCookieSprintf(w, msg::AppConfigFilesNotRemoved, args);
      break;
    case SettingsNote::kDataRemovalFailure: writeMessageCookieSprintf(w, msg::DataRemovalFailure, args); break;
    case SettingsNote::kPreviousLogFilesRemoved:
      writeMessageCookieSprintf(w, msg::PreviousLogFilesRemoved, args);
      break;
    case SettingsNote::kAppConfigSaveSuccess: writeMessageCookie(w, msg::AppConfigSaveSuccess); break;
  }
}

}  // namespace

Status processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values) {
  std::vector<int64_t> positions;
  positions.reserve(values.size());
  for (const std::string& v : values) {
    auto n = ParseInt(v);
    if (!n) {
      // The value is cut short: it is logged and sent back as it stands.
      const std::string shown = v.size() > 64 ? v.substr(0, 64) + "..." : v;
      return Fail("invalid selection value \"" + shown + "\": not a decimal integer", ErrorKind::kParse);
    }
    positions.push_back(*n);
  }
  for (size_t i = 0; i < options.size(); ++i) {
    options[i].Selected = std::find(positions.begin(), positions.end(), static_cast<int64_t>(i)) != positions.end();
  }
  return Ok();
}

bool processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values,
                            http::Response& w) {
  Status st = processSelectedOptions(options, values);
  if (st) return true;
  isErr(st.error(), w);
  Log(kError, st.error().Text(), false);
  return false;
}

void processSelectedADEncryption(EncryptionMap& encryptions, const std::string& method) {
  for (auto& [key, e] : encryptions) e.Selected = !e.Method.empty() && e.Method == method;
}

void handlePostSetupVornInfo(http::Response& w, http::Request& r) {
  writeSelectDomIdCookie(w, "v-pills-vorn");
  if (isErr(r.ParseForm(), w)) return;
  const std::string username = r.FormValue("vornUsername");
  const std::string password = r.FormValue("vornPassword");
  const std::string subdomain = r.FormValue("subdomain");

  bool checked = true;
  if (TrimSpace(username).empty()) {
    checked = false;
    writeMessageCookie(w, msg::VornUsernameReqd);
  }
  if (password.size() < 20) {
    checked = false;
    writeMessageCookie(w, msg::VornPasswordLength);
  }
  if (TrimSpace(subdomain).empty() && !TestMode()) {
    checked = false;
    writeMessageCookie(w, msg::VornSubDomainReqd);
  }
  // Saved whether or not the checks passed; they only decide the token test.
  if (!saveSetup(w, [&](SyncConfig& c) {
        c.VornConnParams.Username = username;
        c.VornConnParams.Password = password;
        c.VornConnParams.SubDomain = subdomain;
        return true;
      })) {
    return;
  }
  if (checked) {
    VornConnParams params = LoadSyncConfig().VornConnParams;
    if (auto st = AssignVornAuthToken(params); !st) {
      Log(kError, st.error().Text(), true);
      writeMessageCookie(w, msg::VornAuthFail);
    } else {
      Log(kInfo, "Vorn Authentication Successful", false);
      writeMessageCookie(w, msg::VornAuthSuccess);
    }
  }
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupADHost(http::Response& w, http::Request& r) {
  writeSelectDomIdCookie(w, "v-pills-ad");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, [&](SyncConfig& c) {
        ADConnParams& ad = c.ADConnParams;
        processSelectedADEncryption(ad.ADEncryptions, r.FormValue("adEncryption"));
        ad.Host = r.FormValue("adHost");
        ad.Port = r.FormValue("adPort");
        ad.BindUsername = r.FormValue("bindUsername");
        ad.BindPassword = r.FormValue("bindPassword");
        return true;
      })) {
    return;
  }
  if (ADAuthSuccess(LoadSyncConfig().ADConnParams)) {
    writeMessageCookie(w, msg::ADAuthSuccess);
  } else {
    Log(kError, "Unable to authenticate, error: ", false);
    writeMessageCookie(w, msg::ADAuthFail);
  }
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupDirectoryMappings(http::Response& w, http::Request& r) {
  writeSelectDomIdCookie(w, "v-pills-mappings");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, [&](SyncConfig& c) {
        for (const auto& [list, field] : MappingOptionLists(c)) {
          if (!processSelectedOptions(*list, formValues(r, field), w)) return false;
        }
        return true;
      })) {
    return;
  }
  // The new mappings may name other groups; the answer does not wait.
  StartGroupRefresh();
  writeMessageCookie(w, msg::DirectoryMappingsSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupBaseDN(http::Response& w, http::Request& r) {
  writeSelectDomIdCookie(w, "v-pills-filters");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, [&](SyncConfig& c) {
        c.ADConnParams.BaseDN = r.FormValue("baseDN");
        return true;
      })) {
    return;
  }
  if (auto groups = RefreshGroupOptions(); !groups) {
    Log(kError, "Filters: Unable to save Group List", true);
    isErr(groups.error(), w);
    return;
  }
  writeMessageCookie(w, msg::DirectoryBaseDNSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupDirectoryFilters(http::Response& w, http::Request& r) {
  writeSelectDomIdCookie(w, "v-pills-filters");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, [&](SyncConfig& c) {
        return processSelectedOptions(c.GroupOptions, formValues(r, "groupOptions"), w);
      })) {
    return;
  }
  // A saved selection is the administrator's word that syncing may resume
  // after a removal of Vorn data.
  if (auto st = ClearRemovalHold(); !st) Log(kError, "Could not clear the removal hold: " + st.error().Text(), true);
  writeMessageCookie(w, msg::DirectoryFiltersSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handleGetRefreshADGroups(http::Response& w, http::Request&) {
  w.SetHeader("Content-Type", "application/json");
  if (auto groups = RefreshGroupOptions(); !groups) {
    Log(kError, "unable to refresh Groups; " + groups.error().Text(), true);
    isErr(groups.error(), w);
    return;
  }
  Log(kDebug, "AD Groups Refreshed", true);
  WriteJSONValue(w, LoadSyncConfig().GroupOptions);
}

void handlePostPasswordUpdate(http::Response& w, http::Request& r) {
  if (isErr(r.ParseForm(), w)) return;
  const std::string current = r.FormValue("adminPassword");
  const std::string password = r.FormValue("newAdminPassword");
  const std::string confirmation = r.FormValue("newAdminPasswordConf");
  const AppConfig cfg = AppCfg();

  bool ok = true;
  // While no password is stored there is nothing to guess and only an empty
  // current password matches. Otherwise this form is a second way in, so
  // its check is a login attempt: throttled and logged like one.
  const bool currentOk = cfg.LocalAdminPassword.empty()
                             ? current.empty()
                             : CheckAdminCredentials(r, cfg, cfg.LocalAdminName, current);
  if (!currentOk) {
    ok = false;
    writeMessageCookie(w, msg::InvalidPassword);
  }
  if (!ConstantTimeEquals(password, confirmation)) {
    ok = false;
    writeMessageCookie(w, msg::NonMatchingPasswords);
  }
  if (password.size() < 8) {
    ok = false;
    writeMessageCookie(w, msg::PasswordTooShort);
  }
  if (!ok) {
    seeOther(w, r, "/setup/admin/password");
    return;
  }

  // Every browser signed in with the old password is signed out, but the
  // one that made the change.
  const std::string session = readSessionCookie(r);
  const bool signedIn = ValidSession(session);
  RemoveOtherSessions(signedIn ? session : "");
  // In force until the process ends, even unsaved.
  if (auto st = UpdateAppConfig([&](AppConfig& c) { c.LocalAdminPassword = password; }, UnsavedChange::kKeep);
      !st) {
    Log(kError, Sprintf("Error, %s: %s", "Error saving the data", st.error().Text().c_str()), true);
    writeMessageCookie(w, msg::DataSaveError);
  }
  writeMessageCookie(w, msg::PasswordSaveSuccess);
  // The first password (no session yet) leads to the sign-in page.
  seeOther(w, r, signedIn ? "/setup/admin/password" : "/login");
}

void handlePostSetupAppConfig(http::Response& w, http::Request& r) {
  if (isErr(r.ParseForm(), w)) return;
  const AppSettingsForm form{r.FormValue("localAdminName"),    r.FormValue("batchSize"),
                             r.FormValue("syncInterval"),      r.FormValue("appConfigFilePath"),
                             r.FormValue("dataFilePath"),      r.FormValue("logDirPath")};
  const SettingsOutcome outcome = ApplyAppSettings(form, restartSchedule);
  for (const SettingsNotice& n : outcome.Notices) writeSettingsNotice(w, n);
  seeOther(w, r, kSetupAppPage);
}

}  // namespace vl
