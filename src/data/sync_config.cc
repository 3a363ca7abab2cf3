/*
 * Loads and saves the sync configuration as separate store entries: plain texts, booleans as
 * "true"/"false", an integer, two times, secrets encrypted with the application configuration's
 * AesKey, and eleven option lists as JSON. LoadSyncConfig never fails; it fills each absent or
 * unreadable entry with a default. SyncConfig::Save writes every key and reports a failure.
 * UpdateSyncConfig holds the ConfigFile's sync-config lock across load, change and save.
 * VornConnParams::Save and ApplyConnectionFlags also load the whole configuration and save it
 * back.
 */
#include "data/sync_config.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "data/app_config.h"
#include "util/crypto.h"
#include "codec/hash_detail.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {

const Encryption ADNoEncryption{"none", "tcp", "No Encryption", false};
const Encryption ADTLSEncryption{"tls", "tcp", "TLS (StartTLS)", false};
const Encryption ADSSLEncryption{"ssl", "tcp", "SSL (ldaps://)", false};

namespace {

// Issued by the cloud service for this program; public, the same everywhere.
constexpr const char* kClientId = "vL7qR2mX9kT4bN8cW3zH6pJ1sD5fG0aYeU2iO7rQ";

// Store keys of the option lists. forEachOptionList and defaultNames both name lists by these, so
// a key changed here moves where that list is read and written.
constexpr const char* kGroupObjectClassOptionsKey = "groupObjectClassOptions";
constexpr const char* kGroupNameOptionsKey = "groupNameOptions";
constexpr const char* kGroupOptionsKey = "groupOptions";
constexpr const char* kUserObjectClassOptionsKey = "userObjectClassOptions";
constexpr const char* kUniqueNameOptionsKey = "uniqueNameOptions";
constexpr const char* kExternalIdOptionsKey = "externalIdOptions";
constexpr const char* kFirstNameOptionsKey = "firstNameOptions";
constexpr const char* kLastNameOptionsKey = "lastNameOptions";
constexpr const char* kFullNameOptionsKey = "fullNameOptions";
constexpr const char* kEmailOptionsKey = "emailOptions";
constexpr const char* kPhoneNumberOptionsKey = "phoneNumberOptions";

// Shared by the unique-name and email lists, so both offer the same choices in the same order.
const std::vector<std::string> kMailAttrs = {
    "mail",  "userPrincipalName", "sAMAccountName", "uid",        "userid",
    "rfc822Mailbox", "email",     "emailAddress",   "pkcs9email", "otherMailbox"};

// The built-in choices of each list, in order; the first one is selected.
const std::vector<std::pair<std::string_view, std::vector<std::string>>>& defaultNames() {
  // Allocated once and never freed, so the table stays valid even during static destruction. The
  // group list has no built-in choices, so its default is empty.
  static const auto* table = new std::vector<std::pair<std::string_view, std::vector<std::string>>>{
      {kGroupObjectClassOptionsKey, {"group", "groupOfNames", "groupOfUniqueNames"}},
      {kGroupNameOptionsKey, {"cn", "name", "sAMAccountName"}},
      {kGroupOptionsKey, {}},
      {kUserObjectClassOptionsKey,
       {"user", "person", "organizationalPerson", "residentialPerson", "inetOrgPerson"}},
      {kUniqueNameOptionsKey, kMailAttrs},
      {kExternalIdOptionsKey, {"objectGUID", "entryUUID", "guid", "orclguid", "nsuniqueid"}},
      {kFirstNameOptionsKey, {"givenName", "given_name", "gn"}},
      {kLastNameOptionsKey, {"sn", "surname"}},
      {kFullNameOptionsKey, {"cn", "name", "displayName"}},
      {kEmailOptionsKey, kMailAttrs},
      {kPhoneNumberOptionsKey,
       {"mobile", "mobileTelephoneNumber", "otherMobile", "homePhone", "homeTelephoneNumber",
        "otherHomePhone", "ipPhone", "otherIpPhone", "pager", "pagerTelephoneNumber", "otherPager",
        "telephoneNumber", "fax", "facsimileTelephoneNumber", "otherFacsimileTelephoneNumber"}},
  };
  return *table;
}

// The eleven lists with their store keys, in the order Save writes them.
template <class Self, class F>
void forEachOptionList(Self& cfg, F&& f) {
  // The order of these calls is the order in which Save writes the lists and MappingOptionLists
  // returns them.
  f(kGroupObjectClassOptionsKey, cfg.GroupObjectClassOptions);
  f(kGroupNameOptionsKey, cfg.GroupNameOptions);
  f(kGroupOptionsKey, cfg.GroupOptions);
  f(kUserObjectClassOptionsKey, cfg.UserObjectClassOptions);
  f(kUniqueNameOptionsKey, cfg.UniqueNameOptions);
  f(kExternalIdOptionsKey, cfg.ExternalIdOptions);
  f(kFirstNameOptionsKey, cfg.FirstNameOptions);
  f(kLastNameOptionsKey, cfg.LastNameOptions);
  f(kFullNameOptionsKey, cfg.FullNameOptions);
  f(kEmailOptionsKey, cfg.EmailOptions);
  f(kPhoneNumberOptionsKey, cfg.PhoneNumberOptions);
}

// Answers "" for an empty list or one with nothing selected, and the attribute accessors below
// then return that.
std::string firstSelected(const std::vector<Option>& options) {
  for (const auto& o : options) {
    if (o.Selected) return o.Name;
  }
  return "";
}

// Reads from the store without ever failing: every accessor answers nullopt
// for an absent key, an unreadable value or a closed store.
class ConfigReader {
 public:
  // The store handle and AesKey are taken once here; a reader does not see a store or key that
  // changes later.
  explicit ConfigReader(const ConfigFile& config) : db_(config.Store().Get()), key_(config.Get().AesKey) {}

