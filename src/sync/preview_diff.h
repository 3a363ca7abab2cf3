// What the preview shows of one record a run sends: its fields as text, the
// fields that change (the cached record against the one the run sends,
// old -> new), the fields of a creation, and the warning lines of a user
// the cloud may refuse or not be able to reach.
//
// The fields are those a change of the directory can move, in the order
// of the mappings form (a user: "userName", "name.givenName",
// "name.familyName", "name.formatted", "emails", "phoneNumbers", then
// "active" and "groups"; a group: "displayName", "description", "device").
// Values are plain text for people: a list is its entries joined by ", ",
// a contact list its values, a group list the groups' names. Records hold
// no secrets, so nothing is left out.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "data/users.h"

namespace vl {

// One field of a record in a preview: for an update the value in the cache
// ("old") and the one the run sends ("new"); for a creation "old" is "".
struct PreviewField {
  std::string Field;
  std::string Old;
  std::string New;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Field", "field", self.Field);
    v("Old", "old", self.Old);
    v("New", "new", self.New);
  }

  bool operator==(const PreviewField&) const = default;
};

// The shown fields of a record with their text, in the order above.
using ShownFields = std::vector<std::pair<std::string, std::string>>;
ShownFields ShownFieldsOf(const User& user);
ShownFields ShownFieldsOf(const Group& group);

// The field names of kOtherChanges: a record that hashes otherwise while
// every shown field reads alike (a group of the user changed its own
// details, a contact only its type or primary mark).
inline constexpr const char* kOtherChangesField = "other";
inline constexpr const char* kOtherChangesText = "details beyond the fields shown";

// The shown fields whose text differs between `cached` and `sent`, in
// order. For a user, a group whose own details differ (not its members)
// is named in the "groups" line even when the names read alike. When
// nothing shown differs, one line kOtherChangesField.
std::vector<PreviewField> FieldChanges(const User& cached, const User& sent);
std::vector<PreviewField> FieldChanges(const Group& cached, const Group& sent);

// The shown fields of a creation that have a value.
std::vector<PreviewField> FieldsSent(const User& sent);
std::vector<PreviewField> FieldsSent(const Group& sent);

// The preview's warning lines for a user that a run sends: without a
// unique name (userName), without an e-mail address. Empty for others.
inline constexpr const char* kNoUserNameWarning =
    "No unique name (userName): the cloud may refuse this user; it is sent as it is.";
inline constexpr const char* kNoEmailWarning =
    "No e-mail address: this user cannot be reached by e-mail; it is sent as it is.";
std::vector<std::string> UserWarnings(const User& user);

}  // namespace vl
