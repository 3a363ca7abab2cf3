// The setup form handlers: cloud credentials, directory connection,
// attribute mappings, base DN, group filters, the group refresh, the admin
// password and the application configuration. Registered by `routes`
// (routes.cc); all but the password form behind the gate.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "data/service_data.h"
#include "data/sync_config.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "server/render.h"

namespace vl {

// Marks exactly the options whose position (from 0) is among `values`; none
// when `values` is empty. Every value must be a decimal integer (else a
// kParse error) naming an option of the list (else kInvalidArgument); on
// the first that is not, nothing is changed.
Status processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values);
// The same for a handler: a bad value is answered through isErr, logged once
// more at ERROR, and false is returned (the handler stops).
bool processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values,
                            http::Response& w);
// Selects the one entry whose method ("none", "tls", "ssl") equals `method`;
// an absent or unknown method selects none (the save then stores "none").
void processSelectedADEncryption(EncryptionMap& encryptions, const std::string& method);

// The selection forms send positions, so each list travels with the
// fingerprint of the list it was rendered from (OptionsFingerprint), in the
// field named after the list plus "Fingerprint" ("groupOptionsFingerprint");
// a save whose list has changed since is refused, nothing saved. The group
// refresh answers the fingerprint of the list it sends in this header.
inline constexpr const char* kOptionsFingerprintHeader = "X-Options-Fingerprint";

// The sync setup page's data: the stored configuration (no secrets), each
// list as select rows with positions, the mapping selects in page order
// ("Mappings": Field, Label, Heading, Note, Options, Fingerprint), the group
// list's fingerprint, whether each password is stored, and the synced
// object counts a run with no group selected would delete.
TemplateData SetupSyncPageData(const ServiceData& data);

// Cloud credentials. A blank password keeps the stored one; a change of
// user name, password or sub-domain drops the stored token, which belongs
// to the previous account. A failed token test names its cause.
void handlePostSetupVornInfo(http::Response& w, http::Request& r, ServiceData& data);
// Directory connection. The port must be 1 to 65535 (else nothing is
// saved); a blank bind password keeps the stored one. A failed bind test
// names its cause on the page and logs the error.
void handlePostSetupADHost(http::Response& w, http::Request& r, ServiceData& data);
// Attribute mappings: refused, nothing saved, when a list changed since the
// page was rendered (a flash message asks for a reload) or a position names
// no option (isErr).
void handlePostSetupDirectoryMappings(http::Response& w, http::Request& r, ServiceData& data);
// Base DN: saved, then the group list is read under it; a directory that
// refuses it is told on the page (DirectoryBaseDNRejected), the base DN saved.
void handlePostSetupBaseDN(http::Response& w, http::Request& r, ServiceData& data);
// Group filters: refused as the mappings are; with no group selected, saved
// only with "confirmEmptySelection" = "yes" from the page's confirmation of
// what the next run deletes.
void handlePostSetupDirectoryFilters(http::Response& w, http::Request& r, ServiceData& data);
void handleGetRefreshADGroups(http::Response& w, http::Request& r, ServiceData& data);
// POST "/setup/admin/password": the admin password form, its check of the
// current password a login attempt on `access`'s throttle; a change signs
// out every session but the one that made it.
void handlePostPasswordUpdate(http::Response& w, http::Request& r, AdminAccess access);
void handlePostSetupAppConfig(http::Response& w, http::Request& r, ServiceData& data);
// POST /setup/app/operator: the operator settings of the App Configuration
// page (server/operator_settings.h). A refused field is named in its own
// flash message and nothing is saved; fields locked by a start-up flag are
// left as they are.
void handlePostOperatorSettings(http::Response& w, http::Request& r, ServiceData& data);

}  // namespace vl
