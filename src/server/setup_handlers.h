// The setup form handlers: cloud credentials, directory connection,
// attribute mappings, base DN, group filters, the group refresh, the admin
// password and the application configuration. Registered by `routes`
// (routes.cc); all but the password form behind the gate.
#pragma once

#include "server/http_server.h"

namespace vl {

void handlePostSetupVornInfo(http::Response& w, http::Request& r);
void handlePostSetupADHost(http::Response& w, http::Request& r);
void handlePostSetupDirectoryMappings(http::Response& w, http::Request& r);
void handlePostSetupBaseDN(http::Response& w, http::Request& r);
void handlePostSetupDirectoryFilters(http::Response& w, http::Request& r);
void handleGetRefreshADGroups(http::Response& w, http::Request& r);
void handlePostPasswordUpdate(http::Response& w, http::Request& r);
void handlePostSetupAppConfig(http::Response& w, http::Request& r);

}  // namespace vl
