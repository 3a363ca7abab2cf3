// The cloud data report: which users and groups in the cloud belong to the
// synced directory (the snapshot behind the removal page) and the CSV file
// that lists them for download.
//
// A cloud group counts as the program's when its external id is that of a
// group in the directory's group list (every group of the group object class
// under the base DN, selected or not); a cloud user when its external id is
// that of any directory user under the base DN, or of a suspended user
// (data/suspensions.h: departed, awaiting deletion; the removal run deletes
// it too). Nothing else is reported.
//
// Thread-safe: every call reads the store, the directory and the cloud
// afresh and keeps nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/service_data.h"
#include "data/suspensions.h"
#include "data/users.h"

namespace vl {

// The removal snapshot.
struct UserData {
  int64_t ADGroupCount = 0;
  int64_t ADUserCount = 0;
  int64_t VornGroupCount = 0;
  int64_t VornUserCount = 0;
  std::map<std::string, Group> VornGroups;  // external id -> cloud record
  std::map<std::string, User> VornUsers;    // external id -> cloud record
  std::map<std::string, Group> ADGroups;    // external id -> directory group
  std::map<std::string, Suspension> Suspended;  // external id -> suspension, of the users in VornUsers
  std::string ADHost;                       // host ":" port
  std::string ADBaseDN;
  // What the administrator types to confirm the removal of these counts
  // (RemovalConfirmation); empty in GetVornDataAsInterface.
  std::string Confirmation;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ADGroupCount", "adGroupCount", self.ADGroupCount);
    v("ADUserCount", "adUserCount", self.ADUserCount);
    v("VornGroupCount", "vornGroupCount", self.VornGroupCount);
    v("VornUserCount", "vornUserCount", self.VornUserCount);
    v("VornGroups", "vornGroups", self.VornGroups);
    v("VornUsers", "vornUsers", self.VornUsers);
    v("ADGroups", "adGroups", self.ADGroups);
    v("Suspended", "suspended", self.Suspended);
    v("ADHost", "adHost", self.ADHost);
    v("ADBaseDN", "adBaseDN", self.ADBaseDN);
    v("Confirmation", "confirmation", self.Confirmation);
  }
};

// The snapshot. A failed cloud or directory read is logged (ERROR, log file
// only) and is the error, its text naming what could not be read: the page
// must never take an outage for "nothing to remove".
// Reads with `data`'s sync configuration; a token obtained is saved there.
Result<UserData> GetVornUserData(ServiceData& data);
// Only ADHost and ADBaseDN, from the stored configuration (removal page).
UserData GetVornDataAsInterface(const ConfigFile& config);

// Writes the CSV report into a new file of the temporary directory ("TMPDIR",
// else "/tmp"), named "VornDataReport_<UTC RFC 3339 time>.csv" followed by a
// random suffix, and answers its path. The file is complete and closed; the
// caller serves it and removes it. Errors (logged too): the snapshot cannot
// be read (GetVornUserData; no file is made), the file cannot be created, or
// its header cannot be written (the file is then removed). A record that
// cannot be written is logged and left out.
Result<std::string> VornDataReport(ServiceData& data);

// The words that confirm a removal of `groups` groups and `users` users:
// "remove 2 groups and 22 users" ("1 group", "1 user" for one).
std::string RemovalConfirmation(int64_t groups, int64_t users);
// Whether `typed` says those words; letter case and the blanks around and
// between the words do not matter, the numbers do.
bool RemovalConfirmed(std::string_view typed, int64_t groups, int64_t users);

// A report cell that spreadsheet programs show as text: a value beginning
// with "=", "+", "-", "@", a tab or a carriage return (which they would
// read as a formula) gets a leading "'".
std::string csvSafeCell(std::string value);
// The report's records of one group (with the directory group's
// distinguished name) and one user, CR LF included, every text cell made
// safe by csvSafeCell. The last column, "deleteAfter", holds a suspended
// user's deletion date (RFC 3339, UTC) and is empty otherwise.
std::string reportGroupRecord(const Group& group, const std::string& distinguishedName);
std::string reportUserRecord(const User& user, const Suspension* suspended = nullptr);

// CSV records as the report writes them: fields separated by commas, each
// record ended by CR LF. A field is quoted when it holds a comma, a double
// quote, CR or LF, when it begins with a white-space character, or when it
// is exactly "\." ; an empty field never is. Inside quotes a double quote is
// doubled and LF is written as CR LF (a CR stays as it is, so a reader that
// turns CR LF into LF gets the field back unchanged).
bool csvFieldNeedsQuotes(std::string_view field);
std::string csvRecord(const std::vector<std::string>& fields);

}  // namespace vl
