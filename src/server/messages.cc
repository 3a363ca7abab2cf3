/*
 * Defines the flash message rows and gathers them into one table. Each constant pairs a cookie
 * name, a shown text and a badge type. Texts holding "%s" are formats. The type sets the page
 * badge: "danger" marks refusals and failures, "warning" marks expiry, setup or partial results,
 * and "info" marks successes.
 */
#include "server/messages.h"

namespace vl {
namespace msg {

// The character list is display text only, so editing it changes what the user reads and nothing
// else.
const Message InvalidAdminName{
    "invalidAdminName",
    "Invalid username. 1 to 256 characters. Allowed: a-z, A-Z, 0-9, .@!#$%&'*+-/=?^_`{|}~", "danger"};
const Message InvalidPassword{"invalidPassword", "Invalid password", "danger"};
const Message NonMatchingPasswords{"nonMatchingPasswords", "Passwords do not match", "danger"};
// The cookie is named by the first field, not by the constant. Renaming the constant is harmless,
// but changing the string changes the cookie name.
const Message PasswordTooShort{"invalidPasswordLength", "Password is too short", "danger"};
const Message DataSaveError{"dataSaveError", "Error saving the data", "danger"};
const Message PasswordSaveSuccess{"passwordSaved", "Password updated", "info"};
const Message SessionExpired{"sessionExpired", "User session expired", "warning"};
const Message AdminPasswordSetup{"appSetupRequired", "Admin Password Setup Required", "warning"};
const Message VornAuthSuccess{"vornAuthSuccess", "Vorn Authentication Successful", "info"};
const Message VornAuthFail{"vornAuthFail", "Vorn Authentication Failed", "danger"};
const Message ADAuthSuccess{"adAuthSuccess", "Directory Authentication Successful", "info"};
const Message ADAuthFail{"adAuthFail", "Directory Authentication Failed", "danger"};
const Message DirectoryMappingsSaved{"directoryMappingsSaved", "Directory mappings saved", "info"};
const Message DirectoryMappingsNotSaved{"directoryMappingsNotSaved", "Directory mappings not saved", "danger"};
const Message DirectoryBaseDNSaved{"directoryBaseDNSaved", "Directory Base DN Saved", "info"};
const Message DirectoryBaseDNNotSaved{"directoryBaseDNNotSaved", "Directory Base DN Not Saved", "danger"};
const Message DirectoryFiltersSaved{"directoryFiltersSaved", "Directory Filters Saved", "info"};
const Message DirectoryFiltersNotSaved{"directoryFiltersNotSaved", "Directory Filters Not Saved", "danger"};
const Message InvalidBatchSize{"invalidBatchSize", "Batch size must be numeric, between 1 and 5000", "danger"};
// This row has one "%s" place, so the text it is formatted with must supply exactly one value.
const Message InvalidInterval{"invalidInterval", "Interval format invalid: %s", "danger"};
// This row has two "%s" places, which must be filled in the order they appear.
const Message InvalidFilePath{"InvalidFilePath", "Invalid file path: %s for %s", "danger"};
const Message AppConfigSaveSuccess{"appConfigSaveSuccess", "App Config Saved", "info"};
// This row is only a warning because the new configuration was saved and just the old file
// remains.
const Message AppConfigFilesNotRemoved{"appConfigFilesNotRemoved", "Previous file not removed: %s", "warning"};
const Message VornUsernameReqd{"vornUsernameReqd", "Vorn Username is required", "danger"};
const Message VornPasswordLength{"vornPasswordLength", "Vorn password must be at least 20 characters", "danger"};
const Message VornSubDomainReqd{"vornSubDomainReqd", "Vorn Sub Domain is required", "danger"};
// A failed load or removal is shown as a warning rather than as danger.
const Message DataLoadFail{"dataLoadFail", "Could not load data: %s", "warning"};
const Message FileCreationFail{"fileCreationFail", "Could not create file: %s", "danger"};
const Message SessionCreationFailure{"sessionCreationFailure", "Could not create user session", "danger"};
const Message DataRemovalFailure{"dataRemovalFailure", "Could not remove data: %s", "warning"};
const Message PreviousLogFilesRemoved{"previousLogFilesRemoved", "Log files removed from previous location: %s",
                                      "info"};
// The sync setup forms: the directory port, the base DN, selections made
// on a page whose list has changed since.
const Message ADPortInvalid{"adPortInvalid", "Directory port must be a number from 1 to 65535", "danger"};
// The type is "danger" although the base DN was saved, so the page shows a failure and "%s"
// carries the directory's reason.
const Message DirectoryBaseDNRejected{"directoryBaseDNRejected",
                                      "Base DN saved, but the directory could not read groups under it: %s",
                                      "danger"};
// The text tells the user to reload, because nothing from the stale page was stored.
const Message SelectionListChanged{"selectionListChanged", "Not saved: the list changed; reload the page", "danger"};

// Each of these rows is the bare format "%s", so the whole shown text comes from the field's own
// check. Only the name tells which field refused.
const Message InvalidDeletionLimit{"invalidDeletionLimit", "%s", "danger"};
const Message InvalidCloudRetryLimit{"invalidCloudRetryLimit", "%s", "danger"};
const Message InvalidMetricsSetting{"invalidMetricsSetting", "%s", "danger"};
const Message InvalidLogLevel{"invalidLogLevel", "%s", "danger"};
const Message InvalidAlertWebhook{"invalidAlertWebhook", "%s", "danger"};
const Message InvalidDeprovision{"invalidDeprovision", "%s", "danger"};
const Message OperatorSettingsSaved{"operatorSettingsSaved", "Operator settings saved", "info"};

}  // namespace msg

// Every constant must be listed here as well as defined above. A cookie's type is taken from this
// table when it is read, so a row left out has nothing to match.
const std::vector<Message>& AllMessages() {
  // Built on first use, after every constant above is initialised.
  static const std::vector<Message> all = {
      msg::InvalidAdminName,        msg::InvalidPassword,          msg::NonMatchingPasswords,
      msg::PasswordTooShort,        msg::DataSaveError,            msg::PasswordSaveSuccess,
      msg::SessionExpired,          msg::AdminPasswordSetup,       msg::VornAuthSuccess,
      msg::VornAuthFail,            msg::ADAuthSuccess,            msg::ADAuthFail,
      msg::DirectoryMappingsSaved,  msg::DirectoryMappingsNotSaved, msg::DirectoryBaseDNSaved,
      msg::DirectoryBaseDNNotSaved, msg::DirectoryFiltersSaved,    msg::DirectoryFiltersNotSaved,
      msg::InvalidBatchSize,        msg::InvalidInterval,          msg::InvalidFilePath,
      msg::AppConfigSaveSuccess,    msg::AppConfigFilesNotRemoved, msg::VornUsernameReqd,
      msg::VornPasswordLength,      msg::VornSubDomainReqd,        msg::DataLoadFail,
      msg::FileCreationFail,        msg::SessionCreationFailure,   msg::DataRemovalFailure,
      msg::PreviousLogFilesRemoved,
      // The sync setup forms.
      msg::ADPortInvalid,           msg::DirectoryBaseDNRejected,  msg::SelectionListChanged,
      // The operator settings.
      msg::InvalidDeletionLimit,    msg::InvalidCloudRetryLimit,   msg::InvalidMetricsSetting,
      msg::InvalidLogLevel,         msg::InvalidAlertWebhook,      msg::InvalidDeprovision,
      msg::OperatorSettingsSaved,
  };
  // The function-local static is built once, on the first call, and the same reference is returned
  // on every call.
  return all;
}

}  // namespace vl
