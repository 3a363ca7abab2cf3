// Flash messages: the fixed table AllMessages and one named constant per row.
// A message travels as a cookie named after the row, holding only the text;
// its type is taken from the table again when the cookie is read.
#pragma once

#include <string>
#include <vector>

namespace vl {

// "danger", "warning" or "info": pages use it as a badge style suffix.
using MessageType = std::string;

struct Message {
  std::string Name;  // cookie name and template key
  std::string Text;  // shown text; some rows are formats with "%s" places
  MessageType Type;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", "name", self.Name);
    v("Message", "message", self.Text);
    v("Type", "type", self.Type);
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// The rows, in table order. Kept in a namespace of their own because some
// names (ADAuthSuccess) are also operations of the directory client.
namespace msg {
extern const Message InvalidAdminName;
extern const Message InvalidPassword;
extern const Message NonMatchingPasswords;
extern const Message PasswordTooShort;
extern const Message DataSaveError;
extern const Message PasswordSaveSuccess;
extern const Message SessionExpired;
extern const Message AdminPasswordSetup;
extern const Message VornAuthSuccess;
extern const Message VornAuthFail;
extern const Message ADAuthSuccess;
extern const Message ADAuthFail;
extern const Message DirectoryMappingsSaved;
extern const Message DirectoryMappingsNotSaved;
extern const Message DirectoryBaseDNSaved;
extern const Message DirectoryBaseDNNotSaved;
extern const Message DirectoryFiltersSaved;
extern const Message DirectoryFiltersNotSaved;
extern const Message InvalidBatchSize;
extern const Message InvalidInterval;
extern const Message InvalidFilePath;
extern const Message AppConfigSaveSuccess;
extern const Message AppConfigFilesNotRemoved;
extern const Message VornUsernameReqd;
extern const Message VornPasswordLength;
extern const Message VornSubDomainReqd;
extern const Message DataLoadFail;
extern const Message FileCreationFail;
extern const Message SessionCreationFailure;
extern const Message DataRemovalFailure;
extern const Message PreviousLogFilesRemoved;
// The sync setup forms: the directory port, the base DN, selections made
// on a page whose list has changed since.
extern const Message ADPortInvalid;
extern const Message DirectoryBaseDNRejected;
extern const Message SelectionListChanged;
// The operator settings of the App Configuration page: one refusal per
// field ("%s": the check's message), and the save.
extern const Message InvalidDeletionLimit;
extern const Message InvalidCloudRetryLimit;
extern const Message InvalidMetricsSetting;
extern const Message InvalidLogLevel;
extern const Message InvalidAlertWebhook;
extern const Message InvalidDeprovision;
extern const Message OperatorSettingsSaved;
}  // namespace msg

// The rows in table order (the order readMessageCookies looks for them).
const std::vector<Message>& AllMessages();

}  // namespace vl