  std::optional<std::string> Text(const std::string& key) {
    if (!db_) return std::nullopt;
    auto v = db_->GetVal(key);
    // Every read failure, not just an absent key, becomes nullopt, so the caller's value_or
    // default covers both cases.
    return v ? std::optional(std::move(*v)) : std::nullopt;
  }
  std::optional<bool> Bool(const std::string& key) {
    if (!db_) return std::nullopt;
    auto v = db_->GetValAsBool(key);
    return v ? std::optional(*v) : std::nullopt;
  }
  std::optional<int64_t> Int(const std::string& key) {
    if (!db_) return std::nullopt;
    auto v = db_->GetValAsInt(key);
    return v ? std::optional(*v) : std::nullopt;
  }
  Time TimeOrZero(const std::string& key) {
    if (!db_) return Time();
    auto v = db_->GetValAsTime(key);
    return v ? *v : Time();
  }
  // A secret: "" when absent, empty or not decryptable with the key.
  std::string Secret(const std::string& key) {
    auto v = Text(key);
    // An empty stored value is returned as "" without decrypting. Save writes "" when Encrypt
    // refuses, so such a secret reads back as empty.
    if (!v || v->empty()) return "";
    auto clear = Decrypt(key_, *v);
    return clear ? std::move(*clear) : std::string();
  }
  // The stored list ordered by sortOptions, or the built-in one when the key
  // is absent or does not hold a JSON list of options.
  // `unreadable` (when given) receives why a stored value was not taken.
  std::vector<Option> Options(const std::string& key, std::string* unreadable = nullptr) {
    auto v = Text(key);
    if (!v) return DefaultOptions(key);
    NullableList<Option> stored;
    auto st = json::Decode(*v, stored);
    // Stored JSON null decodes without error to nullopt and is reported as "not a list of
    // options". A stored [] is kept as an empty list and is not replaced by the defaults.
    if (!st || !stored) {
      if (unreadable != nullptr) *unreadable = st ? std::string("not a list of options") : st.error().Text();
      return DefaultOptions(key);
    }
    return sortOptions(std::move(*stored));
  }

 private:
  std::shared_ptr<DataStore> db_;
  std::string key_;
};

// Encrypted form of a secret; "" when the cipher refuses (not reported).
std::string encryptOrEmpty(const std::string& key, const std::string& text) {
  // The failure is dropped: the key is then written as "", which Secret reads back as an empty
  // secret.
  auto v = Encrypt(key, text);
  return v ? std::move(*v) : std::string();
}

}  // namespace

bool ByName(const Option& a, const Option& b) { return a.Name < b.Name; }

