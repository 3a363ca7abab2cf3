#include "server/sync_handlers.h"

namespace vl {

namespace {

void notYet(http::Response& w) { http::Error(w, "501 not implemented", 501); }

}  // namespace

void handleSyncUsers(http::Response& w, http::Request&) { notYet(w); }
void handlePreviousSyncLog(http::Response& w, http::Request&) { notYet(w); }
void handlePreviousSyncList(http::Response& w, http::Request&) { notYet(w); }
void handleNextSync(http::Response& w, http::Request&) { notYet(w); }
void handleSyncScheduleToggle(http::Response& w, http::Request&) { notYet(w); }
void handleSyncClearCache(http::Response& w, http::Request&) { notYet(w); }
void handleGetUserData(http::Response& w, http::Request&) { notYet(w); }
void handleRemoveVornData(http::Response& w, http::Request&) { notYet(w); }
void handleGetUserDataReport(http::Response& w, http::Request&) { notYet(w); }

}  // namespace vl
