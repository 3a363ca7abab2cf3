// The sync control handlers: start a run, earlier runs and their log
// extracts, the next scheduled sync and the schedule switch, cache
// clearing, the cloud data snapshot, removal and report, and the preview
// of the next run. Registered by `routes` (routes.cc), all behind the gate.
#pragma once

#include "server/http_server.h"

namespace vl {

void handleSyncUsers(http::Response& w, http::Request& r);
void handlePreviousSyncLog(http::Response& w, http::Request& r);
void handlePreviousSyncList(http::Response& w, http::Request& r);
void handleNextSync(http::Response& w, http::Request& r);
void handleSyncScheduleToggle(http::Response& w, http::Request& r);
void handleSyncClearCache(http::Response& w, http::Request& r);
void handleGetUserData(http::Response& w, http::Request& r);
void handleRemoveVornData(http::Response& w, http::Request& r);
void handleGetUserDataReport(http::Response& w, http::Request& r);
// GET "/sync/preview": what a run started now would do (sync/preview.h), as
// JSON. 409 with {"error": "..."} while a run is starting or running (or one
// started meanwhile); 500 with {"error": "..."} when a read fails.
void handleSyncPreview(http::Response& w, http::Request& r);

}  // namespace vl
