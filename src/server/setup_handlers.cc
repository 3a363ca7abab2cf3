#include "server/setup_handlers.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cloud/tokens.h"
#include "data/app_config.h"
#include "server/app_settings.h"
#include "data/removal_hold.h"
#include "data/sync_config.h"
#include "base/test_mode.h"
#include "data/users.h"
#include "directory/connection.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/messages.h"
#include "server/operator_settings.h"
#include "server/render.h"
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

// A failure message with its cause after the row's own text
// ("Directory Authentication Failed: connection refused").
void writeMessageWithCause(http::Response& w, const Message& m, const std::string& cause) {
  writeMessageCookieSprintf(w, m.Name, m.Text + ": %s", m.Type, {cookieArg(cause)});
}

// The field of a selection list that carries the fingerprint of the list
// the form was rendered from.
std::string fingerprintField(const char* listField) { return std::string(listField) + "Fingerprint"; }

// Whether the form's list of `field` is the one stored now: positions only
// mean what the page showed while the list is unchanged.
bool sameList(const std::vector<Option>& stored, http::Request& r, const char* field) {
  return r.FormValue(fingerprintField(field)) == OptionsFingerprint(stored);
}

// A selection form whose list changed since the page was rendered: nothing
// is saved and the page is to be reloaded.
void refuseStaleList(http::Response& w, const http::Request& r) {
  writeMessageCookie(w, msg::SelectionListChanged);
  seeOther(w, r, kSetupSyncPage);
}

// The mapping selects of the setup page, in page order.
struct MappingField {
  const char* field;    // form field and store key of the list
  const char* label;
  const char* heading;  // "" or the heading shown above it
  const char* note;     // "" or a hint shown below it
};
constexpr MappingField kMappingFields[] = {
    {"externalIdOptions", "Directory UUID", "", ""},
    {"groupObjectClassOptions", "Group Object Class", "Groups", ""},
    {"groupNameOptions", "Group Name", "", ""},
    {"userObjectClassOptions", "User Object Class", "Users", ""},
    {"uniqueNameOptions", "Username", "", "The user name in Vorn, in e-mail form."},
    {"firstNameOptions", "First Name", "", ""},
    {"lastNameOptions", "Last Name", "", ""},
    {"fullNameOptions", "Full Name", "", ""},
    {"emailOptions", "Email", "", ""},
    {"phoneNumberOptions", "Phone Number", "", ""},
};

// Option lists as select rows: each option's fields and its position, the
// value the handlers read back.
TemplateData optionRows(const std::vector<Option>& options) {
  TemplateData rows(TemplateData::type::list);
  for (size_t i = 0; i < options.size(); ++i) {
    TemplateData row = RecordToTemplateData(options[i]);
    row.set("Position", TemplateData(std::to_string(i)));
    rows.push_back(row);
  }
  return rows;
}

// A text for a template section: false when empty, so the section is left out.
TemplateData optionalText(const char* text) {
  return *text == '\0' ? TemplateData(false) : TemplateData(std::string(text));
}

// What the administrator is told when the directory test fails.
std::string directoryCause(ADFailure failure, const Error& err) {
  switch (failure) {
    case ADFailure::kHostNotFound: return "host not found";
    case ADFailure::kConnectionRefused: return "connection refused";
    case ADFailure::kTimedOut: return "no answer";
    case ADFailure::kTLS: return "TLS failure";
    case ADFailure::kCredentialsRefused: return "credentials refused";
    case ADFailure::kNone:
    case ADFailure::kOther: break;
  }
  return err.Text();
}

// What the administrator is told when the token request fails.
std::string cloudCause(const TokenFailure& failure, const Error& err) {
  switch (failure.Transport) {
    case TransportFailure::kHostNotFound: return "host not found";
    case TransportFailure::kConnectionRefused: return "connection refused";
    case TransportFailure::kTimedOut: return "no answer";
    case TransportFailure::kTLS: return "TLS failure";
    case TransportFailure::kOther: return "connection failed";
    case TransportFailure::kNone: break;
  }
  if (failure.StatusCode == 400 || failure.StatusCode == 401 || failure.StatusCode == 403) {
    return "credentials refused";
  }
  if (failure.StatusCode != 0) return "the cloud answered " + failure.Status;
  return err.Text();
}

// "1" to "65535", digits only.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  auto n = ParseInt(port);
  return n && *n >= 1 && *n <= 65535;
}

