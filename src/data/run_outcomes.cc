/*
 * Turns run outcomes into store entries and CSV text. Outcomes are JSON-encoded under
 * kOutcomesKeyPrefix plus the run id, with the sync run's lifetime, and decoded back into a
 * RunOutcomes. SortOutcomes orders a list, and OutcomesCsv writes each object through CsvCell.
 */
#include "data/run_outcomes.h"

#include <algorithm>
#include <tuple>

#include "codec/json.h"
#include "store/store.h"
#include "data/sync_run.h"

namespace vl {

std::string_view OutcomeActionLabel(OutcomeAction action) {
  switch (action) {
    case OutcomeAction::kCreated: return "created";
    case OutcomeAction::kUpdated: return "updated";
    case OutcomeAction::kDeleted: return "deleted";
    case OutcomeAction::kSuspended: return "suspended";
    case OutcomeAction::kReactivated: return "reactivated";
    case OutcomeAction::kHeld: return "held";
    case OutcomeAction::kFailed: return "failed";
  }
  // Reached only for a value outside the enumerators, which then reads as failed.
  return "failed";
}

std::string CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  // Back off continuation bytes (10xxxxxx) to the start of their character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

void SortOutcomes(std::vector<ObjectOutcome>& objects) {
  std::stable_sort(objects.begin(), objects.end(), [](const ObjectOutcome& a, const ObjectOutcome& b) {
    // af is false for a failure, and false sorts before true, so failures come first; stable_sort
    // keeps the incoming order of entries whose four keys are equal.
    const bool af = a.Action != "failed";
    const bool bf = b.Action != "failed";
    return std::tie(af, a.Kind, a.Name, a.ExternalId) < std::tie(bf, b.Kind, b.Name, b.ExternalId);
  });
}

Status SaveRunOutcomes(const StoreSlot& store, const RunOutcomes& outcomes) {
  auto db = store.Get();
  if (!db) return Fail("the data store is not open", ErrorKind::kIO);
  return db->WriteKeyValTTL(kOutcomesKeyPrefix + outcomes.SyncId, json::Encode(outcomes), kSyncRunTTLSeconds);
}

Result<RunOutcomes> LoadRunOutcomes(const StoreSlot& store, const std::string& syncId) {
  auto db = store.Get();
  if (!db) return Fail("the data store is not open", ErrorKind::kIO);
  auto value = db->GetVal(kOutcomesKeyPrefix + syncId);
  if (!value) return Fail(value.error());
  RunOutcomes out;
  // A stored entry that no longer decodes comes back as the decode error, not as empty outcomes.
  if (auto st = json::Decode(*value, out); !st) return Fail(st.error());
  return out;
}

std::string CsvCell(std::string_view text) {
  std::string cell;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r')) {
    cell += '\'';
  }
  cell += text;
  // The apostrophe is added before this test, so the text -1,2 becomes '-1,2 and then, because of
  // its comma, is wrapped in double quotes.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string OutcomesCsv(const RunOutcomes& outcomes) {
  std::string out = "Kind,External ID,Name,Action,Status,Error,Delete After\r\n";
  for (const ObjectOutcome& o : outcomes.Objects) {
    for (std::string_view cell : {std::string_view(o.Kind), std::string_view(o.ExternalId), std::string_view(o.Name),
                                  std::string_view(o.Action)}) {
      out += CsvCell(cell);
      out += ',';
    }
    // Status 0 (no answer) is written as an empty cell rather than as 0.
    out += o.Status == 0 ? std::string() : std::to_string(o.Status);
    out += ',';
    out += CsvCell(o.Error);
    out += ',';
    out += CsvCell(o.DeleteAfter);
    out += "\r\n";
  }
  return out;
}

}  // namespace vl
