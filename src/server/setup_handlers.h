// The setup form handlers: cloud credentials, directory connection,
// attribute mappings, base DN, group filters, the group refresh, the admin
// password and the application configuration. Registered by `routes`
// (routes.cc); all but the password form behind the gate.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "server/http_server.h"

namespace vl {

// Marks exactly the options whose position (from 0) is among `values`; none
// when `values` is empty. Every value must be a decimal integer: the first
// that is not is answered as a kParse error and nothing is changed.
Status processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values);
// The same for a handler: a bad value is answered through isErr, logged once
// more at ERROR, and false is returned (the handler stops).
bool processSelectedOptions(std::vector<Option>& options, const std::vector<std::string>& values,
                            http::Response& w);
// Selects the one entry whose method ("none", "tls", "ssl") equals `method`;
// an absent or unknown method selects none (the save then stores "none").
void processSelectedADEncryption(EncryptionMap& encryptions, const std::string& method);

void handlePostSetupVornInfo(http::Response& w, http::Request& r);
void handlePostSetupADHost(http::Response& w, http::Request& r);
void handlePostSetupDirectoryMappings(http::Response& w, http::Request& r);
void handlePostSetupBaseDN(http::Response& w, http::Request& r);
void handlePostSetupDirectoryFilters(http::Response& w, http::Request& r);
void handleGetRefreshADGroups(http::Response& w, http::Request& r);
void handlePostPasswordUpdate(http::Response& w, http::Request& r);
void handlePostSetupAppConfig(http::Response& w, http::Request& r);

}  // namespace vl