std::vector<Option> sortOptions(std::vector<Option> options) {
  // Selected options move ahead of unselected ones, then each part is sorted by name. Example: [b,
  // c*, a*] (* selected) partitions to [c*, a*, b] and sorts to [a*, c*, b]. std::sort is not
  // stable, so options with equal names may change places.
  auto unselected = std::stable_partition(options.begin(), options.end(),
                                          [](const Option& o) { return o.Selected; });
  std::sort(options.begin(), unselected, ByName);
  std::sort(unselected, options.end(), ByName);
  return options;
}

std::vector<std::pair<std::vector<Option>*, const char*>> MappingOptionLists(SyncConfig& config) {
  // The pointers point into config and stay valid only while it lives and is not moved. The group
  // list is left out, so ten lists are returned.
  std::vector<std::pair<std::vector<Option>*, const char*>> out;
  forEachOptionList(config, [&](const char* key, std::vector<Option>& list) {
    if (std::string_view(key) != kGroupOptionsKey) out.emplace_back(&list, key);
  });
  return out;
}

std::string OptionsFingerprint(const std::vector<Option>& options) {
  // Each text length-prefixed, so no two lists encode alike.
  std::string bytes;
  for (const Option& o : options) {
    // Example: Name "ab" with an empty GUID encodes as "2:ab0:", while Name "a" with GUID "b"
    // encodes as "1:a1:b", so the two differ where plain concatenation would make them alike.
    for (const std::string* t : {&o.Name, &o.ObjectGUID, &o.DistinguishedName}) {
      bytes += std::to_string(t->size());
      bytes += ':';
      bytes += *t;
    }
    bytes += ';';
  }
  return detail::Sha1UrlBase64(bytes);
}

std::vector<Option> DefaultOptions(std::string_view storeKey) {
  std::vector<Option> out;
  for (const auto& [key, names] : defaultNames()) {
    // A key without built-in choices, an unknown one included, yields an empty list.
    if (key != storeKey) continue;
    for (const auto& name : names) {
      Option o;
      o.Name = name;
      // Only the first built-in choice starts selected, because out is empty only for it.
      o.Selected = out.empty();
      out.push_back(std::move(o));
    }
  }
  return out;
}

// ---- VornConnParams

std::string VornConnParams::VornProtocol() const { return VornUseTLS ? "https://" : "http://"; }

HeaderSet VornConnParams::Header() const {
  // The token type and access token joined by one space, e.g. "Bearer abc"; with no token the
  // value is the type followed by a space.
  return {{"Authorization", Auth.TokenType + " " + Auth.AccessToken}};
}

FormData VornConnParams::PasswordGrantFormData() const {
  // Sends the stored username and password with the fixed client id; RefreshGrantFormData adds the
  // refresh token to the same fields.
  return {{"client_id", ClientId}, {"username", Username}, {"password", Password}, {"grant_type", "password"}};
}

FormData VornConnParams::RefreshGrantFormData() const {
  return {{"client_id", ClientId},
          {"username", Username},
          {"password", Password},
          {"refresh_token", Auth.RefreshToken},
          {"grant_type", "refresh_token"}};
}

vl::Status VornConnParams::Save(const ConfigFile& config) const {
  // The rest of the configuration is reloaded from the store and saved again as read; only the
  // connection parameters are replaced.
  SyncConfig cfg = LoadSyncConfig(config);
  cfg.VornConnParams = *this;
  return cfg.Save(config);
}

// ---- ADConnParams

Encryption ADConnParams::ADEncryptionSelected() const {
  // The first entry marked Selected, in the map's iteration order, wins; when none is marked, the
  // no-encryption choice is the answer.
  for (const auto& [method, enc] : ADEncryptions) {
    if (enc.Selected) return enc;
  }
  return ADNoEncryption;
}

EncryptionMap ADEncryptionOptionsFromDB(const ConfigFile& config) {
  EncryptionMap m = {{ADNoEncryption.Method, ADNoEncryption},
                     {ADTLSEncryption.Method, ADTLSEncryption},
                     {ADSSLEncryption.Method, ADSSLEncryption}};
  // An absent or unreadable "adEncryption" entry selects "none".
  const std::string method = ConfigReader(config).Text("adEncryption").value_or(ADNoEncryption.Method);
  // An unknown stored method becomes an entry of its own with empty fields.
  m[method].Selected = true;
  return m;
}

