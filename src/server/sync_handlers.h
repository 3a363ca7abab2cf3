// The sync control handlers: start a run, earlier runs and their log
// extracts, the next scheduled sync and the schedule switch, cache
// clearing, the cloud data snapshot, removal and report, and the preview
// of the next run. Registered by `routes` (routes.cc), all behind the gate.
#pragma once

#include "data/service_data.h"
#include "server/http_server.h"

namespace vl {

// POST "/sync/users": the run record after the start (the running one when a
// run is going); 409 with {"error": "..."} while the removal hold is set.
void handleSyncUsers(http::Response& w, http::Request& r, ServiceData& data);
void handlePreviousSyncLog(http::Response& w, http::Request& r, ServiceData& data);
void handlePreviousSyncList(http::Response& w, http::Request& r, ServiceData& data);
void handleNextSync(http::Response& w, http::Request& r);
void handleSyncScheduleToggle(http::Response& w, http::Request& r);
void handleSyncClearCache(http::Response& w, http::Request& r, ServiceData& data);
// GET "/sync/userdata": the removal snapshot; 500 with {"error": "..."} when
// the cloud or the directory cannot be read.
void handleGetUserData(http::Response& w, http::Request& r, ServiceData& data);
// POST "/sync/userdata": starts the removal when the form field
// "confirmation" says the words of the current counts (RemovalConfirmed)
// and answers {"status":200,"redirect":"/status"}. Otherwise nothing is
// changed and the answer is {"error": "..."}: 400 for missing or wrong
// words, 409 while a run is starting or running, 500 when the snapshot
// cannot be read, 503 while the service stops.
void handleRemoveVornData(http::Response& w, http::Request& r, ServiceData& data);
// GET "/sync/userdata/report": the CSV report; when it cannot be made (the
// snapshot cannot be read included), the "dataLoadFail" flash and 303 back
// to the page of the link.
void handleGetUserDataReport(http::Response& w, http::Request& r, ServiceData& data);
// GET "/sync/preview": what a run started now would do (sync/preview.h), as
// JSON. 409 with {"error": "..."} while a run is starting or running (or one
// started meanwhile) and while the removal hold is set; 500 with {"error": "..."} when a read fails.
void handleSyncPreview(http::Response& w, http::Request& r, ServiceData& data);

// GET "/sync/outcomes/:syncId": the per-object outcomes of that run
// (data/run_outcomes.h) as JSON: failures first, unchanged objects counted
// only; a run that has saved none (still going, or ended before they were
// kept) answers an empty list. 404 with {"error": "..."} for an unknown run.
void handleRunOutcomes(http::Response& w, http::Request& r, ServiceData& data);
// GET "/sync/outcomes/:syncId/csv": the same as a CSV download
// (OutcomesCsv: cells safe from formula injection); 404 as above.
void handleRunOutcomesCsv(http::Response& w, http::Request& r, ServiceData& data);
// The deletions the deletion limit held back (data/held_deletions.h).
// GET "/sync/held": {"offered": bool, "fingerprint", "runId", "heldAt",
// "objects": [{"kind","externalId","name","id"}]}; "offered" is false (and
// the list empty) when nothing is held or "Keep them" dismissed this set.
void handleGetHeldDeletions(http::Response& w, http::Request& r, ServiceData& data);
// POST "/sync/held/approve", form field "fingerprint" (the list the page
// showed): "Delete these now". Starts a run that deletes exactly the stored
// list's objects still departed from the directory, and nothing else
// (the form can name no other object), logging the admin's name; answers
// {"status":200,"redirect":"/status"}. 409 with {"error": "..."} when the
// list is not the one shown (changed, dismissed or gone) or a run is going,
// 503 while the service stops.
void handleApproveHeldDeletions(http::Response& w, http::Request& r, ServiceData& data);
// POST "/sync/held/keep", form field "fingerprint": "Keep them". Dismisses
// the list until a run holds a different set; {"status":200}, or 409 as above.
void handleKeepHeldDeletions(http::Response& w, http::Request& r, ServiceData& data);

}  // namespace vl
