// The operator settings: the deletion limit, the cloud retry limit, the
// metrics route, the log level, the alert webhook and the deprovisioning
// mode. Each is a start-up
// flag and a field of the App Configuration page, stored in the
// application configuration as the text the flag takes (data/setting_text.h;
// the deletion limit in its own member), and left out of the file while it
// has its default, so a service that never sets one runs as before.
//
// Precedence: a flag given at start-up wins over the stored value for the
// life of the process (the page shows the field locked, naming the flag);
// an unset setting takes the flag's default.
//
// Thread-safety: the functions read the configuration they are given and
// change it only through its Update; the settings they apply have their own
// locks.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/app_config.h"

namespace vl {

enum class OperatorSetting { kDeletionLimit, kCloudRetryLimit, kMetrics, kLogLevel, kAlertWebhook, kDeprovision };

struct OperatorSettingRow {
  OperatorSetting Setting;
  const char* Key;     // form field and configuration member ("deletionLimit")
  const char* Flag;    // start-up flag without the dash ("deletion-limit")
  const char* Label;   // page label
  const char* Default; // the text the setting has while unset
};

// The settings in page order.
const std::vector<OperatorSettingRow>& OperatorSettingRows();
const OperatorSettingRow& RowOf(OperatorSetting s);

// The text stored for an input: trimmed, canonical ("TRUE" -> "true",
// "debug" -> "DEBUG"), "" when it equals the default. An input that does not
// check is a kInvalidArgument error whose text is the page's message.
Result<std::string> CheckOperatorSetting(OperatorSetting s, std::string_view input);

// The text in force: the start-up flag's, else the stored one, else the default.
std::string EffectiveSetting(const AppConfig& cfg, OperatorSetting s);

// Start-up: records the operator flags given on the command line (`given`
// holds the names of the flags that were) in `config`'s StartupFlags, checks
// them (an error names the flag and nothing is applied), then applies the
// settings in force (ApplyOperatorSettings). The deletion limit flag is
// also saved to the configuration, as it always was.
Status ApplyStartupOperatorSettings(ConfigFile& config, const std::map<std::string, std::string>& flags,
                                    const std::set<std::string>& given);

// Puts the settings in force into effect: the metrics route, the cloud
// retry limit and the log level. (The deletion limit and the webhook are
// read from the configuration where they are used.)
void ApplyOperatorSettings(const AppConfig& cfg);

// The page form: each present field is checked; a field locked by its
// start-up flag or absent from the form is left unchanged. Answers the
// messages of the refused fields (setting and message), in page order;
// nothing is saved when there is one. Otherwise the changes are saved
// (`config`.Update) and applied.
struct OperatorRefusal {
  OperatorSetting Setting;
  std::string Message;
};
struct OperatorSaveOutcome {
  std::vector<OperatorRefusal> Refused;
  Status Saved = Ok();  // the save's error, when it failed
};
OperatorSaveOutcome SaveOperatorSettings(ConfigFile& config, const std::map<std::string, std::string>& form);

// One field of the page.
struct OperatorFieldView {
  std::string Key;
  std::string Label;
  std::string Value;      // stored text, or the default
  std::string Flag;       // "-deletion-limit"
  bool Locked = false;    // given at start-up
  std::string FlagValue;  // the flag's text (a webhook redacted)
  struct Choice {
    std::string Value;
    bool Selected = false;
    template <class Self, class V>
    static void Fields(Self& self, V& v) {
      v("Value", "value", self.Value);
      v("Selected", "selected", self.Selected);
    }
  };
  std::vector<Choice> Choices;  // selects only

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Key", "key", self.Key);
    v("Label", "label", self.Label);
    v("Value", "value", self.Value);
    v("Flag", "flag", self.Flag);
    v("Locked", "locked", self.Locked);
    v("FlagValue", "flagValue", self.FlagValue);
    v("Choices", "choices", self.Choices);
  }
};
// The start-up flag -standby, recorded in StartupFlags under its own name
// (it is no setting) and shown on the page as a read-only note.
inline constexpr const char* kStandbyKey = "standby";

// Setting key -> its field, for the App Configuration page; and the
// read-only "standby" entry: Locked (and Value "true") when this process
// was started with -standby.
std::map<std::string, OperatorFieldView> OperatorPageFields(const AppConfig& cfg);

}  // namespace vl