// ---- SyncConfig

std::string SyncConfig::GroupObjectClass() const { return firstSelected(GroupObjectClassOptions); }
std::string SyncConfig::GroupNameAttr() const { return firstSelected(GroupNameOptions); }
std::string SyncConfig::UserObjectClass() const { return firstSelected(UserObjectClassOptions); }
std::string SyncConfig::UniqueNameAttr() const { return firstSelected(UniqueNameOptions); }
std::string SyncConfig::ExternalIdAttr() const { return firstSelected(ExternalIdOptions); }
std::string SyncConfig::FirstNameAttr() const { return firstSelected(FirstNameOptions); }
std::string SyncConfig::LastNameAttr() const { return firstSelected(LastNameOptions); }
std::string SyncConfig::FullNameAttr() const { return firstSelected(FullNameOptions); }
std::string SyncConfig::EmailAttr() const { return firstSelected(EmailOptions); }
std::string SyncConfig::PhoneNumberAttr() const { return firstSelected(PhoneNumberOptions); }

SyncConfig LoadSyncConfig(const ConfigFile& config) {
  const AppConfig app = config.Get();
  ConfigReader r(config);
  SyncConfig cfg;

  auto& vc = cfg.VornConnParams;
  // Absent or unreadable entries take these defaults: TLS on, token type Bearer, a lifetime of
  // 3600, AD port "389", and empty texts.
  vc.VornUseTLS = r.Bool("vornUseTLS").value_or(true);
  vc.Protocol = vc.VornProtocol();
  // Host and port come from the application configuration, not from the store, and Save does not
  // write them.
  vc.Host = app.VornHost;
  vc.Port = app.VornPort;
  vc.Password = r.Secret("vornPassword");
  vc.Auth.AccessToken = r.Secret("accessToken");
  vc.Auth.RefreshToken = r.Secret("refreshToken");
  vc.SubDomain = r.Text("subdomain").value_or("");
  vc.Username = r.Text("vornUsername").value_or("");
  vc.Auth.Scope = r.Text("scope").value_or("");
  vc.Auth.TokenType = r.Text("tokenType").value_or("Bearer");
  vc.Auth.ExpiresIn = r.Int("expiresIn").value_or(3600);
  vc.Auth.GrantDate = r.TimeOrZero("grantDate");
  vc.Auth.ExpireDate = r.TimeOrZero("expireDate");
  vc.ClientId = kClientId;

  auto& ad = cfg.ADConnParams;
  ad.Host = r.Text("adHost").value_or("");
  ad.Port = r.Text("adPort").value_or("389");
  ad.ADEncryptions = ADEncryptionOptionsFromDB(config);
  ad.ADTLSInsecureSkipVerify = r.Bool("adTlsInsecureSkipVerify").value_or(false);
  ad.BindUsername = r.Text("bindUsername").value_or("");
  ad.BindPassword = r.Secret("bindPassword");
  ad.BaseDN = r.Text("baseDN").value_or("");

  forEachOptionList(cfg, [&](const char* key, std::vector<Option>& list) {
    // Only the group list reports why its stored value was refused, into GroupOptionsUnreadable,
    // which Save uses to leave that stored value in place.
    list = r.Options(key, key == std::string_view(kGroupOptionsKey) ? &cfg.GroupOptionsUnreadable : nullptr);
  });
  return cfg;
}

SyncConfig LoadSyncConfigAsInterface(const ConfigFile& config) { return LoadSyncConfig(config); }

vl::Status UpdateSyncConfig(ConfigFile& config, const std::function<vl::Status(SyncConfig&)>& change) {
  // The lock is held across load, change and save, so concurrent updates apply one after another.
  // A failing change returns its status, and nothing is written.
  MutexLock lock(config.SyncConfigLock());
  SyncConfig sync = LoadSyncConfig(config);
  if (auto st = change(sync); !st) return st;
  return sync.Save(config);
}