// A sync setup form's save: `change` edits a freshly loaded configuration
// under the update lock. Answers false when the request has been answered
// (a failed change answers for itself; a failed save through isErr).
bool saveSetup(http::Response& w, ConfigFile& file, const std::function<bool(SyncConfig&)>& change) {
  bool answered = false;
  Status st = UpdateSyncConfig(file, [&](SyncConfig& config) -> Status {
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
    // The value is cut short: it is logged and sent back as it stands.
    const std::string shown = v.size() > 64 ? v.substr(0, 64) + "..." : v;
    auto n = ParseInt(v);
    if (!n) return Fail("invalid selection value \"" + shown + "\": not a decimal integer", ErrorKind::kParse);
    if (*n < 0 || *n >= static_cast<int64_t>(options.size())) {
      return Fail("invalid selection value \"" + shown + "\": no option at that position",
                  ErrorKind::kInvalidArgument);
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
  Log(kError, st.error().Text(), Echo::kFileOnly);
  return false;
}

void processSelectedADEncryption(EncryptionMap& encryptions, const std::string& method) {
  for (auto& [key, e] : encryptions) e.Selected = !e.Method.empty() && e.Method == method;
}

TemplateData SetupSyncPageData(const ServiceData& service) {
  SyncConfig cfg = LoadSyncConfigAsInterface(service.config);
  TemplateData data = RecordToTemplateData(cfg);
  data.set("GroupOptions", optionRows(cfg.GroupOptions));
  data.set("GroupOptionsFingerprint", TemplateData(OptionsFingerprint(cfg.GroupOptions)));
  const auto lists = MappingOptionLists(cfg);
  TemplateData mappings(TemplateData::type::list);
  for (const MappingField& m : kMappingFields) {
    for (const auto& [list, field] : lists) {
      if (std::string_view(field) != m.field) continue;
      TemplateData row(TemplateData::type::object);
      row.set("Field", TemplateData(std::string(m.field)));
      row.set("Label", TemplateData(std::string(m.label)));
      row.set("Heading", optionalText(m.heading));
      row.set("Note", optionalText(m.note));
      row.set("Options", optionRows(*list));
      row.set("Fingerprint", TemplateData(OptionsFingerprint(*list)));
      mappings.push_back(row);
    }
  }
  data.set("Mappings", mappings);
  // The encryption entries in the order of their method names ("none",
  // "ssl", "tls"), which is the map's order; the method is the value.
  TemplateData encryptions(TemplateData::type::list);
  for (const auto& [method, e] : cfg.ADConnParams.ADEncryptions) encryptions.push_back(RecordToTemplateData(e));
  data.set("ADEncryptionList", encryptions);
  // Whether a password is stored (never the password): a blank field keeps it.
  data.set("hasVornPassword", TemplateData(!cfg.VornConnParams.Password.empty()));
  data.set("hasBindPassword", TemplateData(!cfg.ADConnParams.BindPassword.empty()));
  // The synced objects a run with no group selected would delete.
  const CacheStats synced = GetCacheStats(service.store);
  data.set("SyncedGroupCount", TemplateData(std::to_string(synced.GroupCount)));
  data.set("SyncedUserCount", TemplateData(std::to_string(synced.UserCount)));
  const auto& vorn = cfg.VornConnParams;
  data.set("showHosts", TemplateData(!cfg.ADConnParams.Host.empty() && !vorn.Host.empty()));
  data.set("hasSubDomain", TemplateData(!vorn.SubDomain.empty()));
  return data;
}

void handlePostSetupVornInfo(http::Response& w, http::Request& r, ServiceData& data) {
  writeSelectDomIdCookie(w, "v-pills-vorn");
  if (isErr(r.ParseForm(), w)) return;
  const std::string username = r.FormValue("vornUsername");
  const std::string typed = r.FormValue("vornPassword");
  const std::string subdomain = r.FormValue("subdomain");

  bool checked = true;
  if (TrimSpace(username).empty()) {
    checked = false;
    writeMessageCookie(w, msg::VornUsernameReqd);
  }
  if (TrimSpace(subdomain).empty() && !TestMode()) {
    checked = false;
    writeMessageCookie(w, msg::VornSubDomainReqd);
  }
  // Saved whether or not the checks passed; they only decide the token test.
  bool passwordTooShort = false;
  if (!saveSetup(w, data.config, [&](SyncConfig& c) {
        VornConnParams& v = c.VornConnParams;
        // A blank field keeps the stored password ("Update only"); the
        // length check is for a password typed, or for having none at all.
        const std::string password = typed.empty() ? v.Password : typed;
        passwordTooShort = typed.empty() ? password.empty() : typed.size() < 20;
        const bool changed =
            v.Username != username || v.Password != password || v.SubDomain != TrimSpace(subdomain);
        v.Username = username;
        v.Password = password;
        v.SubDomain = subdomain;
        if (changed) {
          // The stored token belongs to the account it was granted to: runs
          // must not go on with it once the account is another one.
          v.Auth.AccessToken.clear();
          v.Auth.RefreshToken.clear();
          v.Auth.GrantDate = Time();
          v.Auth.ExpireDate = Time();
        }
        return true;
      })) {
    return;
  }
  if (passwordTooShort) {
    checked = false;
    writeMessageCookie(w, msg::VornPasswordLength);
  }
  if (checked) {
    VornConnParams params = LoadSyncConfig(data.config).VornConnParams;
    TokenFailure failure;
    if (auto st = AssignVornAuthToken(params, {.Config = &data.config}, &failure); !st) {
      Log(kError, st.error().Text(), Echo::kConsole);
      writeMessageWithCause(w, msg::VornAuthFail, cloudCause(failure, st.error()));
    } else {
      Log(kInfo, "Vorn Authentication Successful", Echo::kFileOnly);
      writeMessageCookie(w, msg::VornAuthSuccess);
    }
  }
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupADHost(http::Response& w, http::Request& r, ServiceData& data) {
  writeSelectDomIdCookie(w, "v-pills-ad");
  if (isErr(r.ParseForm(), w)) return;
  const std::string port(TrimSpace(r.FormValue("adPort")));
  if (!validPort(port)) {
    writeMessageCookie(w, msg::ADPortInvalid);
    seeOther(w, r, kSetupSyncPage);
    return;
  }
  if (!saveSetup(w, data.config, [&](SyncConfig& c) {
        ADConnParams& ad = c.ADConnParams;
        processSelectedADEncryption(ad.ADEncryptions, r.FormValue("adEncryption"));
        ad.Host = r.FormValue("adHost");
        ad.Port = port;
        ad.BindUsername = r.FormValue("bindUsername");
        // A blank field keeps the stored password ("Update only").
        if (std::string password = r.FormValue("bindPassword"); !password.empty()) {
          ad.BindPassword = std::move(password);
        }
        return true;
      })) {
    return;
  }
  ADFailure failure = ADFailure::kNone;
  if (Status st = ADAuthCheck(LoadSyncConfig(data.config).ADConnParams, &failure); st) {
    writeMessageCookie(w, msg::ADAuthSuccess);
  } else {
    Log(kError, "Unable to authenticate, error: " + st.error().Text(), Echo::kFileOnly);
    writeMessageWithCause(w, msg::ADAuthFail, directoryCause(failure, st.error()));
  }
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupDirectoryMappings(http::Response& w, http::Request& r, ServiceData& data) {
  writeSelectDomIdCookie(w, "v-pills-mappings");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, data.config, [&](SyncConfig& c) {
        const auto lists = MappingOptionLists(c);
        for (const auto& [list, field] : lists) {
          if (!sameList(*list, r, field)) {
            refuseStaleList(w, r);
            return false;
          }
        }
        for (const auto& [list, field] : lists) {
          if (!processSelectedOptions(*list, formValues(r, field), w)) return false;
        }
        return true;
      })) {
    return;
  }
  // The new mappings may name other groups; the answer does not wait.
  StartGroupRefresh(data.config);
  writeMessageCookie(w, msg::DirectoryMappingsSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupBaseDN(http::Response& w, http::Request& r, ServiceData& data) {
  writeSelectDomIdCookie(w, "v-pills-filters");
  if (isErr(r.ParseForm(), w)) return;
  if (!saveSetup(w, data.config, [&](SyncConfig& c) {
        c.ADConnParams.BaseDN = r.FormValue("baseDN");
        return true;
      })) {
    return;
  }
  if (auto groups = RefreshGroupOptions(data.config); !groups) {
    Log(kError, "Filters: Unable to save Group List", Echo::kConsole);
    Log(kError, groups.error().Text(), Echo::kConsole);
    writeMessageCookieSprintf(w, msg::DirectoryBaseDNRejected, {cookieArg(groups.error().Text())});
    seeOther(w, r, kSetupSyncPage);
    return;
  }
  writeMessageCookie(w, msg::DirectoryBaseDNSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handlePostSetupDirectoryFilters(http::Response& w, http::Request& r, ServiceData& data) {
  writeSelectDomIdCookie(w, "v-pills-filters");
  if (isErr(r.ParseForm(), w)) return;
  const std::vector<std::string>& values = formValues(r, "groupOptions");
  if (!saveSetup(w, data.config, [&](SyncConfig& c) {
        if (!sameList(c.GroupOptions, r, "groupOptions")) {
          refuseStaleList(w, r);
          return false;
        }
        if (!processSelectedOptions(c.GroupOptions, values, w)) return false;
        // No group selected: the next run deletes every synced group and
        // user, so the page must have had that confirmed.
        if (values.empty() && r.FormValue("confirmEmptySelection") != "yes") {
          writeMessageWithCause(w, msg::DirectoryFiltersNotSaved,
                                "saving no group needs the confirmation that the next sync deletes every "
                                "synced group and user");
          seeOther(w, r, kSetupSyncPage);
          return false;
        }
        return true;
      })) {
    return;
  }
  // A saved selection is the administrator's word that syncing may resume
  // after a removal of Vorn data.
  if (auto st = ClearRemovalHold(data.store); !st) {
    Log(kError, "Could not clear the removal hold: " + st.error().Text(), Echo::kConsole);
  }
  writeMessageCookie(w, msg::DirectoryFiltersSaved);
  seeOther(w, r, kSetupSyncPage);
}

void handleGetRefreshADGroups(http::Response& w, http::Request&, ServiceData& data) {
  w.SetHeader("Content-Type", "application/json");
  if (auto groups = RefreshGroupOptions(data.config); !groups) {
    Log(kError, "unable to refresh Groups; " + groups.error().Text(), Echo::kConsole);
    isErr(groups.error(), w);
    return;
  }
  Log(kDebug, "AD Groups Refreshed", Echo::kConsole);
  const std::vector<Option> groups = LoadSyncConfig(data.config).GroupOptions;
  // The page puts the list in its form; the form then carries this.
  w.SetHeader(kOptionsFingerprintHeader, OptionsFingerprint(groups));
  WriteJSONValue(w, groups);
}

void handlePostPasswordUpdate(http::Response& w, http::Request& r, AdminAccess access) {
  if (isErr(r.ParseForm(), w)) return;
  const std::string current = r.FormValue("adminPassword");
  const std::string password = r.FormValue("newAdminPassword");
  const std::string confirmation = r.FormValue("newAdminPasswordConf");
  const AppConfig cfg = access.config.Get();

  bool ok = true;
  // While no password is stored there is nothing to guess and only an empty
  // current password matches. Otherwise this form is a second way in, so
  // its check is a login attempt: throttled and logged like one.
  const bool currentOk = cfg.LocalAdminPassword.empty()
                             ? current.empty()
                             : CheckAdminCredentials(r, cfg, cfg.LocalAdminName, current, access.throttle);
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
  const bool signedIn = access.sessions.ValidSession(session);
  access.sessions.RemoveOtherSessions(signedIn ? session : "");
  // In force until the process ends, even unsaved.
  if (auto st = access.config.Update([&](AppConfig& c) { c.LocalAdminPassword = password; }, UnsavedChange::kKeep);
      !st) {
    Log(kError, Sprintf("Error, %s: %s", "Error saving the data", st.error().Text().c_str()), Echo::kConsole);
    writeMessageCookie(w, msg::DataSaveError);
  }
  writeMessageCookie(w, msg::PasswordSaveSuccess);
  // The first password (no session yet) leads to the sign-in page.
  seeOther(w, r, signedIn ? "/setup/admin/password" : "/login");
}

void handlePostSetupAppConfig(http::Response& w, http::Request& r, ServiceData& data) {
  if (isErr(r.ParseForm(), w)) return;
  const AppSettingsForm form{r.FormValue("localAdminName"),    r.FormValue("batchSize"),
                             r.FormValue("syncInterval"),      r.FormValue("appConfigFilePath"),
                             r.FormValue("dataFilePath"),      r.FormValue("logDirPath")};
  const SettingsOutcome outcome = ApplyAppSettings(data, form, restartSchedule);
  for (const SettingsNotice& n : outcome.Notices) writeSettingsNotice(w, n);
  seeOther(w, r, kSetupAppPage);
}

void handlePostOperatorSettings(http::Response& w, http::Request& r, ServiceData& data) {
  if (isErr(r.ParseForm(), w)) return;
  std::map<std::string, std::string> form;
  for (const OperatorSettingRow& row : OperatorSettingRows()) {
    const auto& values = formValues(r, row.Key);
    if (!values.empty()) form[row.Key] = values.front();
  }
  const OperatorSaveOutcome outcome = SaveOperatorSettings(data.config, form);
  for (const OperatorRefusal& refusal : outcome.Refused) {
    const Message* m = nullptr;
    switch (refusal.Setting) {
      case OperatorSetting::kDeletionLimit: m = &msg::InvalidDeletionLimit; break;
      case OperatorSetting::kCloudRetryLimit: m = &msg::InvalidCloudRetryLimit; break;
      case OperatorSetting::kMetrics: m = &msg::InvalidMetricsSetting; break;
      case OperatorSetting::kLogLevel: m = &msg::InvalidLogLevel; break;
      case OperatorSetting::kAlertWebhook: m = &msg::InvalidAlertWebhook; break;
      case OperatorSetting::kDeprovision: m = &msg::InvalidDeprovision; break;
    }
    writeMessageCookieSprintf(w, *m, {cookieArg(refusal.Message)});
  }
  if (outcome.Refused.empty()) writeMessageCookie(w, outcome.Saved ? msg::OperatorSettingsSaved : msg::DataSaveError);
  seeOther(w, r, std::string(kSetupAppPage) + "#operator-settings");
}

}  // namespace vl
