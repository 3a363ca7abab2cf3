/*
 * Checks, stores, applies and displays the operator settings, driven by one row table that ties
 * each setting to its configuration key, start-up flag, page label and default text.
 * CheckOperatorSetting turns input into canonical text, blanked when it equals the default; store
 * writes that text into AppConfig and storedText reads it back. EffectiveSetting layers start-up
 * flags over stored text over defaults, and ApplyOperatorSettings pushes the metrics, retry and
 * log-level values into the process. Start-up and the page's save both go through these steps, and
 * the save skips any setting a start-up flag locks.
 */
#include "server/operator_settings.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "cloud/retry.h"
#include "data/deletion_limit.h"
#include "data/deprovision.h"
#include "log/log.h"
#include "server/metrics_server.h"
#include "sync/alerts.h"

namespace vl {
namespace {

// Wraps a page message as a kInvalidArgument error, the kind the header promises for input that
// does not check.
Error refused(std::string message) { return Error(std::move(message), ErrorKind::kInvalidArgument); }

// Every byte from 0x00 through the space, plus DEL, counts; bytes of 0x80 and above pass because
// the char is compared as unsigned.
bool hasSpaceOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// http or https, a host, no blanks: anything else is refused before it is
// stored, so a delivery never tries a file:// or a mistyped address.
Result<std::string> checkWebhook(std::string_view url) {
  const std::string lower = [&] {
    std::string out(url.substr(0, 8));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }();
  size_t schemeEnd = 0;
  if (lower.starts_with("https://")) {
    schemeEnd = 8;
  } else if (lower.starts_with("http://")) {
    schemeEnd = 7;
  }
  const std::string_view rest = schemeEnd == 0 ? std::string_view() : url.substr(schemeEnd);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (schemeEnd == 0 || host.empty() || host.front() == ':' || hasSpaceOrControl(url)) {
    return Fail(refused("Alert webhook URL must start with http:// or https:// and name a host, without spaces"));
  }
  return std::string(url);
}

}  // namespace

// Table order is page order. It is also the order in which start-up flags are checked and the
// order in which page refusals are listed. A Default of "" means an unset setting has empty text.
const std::vector<OperatorSettingRow>& OperatorSettingRows() {
  static const std::vector<OperatorSettingRow> kRows = {
      {OperatorSetting::kDeletionLimit, "deletionLimit", "deletion-limit", "Deletion Limit", ""},
      {OperatorSetting::kCloudRetryLimit, "cloudRetryLimit", "cloud-retry-limit", "Cloud Retry Limit", "0"},
      {OperatorSetting::kMetrics, "metrics", "metrics", "Metrics Route", "false"},
      {OperatorSetting::kLogLevel, "logLevel", "log-level", "Log Level", "INFO"},
      {OperatorSetting::kAlertWebhook, "alertWebhook", "alert-webhook", "Alert Webhook URL", ""},
      {OperatorSetting::kDeprovision, kDeprovisionKey, "deprovision", "Deprovisioning", kDeprovisionDelete},
  };
  return kRows;
}

// Linear search over the table. A setting with no row would get the first row, the deletion limit,
// instead of failing.
const OperatorSettingRow& RowOf(OperatorSetting s) {
  for (const auto& row : OperatorSettingRows()) {
    if (row.Setting == s) return row;
  }
  return OperatorSettingRows().front();
}

Result<std::string> CheckOperatorSetting(OperatorSetting s, std::string_view input) {
  // Trimmed before any parse, so "  true " checks the same as "true".
  const std::string_view text = TrimSpace(input);
  std::string out;
  switch (s) {
    case OperatorSetting::kDeletionLimit: {
      auto limit = DeletionLimit::Parse(text);
      if (!limit) return Fail(refused(limit.error().Text()));
      out = limit->Text();
      break;
    }
    case OperatorSetting::kCloudRetryLimit: {
      // Empty input means 0. E.g. "" gives out "0", which equals the row default "0", so "" is
      // stored.
      auto n = text.empty() ? Result<int64_t>(0) : ParseInt(text);
      if (!n || *n < 0 || *n > kMaxCloudRetryLimit) {
        return Fail(refused(Sprintf("Cloud retry limit must be a whole number from 0 to %d", kMaxCloudRetryLimit)));
      }
      out = std::to_string(*n);
      break;
    }
    case OperatorSetting::kMetrics: {
      // Empty input means false. E.g. "false" becomes out "false", equals the default and is
      // returned as "".
      auto on = text.empty() ? Result<bool>(false) : ParseBool(text);
      if (!on) return Fail(refused("Metrics route must be true or false"));
      out = *on ? "true" : "false";
      break;
    }
    case OperatorSetting::kLogLevel: {
      // Empty input means kInfo. LogLevelName supplies the canonical spelling that is stored.
      std::optional<LogLevel> level = text.empty() ? kInfo : ParseLogLevel(text);
      if (!level) return Fail(refused("Log level must be DEBUG, INFO or ERROR"));
      out = LogLevelName(*level);
      break;
    }
    case OperatorSetting::kDeprovision: {
      // Empty text is handed to DeprovisionMode::Parse as it is, so whether blank input is
      // accepted rests on that parser.
      auto mode = DeprovisionMode::Parse(text);
      if (!mode) {
        return Fail(refused("Deprovisioning must be \"delete\" or \"suspend:\" with a grace period such as "
                            "\"suspend:30d\" (days d, hours h or minutes m; from 1 minute to 3650 days)"));
      }
      out = mode->Text();
      break;
    }
    case OperatorSetting::kAlertWebhook: {
      // An empty webhook skips the URL check and leaves out as "", which is the row's default:
      // clearing the field unsets the webhook.
      if (text.empty()) break;
      auto url = checkWebhook(text);
      if (!url) return Fail(url.error());
      out = *url;
      break;
    }
  }
  // Canonical text equal to the row default is stored as "", so the configuration only holds
  // settings that differ from their defaults.
  if (out == RowOf(s).Default) out.clear();
  return out;
}

namespace {

// "" means unset. The final return only covers a value outside the enum.
std::string storedText(const AppConfig& cfg, OperatorSetting s) {
  switch (s) {
    case OperatorSetting::kDeletionLimit: return cfg.DeletionLimit.Text();
    case OperatorSetting::kCloudRetryLimit: return cfg.CloudRetryLimit.Text();
    case OperatorSetting::kMetrics: return cfg.Metrics.Text();
    case OperatorSetting::kLogLevel: return cfg.LogLevel.Text();
    case OperatorSetting::kAlertWebhook: return cfg.AlertWebhook.Text();
    case OperatorSetting::kDeprovision: return cfg.Deprovision.Text();
  }
  return "";
}

// Stores a checked text (already canonical).
void store(AppConfig& cfg, OperatorSetting s, const std::string& text) {
  switch (s) {
    case OperatorSetting::kDeletionLimit: cfg.DeletionLimit = DeletionLimit::Parse(text).value_or(DeletionLimit()); break;
    case OperatorSetting::kCloudRetryLimit: cfg.CloudRetryLimit = SettingText(text); break;
    case OperatorSetting::kMetrics: cfg.Metrics = SettingText(text); break;
    case OperatorSetting::kLogLevel: cfg.LogLevel = SettingText(text); break;
    case OperatorSetting::kAlertWebhook: cfg.AlertWebhook = SettingText(text); break;
    case OperatorSetting::kDeprovision: cfg.Deprovision = SettingText(text); break;
  }
}

// Whether the text in force differs from the default (the log level is
// then left to test mode or a developer defaults file).
bool explicitlySet(const AppConfig& cfg, OperatorSetting s) {
  // A start-up flag counts as set even when it was recorded with empty text. Unlike
  // EffectiveSetting, this separates "set to the default" from "never set".
  return cfg.StartupFlags.contains(RowOf(s).Key) || !storedText(cfg, s).empty();
}

constexpr const char* kWebhookRetype =
    "Alert webhook URL: type the whole address to change it; its hidden part (***) is kept only when the address is left as shown";

}  // namespace

// A flag recorded as "" means the default, not the stored value: once a flag is given, the stored
// text is never read. E.g. -metrics false is recorded as "", and the result is "false" whatever
// the file holds.
std::string EffectiveSetting(const AppConfig& cfg, OperatorSetting s) {
  const OperatorSettingRow& row = RowOf(s);
  if (auto it = cfg.StartupFlags.find(row.Key); it != cfg.StartupFlags.end()) {
    return it->second.empty() ? row.Default : it->second;
  }
  std::string text = storedText(cfg, s);
  return text.empty() ? row.Default : text;
}

Status ApplyStartupOperatorSettings(ConfigFile& config, const std::map<std::string, std::string>& flags,
                                    const std::set<std::string>& given) {
  // Only flags named in `given` are recorded, keyed by configuration key rather than flag name. A
  // given flag with no entry in `flags` is checked as empty text.
  std::map<std::string, std::string> startup;
  for (const OperatorSettingRow& row : OperatorSettingRows()) {
    if (!given.contains(row.Flag)) continue;
    auto it = flags.find(row.Flag);
    const std::string value = it == flags.end() ? std::string() : it->second;
    auto checked = CheckOperatorSetting(row.Setting, value);
    // The first failing flag, in table order, stops start-up before the configuration is touched.
    // The webhook is passed through RedactUrl for the message.
    if (!checked) {
      const std::string shown = row.Setting == OperatorSetting::kAlertWebhook ? RedactUrl(value) : value;
      return Fail(Sprintf("invalid value \"%s\" for -%s: %s", shown.c_str(), row.Flag, checked.error().Text().c_str()),
                  ErrorKind::kInvalidArgument);
    }
    startup[row.Key] = *checked;
  }
  // Not a setting: recorded for the page's standby note.
  if (auto it = flags.find(kStandbyKey); it != flags.end() && ParseBoolOrFalse(it->second)) {
    startup[kStandbyKey] = "true";
  }
  // Works on a copy that Set then puts back whole. Of the settings, only the deletion limit is
  // written into its stored field; the others live only in StartupFlags.
  AppConfig cfg = config.Get();
  if (auto it = startup.find(RowOf(OperatorSetting::kDeletionLimit).Key); it != startup.end()) {
    store(cfg, OperatorSetting::kDeletionLimit, it->second);
  }
  // Replaces StartupFlags wholesale with this start's flags, standby included.
  cfg.StartupFlags = std::move(startup);
  config.Set(cfg);
  ApplyOperatorSettings(cfg);
  return Ok();
}

void ApplyOperatorSettings(const AppConfig& cfg) {
  // Each value goes through EffectiveSetting, so flags win over stored text. Text that does not
  // parse falls back to off and 0.
  SetMetricsEnabled(ParseBoolOrFalse(EffectiveSetting(cfg, OperatorSetting::kMetrics)));
  SetCloudRetryLimit(static_cast<int>(ParseInt(EffectiveSetting(cfg, OperatorSetting::kCloudRetryLimit)).value_or(0)));
  // An unset log level leaves the process's current level alone rather than forcing INFO.
  if (explicitlySet(cfg, OperatorSetting::kLogLevel)) {
    SetLogLevel(ParseLogLevel(EffectiveSetting(cfg, OperatorSetting::kLogLevel)).value_or(kInfo));
  }
}

OperatorSaveOutcome SaveOperatorSettings(ConfigFile& config, const std::map<std::string, std::string>& form) {
  OperatorSaveOutcome out;
  const AppConfig before = config.Get();
  std::vector<std::pair<OperatorSetting, std::string>> changes;
  for (const OperatorSettingRow& row : OperatorSettingRows()) {
    auto it = form.find(row.Key);
    // Fields missing from the form and fields locked by a start-up flag are skipped silently, not
    // refused.
    if (it == form.end() || before.StartupFlags.contains(row.Key)) continue;
    if (row.Setting == OperatorSetting::kAlertWebhook) {
      // The page shows the address with its secret parts hidden (RedactUrl);
      // that text sent back unchanged keeps the stored address. A changed
      // address must be typed whole: "***" would otherwise be stored.
      const std::string stored = storedText(before, row.Setting);
      const std::string shown = RedactUrl(stored);
      // A redacted address sent back unchanged is skipped, which keeps the stored token. The check
      // needs a stored address, so an empty field still goes through CheckOperatorSetting and
      // clears the webhook.
      if (!stored.empty() && it->second == shown) continue;
      // "***" can only stand for a hidden part when redaction changed the stored text. In that
      // case a changed address that still holds it is refused with kWebhookRetype.
      if (shown != stored && it->second.find("***") != std::string::npos) {
        out.Refused.push_back({row.Setting, kWebhookRetype});
        continue;
      }
    }
    auto checked = CheckOperatorSetting(row.Setting, it->second);
    if (!checked) {
      out.Refused.push_back({row.Setting, checked.error().Text()});
      continue;
    }
    changes.emplace_back(row.Setting, *checked);
  }
  // All or nothing: any refusal returns before Update, so no field is saved when one fails.
  if (!out.Refused.empty()) return out;
  // The checked texts are written inside Update into the configuration Update supplies, not into
  // `before`.
  out.Saved = config.Update([&](AppConfig& cfg) {
    for (const auto& [setting, text] : changes) store(cfg, setting, text);
  });
  // Settings are applied only after the save succeeds.
  if (!out.Saved) return out;
  const AppConfig after = config.Get();
  ApplyOperatorSettings(after);
  // Back to the default level: applied here, where the change is known.
  if (before.LogLevel.Set() && !explicitlySet(after, OperatorSetting::kLogLevel)) SetLogLevel(kInfo);
  for (const auto& [setting, text] : changes) {
    // Only settings whose text actually changed are logged. The webhook is redacted, and "" is
    // shown as "(default)".
    if (storedText(before, setting) == text) continue;
    const std::string shown = setting == OperatorSetting::kAlertWebhook ? RedactUrl(text) : text;
    Log(kInfo, Sprintf("Setting %s changed on the App Configuration page: %s", RowOf(setting).Key,
                       shown.empty() ? "(default)" : shown.c_str()),
        Echo::kConsole);
  }
  return out;
}

std::map<std::string, OperatorFieldView> OperatorPageFields(const AppConfig& cfg) {
  std::map<std::string, OperatorFieldView> out;
  for (const OperatorSettingRow& row : OperatorSettingRows()) {
    OperatorFieldView f;
    f.Key = row.Key;
    f.Label = row.Label;
    f.Flag = std::string("-") + row.Flag;
    auto flag = cfg.StartupFlags.find(row.Key);
    f.Locked = flag != cfg.StartupFlags.end();
    const std::string value = EffectiveSetting(cfg, row.Setting);
    // A locked field shows the effective flag text. An unlocked field shows the stored text, which
    // is "" while unset and is replaced by the default below.
    f.Value = f.Locked ? value : storedText(cfg, row.Setting);
    // The webhook's token (user name, password or query) is never sent back
    // to the browser; SaveOperatorSettings keeps it when the shown text returns.
    // An unset webhook stays empty: "***" sent back would be refused.
    const auto shown = [&](const std::string& text) {
      return row.Setting == OperatorSetting::kAlertWebhook && !text.empty() ? RedactUrl(text) : text;
    };
    f.Value = shown(f.Value);
    if (f.Value.empty()) f.Value = row.Default;
    if (f.Locked) {
      f.FlagValue = shown(value);
      // Empty effective text shows as "off". This can only happen for a row whose default is "",
      // such as the deletion limit or the webhook.
      if (f.FlagValue.empty()) f.FlagValue = "off";
      // A locked webhook also shows its redacted flag text, or "off", as its value.
      if (row.Setting == OperatorSetting::kAlertWebhook) f.Value = f.FlagValue;
    }
    if (row.Setting == OperatorSetting::kMetrics) {
      // Choices are marked by comparing with Value, which already holds canonical text or the
      // default.
      for (const char* v : {"false", "true"}) f.Choices.push_back({v, f.Value == v});
    } else if (row.Setting == OperatorSetting::kLogLevel) {
      for (LogLevel level : {kError, kInfo, kDebug}) {
        const std::string v(LogLevelName(level));
        f.Choices.push_back({v, f.Value == v});
      }
    }
    out[row.Key] = std::move(f);
  }
  // Standby is no setting: it has no row and is never saved, and Value only says whether this
  // process was started with it.
  OperatorFieldView standby;
  standby.Key = kStandbyKey;
  standby.Label = "Standby";
  standby.Flag = std::string("-") + kStandbyKey;
  standby.Locked = cfg.StartupFlags.contains(kStandbyKey);
  standby.Value = standby.Locked ? "true" : "false";
  out[kStandbyKey] = std::move(standby);
  return out;
}

}  // namespace vl