vl::Status SyncConfig::Save(const ConfigFile& config) const {
  auto db = config.Store().Get();
  if (!db) {
    Error err("the data store is not open", ErrorKind::kIO);
    Log(kInfo, err.Text(), Echo::kConsole);
    return Fail(err);
  }
  const std::string key = config.Get().AesKey;
  const auto& vc = VornConnParams;
  const auto& ad = ADConnParams;

  // Every key is written even after a failure; the last write's outcome is
  // the answer, and an earlier failure is not hidden behind a later success.
  vl::Status last = Ok();
  std::optional<Error> firstFailure;
  auto record = [&](vl::Status st) {
    if (!st && !firstFailure) firstFailure = st.error();
    last = std::move(st);
  };
  auto text = [&](const char* k, std::string_view v) { record(db->WriteKeyVal(k, v)); };
  // Booleans are stored as the texts "true" and "false", which GetValAsBool reads back.
  auto truth = [&](const char* k, bool v) { text(k, v ? "true" : "false"); };

  // Same choice as ADEncryptionSelected: the first Selected entry, else "none".
  std::string selectedMethod = ADNoEncryption.Method;
  for (const auto& [m, enc] : ad.ADEncryptions) {
    if (enc.Selected) {
      selectedMethod = enc.Method;
      break;
    }
  }

  // Only the subdomain is trimmed of surrounding spaces before it is written.
  text("subdomain", TrimSpace(vc.SubDomain));
  text("vornUsername", vc.Username);
  text("vornPassword", encryptOrEmpty(key, vc.Password));
  truth("vornUseTLS", vc.VornUseTLS);
  text("accessToken", encryptOrEmpty(key, vc.Auth.AccessToken));
  text("refreshToken", encryptOrEmpty(key, vc.Auth.RefreshToken));
  text("tokenType", vc.Auth.TokenType);
  record(db->WriteKeyValAsInt("expiresIn", vc.Auth.ExpiresIn));
  text("scope", vc.Auth.Scope);
  record(db->WriteKeyValAsTime("grantDate", vc.Auth.GrantDate));
  record(db->WriteKeyValAsTime("expireDate", vc.Auth.ExpireDate));
  text("adHost", ad.Host);
  text("adPort", ad.Port);
  text("adEncryption", selectedMethod);
  truth("adTlsInsecureSkipVerify", ad.ADTLSInsecureSkipVerify);
  text("bindUsername", ad.BindUsername);
  text("bindPassword", encryptOrEmpty(key, ad.BindPassword));
  text("baseDN", ad.BaseDN);
  // When load refused the stored group list, GroupOptions holds the empty default. Unless
  // something has filled it since, that stored value is left untouched instead of being
  // overwritten with [].
  const bool keepDamagedGroups = !GroupOptionsUnreadable.empty() && GroupOptions.empty();
  forEachOptionList(*this, [&](const char* k, const std::vector<Option>& list) {
    if (keepDamagedGroups && k == std::string_view(kGroupOptionsKey)) return;
    record(db->WriteKeyVal(k, json::Encode(list)));
  });

  // If every write succeeds, the result is Ok. If the last write succeeds after an earlier
  // failure, the result is that earlier failure. If the last write fails, the result is its own
  // error, even when an earlier write also failed.
  if (last) {
    if (!firstFailure) return Ok();
    last = Fail(*firstFailure);
  }
  Log(kInfo, last.error().Text(), Echo::kConsole);
  return last;
}

vl::Status ApplyConnectionFlags(const ConfigFile& config, std::string_view vornUseTLS,
                                std::string_view adTlsInsecureSkipVerify) {
  SyncConfig cfg = LoadSyncConfig(config);
  // The stored values of both flags are replaced. An empty flag resets TLS to on and the
  // certificate check to not skipped.
  cfg.VornConnParams.VornUseTLS = true;
  if (!vornUseTLS.empty()) cfg.VornConnParams.VornUseTLS = ParseBoolOrFalse(vornUseTLS);
  cfg.ADConnParams.ADTLSInsecureSkipVerify = false;
  if (!adTlsInsecureSkipVerify.empty()) {
    // The skip-verify flag goes through ParseBool, and a text it rejects returns that error before
    // anything is saved. The TLS flag above goes through ParseBoolOrFalse instead.
    auto skip = ParseBool(adTlsInsecureSkipVerify);
    if (!skip) return Fail(skip.error());
    cfg.ADConnParams.ADTLSInsecureSkipVerify = *skip;
  }
  return cfg.Save(config);
}

}  // namespace vl
