// The sync configuration: the cloud account and its OAuth token, the
// directory connection, the base DN, the attribute mappings and the groups to
// sync. It lives in the store as separate keys (the four secrets encrypted
// with the configuration's AesKey) and is assembled into a SyncConfig by every caller
// that needs one; there is no long-lived copy in memory.
//
// Ownership: LoadSyncConfig() answers an independent value (its encryption
// map included). Callers change their copy and Save() it whole; two
// overlapping saves interleave key by key, the last write of each key wins.
//
// Secrets (Password, BindPassword, Auth) are clear in memory, never part of
// the JSON form and deliberately left out of the field lists, so printing a
// configuration (%v, %+v) or turning it into page data never shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vl {

class ConfigFile;  // data/app_config.h

// One entry of a selection list: an attribute or object class name, or a
// directory group (Name is then its display name, ObjectGUID its external id).
struct Option {
  std::string Name;
  std::string ObjectGUID;
  std::string DistinguishedName;
  std::string Description;
  bool Selected = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", "name", self.Name);
    v("ObjectGUID", "objectGUID", self.ObjectGUID);
    v("DistinguishedName", "distinguishedName", self.DistinguishedName);
    v("Description", "description", self.Description);
    v("Selected", "selected", self.Selected);
  }
};

// Options ordered by Name, byte by byte (upper case before lower case).
bool ByName(const Option& a, const Option& b);
// The selected options, then the unselected ones, each part ordered ByName.
std::vector<Option> sortOptions(std::vector<Option> options);

// One way of securing the directory connection.
struct Encryption {
  std::string Method;
  std::string Network;
  std::string Label;
  bool Selected = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Method", "method", self.Method);
    v("Network", "network", self.Network);
    v("Label", "label", self.Label);
    v("Selected", "selected", self.Selected);
  }
};

// The three choices, unselected.
extern const Encryption ADNoEncryption;   // "none", "tcp", "No Encryption"
extern const Encryption ADTLSEncryption;  // "tls", "tcp", "TLS (StartTLS)"
extern const Encryption ADSSLEncryption;  // "ssl", "tcp", "SSL (ldaps://)"

using EncryptionMap = std::map<std::string, Encryption>;

// The OAuth token; its JSON keys are those of the cloud's token answer.
// Holds secrets: never print or log one.
struct OAuth {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::string Scope;
  Time GrantDate;
  Time ExpireDate;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("AccessToken", "access_token", self.AccessToken);
    v("TokenType", "token_type", self.TokenType);
    v("RefreshToken", "refresh_token", self.RefreshToken);
    v("ExpiresIn", "expires_in", self.ExpiresIn);
    v("Scope", "scope", self.Scope);
    v("GrantDate", "grant_time", self.GrantDate);
    v("ExpireDate", "expire_time", self.ExpireDate);
  }
};

// Header name -> value, and form field -> value (ordered by key, which is
// also the order of an encoded form body).
using HeaderSet = std::map<std::string, std::string>;
using FormData = std::map<std::string, std::string>;

// The cloud connection.
struct VornConnParams {
  std::string Protocol;  // "https://" or "http://", derived from VornUseTLS at load
  std::string SubDomain;
  std::string Host;  // the configuration's VornHost at load
  std::string Port;  // the configuration's VornPort at load
  bool VornUseTLS = false;
  std::string Username;
  // Not in JSON, not printed:
  std::string Password;  // clear in memory
  std::string ClientId;  // the program's built-in OAuth client identifier
  OAuth Auth;            // the current token

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Protocol", "protocol", self.Protocol);
    v("SubDomain", "subdomain", self.SubDomain);
    v("Host", "host", self.Host);
    v("Port", "port", self.Port);
    v("VornUseTLS", "'vornUseTLS'", self.VornUseTLS);  // the quotes belong to the key
    v("Username", "username", self.Username);
  }

  // "https://" when VornUseTLS is set, else "http://".
  std::string VornProtocol() const;
  // {"Authorization": TokenType + " " + AccessToken}.
  HeaderSet Header() const;
  // client_id, username, password and grant_type=password.
  FormData PasswordGrantFormData() const;
  // client_id, username, password, refresh_token and grant_type=refresh_token.
  FormData RefreshGrantFormData() const;
  // Loads the stored configuration, replaces its cloud connection with this
  // one and saves the whole; answers that save's error.
  vl::Status Save(const ConfigFile& config) const;
};

// The directory connection.
// How long a directory connection may wait (directory/connection.h).
struct ADTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(60)};  // the connect, LDAPS handshake included
  std::chrono::milliseconds answer{std::chrono::seconds(120)};  // each answer awaited
};

struct ADConnParams {
  std::string Host;
  std::string Port;  // decimal text
  EncryptionMap ADEncryptions;  // keyed by method, exactly one selected
  bool ADTLSInsecureSkipVerify = false;
  std::string BindUsername;
  std::string BindPassword;  // clear in memory; not in JSON, not printed
  std::string BaseDN;
  // Not a field (never stored): the service's time-outs, which the health
  // probe and tests shorten for their own connections.
  ADTimeouts Timeouts;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Host", "host", self.Host);
    v("Port", "port", self.Port);
    v("ADEncryptions", "adEncryptions", self.ADEncryptions);
    v("ADTLSInsecureSkipVerify", "adTlsInsecureSkipVerify", self.ADTLSInsecureSkipVerify);
    v("BindUsername", "bindUsername", self.BindUsername);
    v("BaseDN", "baseDN", self.BaseDN);
  }

  // The selected entry of ADEncryptions; ADNoEncryption (unselected) when
  // none is selected.
  Encryption ADEncryptionSelected() const;
};

