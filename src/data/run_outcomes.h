// What became of each object a sync run touched, stored beside the run's
// record ("outcomes:<run id>", with the run record's 30-day lifetime, so
// that the store's expiry prunes both together), and its CSV form.
//
// Unchanged objects are counted, not listed. The list is bounded (see
// kMaxRunOutcomes): a run that changes more objects keeps its failures
// first and counts the entries it left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace vl {

class StoreSlot;  // store/store.h

// What a run did with one object. Suspended and reactivated belong to the
// suspend-before-delete deprovisioning.
enum class OutcomeAction { kCreated, kUpdated, kDeleted, kSuspended, kReactivated, kHeld, kFailed };

// "created", "updated", "deleted", "suspended", "reactivated", "held", "failed".
std::string_view OutcomeActionLabel(OutcomeAction action);

inline constexpr const char* kOutcomesKeyPrefix = "outcomes:";
// The most entries one run keeps: about 2.5 MB in the worst case (every
// entry a failure with a full error text), whatever the size of the run.
inline constexpr int64_t kMaxRunOutcomes = 5000;
// The longest error text kept, in bytes (cut on a UTF-8 character boundary).
inline constexpr size_t kMaxOutcomeErrorBytes = 300;

struct ObjectOutcome {
  std::string Kind;        // "user" or "group"
  std::string ExternalId;
  std::string Name;        // user name or group display name
  std::string Action;      // OutcomeActionLabel
  int64_t Status = 0;      // the cloud's status of a failure (0: no answer, or nothing sent)
  std::string Error;       // why it failed (at most kMaxOutcomeErrorBytes)
  std::string DeleteAfter;  // a suspended user's deletion date (RFC 3339), else ""

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Kind", "kind", self.Kind);
    v("ExternalId", "externalId", self.ExternalId);
    v("Name", "name", self.Name);
    v("Action", "action", self.Action);
    v("Status", "status", self.Status);
    v("Error", "error", self.Error);
    v("DeleteAfter", "deleteAfter", self.DeleteAfter);
  }
};

struct RunOutcomes {
  std::string SyncId;
  int64_t Unchanged = 0;  // objects left as they were (not listed)
  int64_t Omitted = 0;    // entries left out over the bound
  int64_t Limit = kMaxRunOutcomes;
  std::vector<ObjectOutcome> Objects;  // failures first

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("SyncId", "syncId", self.SyncId);
    v("Unchanged", "unchanged", self.Unchanged);
    v("Omitted", "omitted", self.Omitted);
    v("Limit", "limit", self.Limit);
    v("Objects", "objects", self.Objects);
  }
};

// `text` cut to at most `maxBytes` bytes, never inside a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t maxBytes);

// Failures first, then by kind, name and external id.
void SortOutcomes(std::vector<ObjectOutcome>& objects);

// Stores the outcomes under "outcomes:<SyncId>" for the run record's lifetime.
Status SaveRunOutcomes(const StoreSlot& store, const RunOutcomes& outcomes);
// The stored outcomes of a run; NotFound when there are none (expired with
// their run, or the run never ended).
Result<RunOutcomes> LoadRunOutcomes(const StoreSlot& store, const std::string& syncId);

// One CSV cell: quoted when needed (quotes doubled), and a cell that a
// spreadsheet would read as a formula (beginning with =, +, -, @, tab or
// CR) is prefixed with '.
std::string CsvCell(std::string_view text);
// The header line and one line per object, CRLF line ends.
std::string OutcomesCsv(const RunOutcomes& outcomes);

}  // namespace vl
