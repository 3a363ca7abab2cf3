#include "server/setup_handlers.h"

namespace vl {

namespace {

void notYet(http::Response& w) { http::Error(w, "501 not implemented", 501); }

}  // namespace

void handlePostSetupVornInfo(http::Response& w, http::Request&) { notYet(w); }
void handlePostSetupADHost(http::Response& w, http::Request&) { notYet(w); }
void handlePostSetupDirectoryMappings(http::Response& w, http::Request&) { notYet(w); }
void handlePostSetupBaseDN(http::Response& w, http::Request&) { notYet(w); }
void handlePostSetupDirectoryFilters(http::Response& w, http::Request&) { notYet(w); }
void handleGetRefreshADGroups(http::Response& w, http::Request&) { notYet(w); }
void handlePostPasswordUpdate(http::Response& w, http::Request&) { notYet(w); }
void handlePostSetupAppConfig(http::Response& w, http::Request&) { notYet(w); }

}  // namespace vl