struct SyncConfig {
  vl::VornConnParams VornConnParams;
  vl::ADConnParams ADConnParams;
  std::vector<Option> GroupObjectClassOptions;
  std::vector<Option> GroupNameOptions;
  std::vector<Option> GroupOptions;  // directory groups offered; the selected ones are synced
  std::vector<Option> UserObjectClassOptions;
  std::vector<Option> UniqueNameOptions;
  std::vector<Option> ExternalIdOptions;
  std::vector<Option> FirstNameOptions;
  std::vector<Option> LastNameOptions;
  std::vector<Option> FullNameOptions;
  std::vector<Option> EmailOptions;
  std::vector<Option> PhoneNumberOptions;
  // Not a field: set by LoadSyncConfig when a group list is stored but is
  // not a readable list of options (GroupOptions is then empty). The
  // selection is unknown, which is not the same as nothing selected: a sync
  // run refuses to start on it, and Save leaves the stored value alone
  // while GroupOptions stays empty, so that an unrelated save never turns
  // a damaged selection into an empty one.
  std::string GroupOptionsUnreadable;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("VornConnParams", "vornConnParams", self.VornConnParams);
    v("ADConnParams", "adConnParams", self.ADConnParams);
    v("GroupObjectClassOptions", "groupObjectClassOptions", self.GroupObjectClassOptions);
    v("GroupNameOptions", "groupNameOptions", self.GroupNameOptions);
    v("GroupOptions", "groupOptions", self.GroupOptions);
    v("UserObjectClassOptions", "userObjectClassOptions", self.UserObjectClassOptions);
    v("UniqueNameOptions", "uniqueNameOptions", self.UniqueNameOptions);
    v("ExternalIdOptions", "externalIdOptions", self.ExternalIdOptions);
    v("FirstNameOptions", "firstNameOptions", self.FirstNameOptions);
    v("LastNameOptions", "lastNameOptions", self.LastNameOptions);
    v("FullNameOptions", "fullNameOptions", self.FullNameOptions);
    v("EmailOptions", "emailOptions", self.EmailOptions);
    v("PhoneNumberOptions", "phoneNumberOptions", self.PhoneNumberOptions);
  }

  // Each answers the Name of the first selected option of its list, or ""
  // when none is selected (the attribute is not configured; no fallback).
  std::string GroupObjectClass() const;
  std::string GroupNameAttr() const;
  std::string UserObjectClass() const;
  std::string UniqueNameAttr() const;
  std::string ExternalIdAttr() const;
  std::string FirstNameAttr() const;
  std::string LastNameAttr() const;
  std::string FullNameAttr() const;
  std::string EmailAttr() const;
  std::string PhoneNumberAttr() const;

  // Writes every stored key, one store operation each, in a fixed order; the
  // four secrets encrypted with the configuration's AesKey (a cipher failure
  // stores "" for that secret); "groupOptions" is skipped as
  // GroupOptionsUnreadable says. Answers the outcome of the last write
  // (logged at INFO, echoed, when it fails). Protocol, Host, Port and
  // ClientId are not stored.
  vl::Status Save(const ConfigFile& config) const;
};

// Assembles the configuration from the store. Never fails: absent, unreadable
// or undecryptable values fall back to their defaults (secrets to ""), and
// nothing in the store is changed. Reads `config` for the key, the cloud
// host and the store.
SyncConfig LoadSyncConfig(const ConfigFile& config);

// The one way to change the stored configuration while the service runs:
// under the configuration's sync configuration lock, loads a fresh copy, lets `change` edit it and
// saves it whole when `change` answers Ok (its error otherwise, nothing
// saved). Serialising the read-modify-write means no save reverts another
// (a setup form, a background group refresh, a token renewal). Slow work
// (directory reads, cloud requests) belongs before the call, never inside.
vl::Status UpdateSyncConfig(ConfigFile& config, const std::function<vl::Status(SyncConfig&)>& change);
// LoadSyncConfig as data for the setup page.
SyncConfig LoadSyncConfigAsInterface(const ConfigFile& config);
// A fresh map of the three choices with the stored "adEncryption" method
// ("none" when absent) selected; an unknown stored method is added as an
// entry with that key, empty fields, selected.
EncryptionMap ADEncryptionOptionsFromDB(const ConfigFile& config);

// The ten attribute mapping lists (every option list but the groups) with
// their store keys, in the order of the mappings form.
std::vector<std::pair<std::vector<Option>*, const char*>> MappingOptionLists(SyncConfig& config);

// A short fingerprint of a list's options in order (their names, external
// ids and DNs; not their selection). Forms select options by position, so a
// form carries the fingerprint of the list it was rendered from, and a save
// whose list no longer has it is refused rather than misread.
std::string OptionsFingerprint(const std::vector<Option>& options);

// The built-in option list of a store key ("userObjectClassOptions", ...),
// first option selected; empty for "groupOptions" and unknown keys.
std::vector<Option> DefaultOptions(std::string_view storeKey);

// Start-up's re-application of the connection flags: loads the
// configuration, sets the cloud TLS flag to true (then to `vornUseTLS` read as
// a truth value when not empty; unreadable counts as false), sets the
// directory certificate check on (then ADTLSInsecureSkipVerify to
// `adTlsInsecureSkipVerify` when not empty; unreadable is a kParse error,
// returned before anything is saved) and saves the configuration.
// Empty texts mean "flag not given".
vl::Status ApplyConnectionFlags(const ConfigFile& config, std::string_view vornUseTLS,
                                std::string_view adTlsInsecureSkipVerify);

}  // namespace vl
