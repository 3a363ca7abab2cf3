/*
 * Holds the table of declared flags, renders a usage text from it, parses a command line into a
 * settings map, and checks the two monitoring flags. getCommandLineFlags seeds the map with every
 * non-boolean default and reads flags up to the first word that is not one. Leftover key=value
 * words then overwrite entries of the same name. The `given` set records which declared names the
 * command line supplied. Errors and -h come back as an exit code plus usage text, not as printed
 * output.
 */
#include "app/flags.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "cloud/retry.h"
#include "util/files.h"
#include "log/log.h"
#include "server/metrics_server.h"

namespace vl {

const std::vector<FlagSpec>& DeclaredFlags() {
  // Built once on first use; only "standby" and "v" are truth flags.
  static const std::vector<FlagSpec> kFlags = {
      {"hostname", "localhost", "The hostname where the sync app is running", false},
      {"port", ":8981", "Port for the sync app", false},
      {"conf-path", "vlx/vornLink.config", "File location of the application config", false},
      {"data-path", "vlx/vornLink.data", "File location of the application data", false},
      {"log-path", "vlx/logs/vornLink.log", "File location of the application log", false},
      {"batch-size", "500", "Size of user and group batches for concurrent processing", false},
      {"sync-interval", "3600000", "Scheduled interval for how often a sync will be automatically started", false},
      {"enable-sync-schedule", "false", "If the sync schedule should be enabled on application startup", false},
      {"app-use-tls", "false", "If the applications communications to browser clients should use SSL/TLS", false},
      {"ad-use-tls", "false", "If communications from the application to AD/LDAP should use SSL/TLS", false},
      {"tls-cert-path", "", "File path to the TLS Certificate", false},
      {"tls-key-path", "", "File path the the TLS Private Key", false},
      {"vorn-host", kDefaultVornHost, "The address of the Vorn instance", false},
      {"vorn-port", "80", "The port of the Vorn instance", false},
      {"deletion-limit", "",
       "Most users or groups one sync run may delete, as a count (250) or a percentage of the cached objects "
       "(10%); off when empty or \"off\". Saved to the application config when given",
       false},
      {"metrics", "false",
       "If Prometheus metrics should be served at /metrics on the application's listener (not behind the login)",
       false},
      {"cloud-retry-limit", "0",
       "How many times a Vorn request answered 429, or 503 with Retry-After, is sent again after the wait the "
       "answer names (or a growing back-off); 0 sends nothing twice. At most 10 retries and 2 minutes of waiting "
       "per request",
       false},
      {"log-level", "",
       "The level of the log file and console: DEBUG, INFO or ERROR (INFO when empty). Wins over the App "
       "Configuration page",
       false},
      {"alert-webhook", "",
       "An http(s) URL that receives a JSON POST when a run ends Failed or Failures, when the deletion limit holds "
       "deletions, and when no scheduled run has completed within twice the interval; off when empty. Wins over "
       "the App Configuration page",
       false},
      {"deprovision", "",
       "What a sync run does with a user that left the directory: \"delete\" deletes it in Vorn at once (the "
       "default when empty); \"suspend:30d\" makes it inactive and deletes it only when it has not come back "
       "within the grace period (d days, h hours or m minutes). Wins over the App Configuration page",
       false},
      {"clean", "false", "Deletes all files previously created by then app and recreates them: config, data, and logs",
       false},
      {"standby", "false",
       "Waits for the data file while another vornlink process uses it, serving a standby page on this port, and "
       "takes over when that process stops or dies",
       true},
      {"v", "false", "Prints the version of the app and exits", true},
  };
  return kFlags;
}

std::string FlagUsage(const std::string& program) {
  std::vector<const FlagSpec*> sorted;
  for (const auto& f : DeclaredFlags()) sorted.push_back(&f);
  // Sorting pointers leaves the table order of DeclaredFlags untouched.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagSpec* f : sorted) {
    out += "  -" + std::string(f->name);
    // A truth flag gets one line with its help; every other flag gets " string" and an indented
    // help line.
    if (f->isBool) {
      out += "\t" + std::string(f->help) + "\n";
      continue;
    }
    out += " string\n    \t" + std::string(f->help);
    // The default is shown only when non-empty, e.g. `-port string` then `Port for the sync app
    // (default ":8981")`.
    if (*f->defaultValue != '\0') out += Sprintf(" (default \"%s\")", f->defaultValue);
    out += "\n";
  }
  return out;
}

namespace {

const FlagSpec* FindFlag(std::string_view name) {
  for (const auto& f : DeclaredFlags()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

ParsedCommandLine getCommandLineFlags(const std::string& program, const std::vector<std::string>& args) {
  SetLogLevel(kInfo);
  ParsedCommandLine parsed;
  std::map<std::string, std::string> values;
  for (const auto& f : DeclaredFlags()) {
    // Truth flags have no entry until given, so "standby" and "v" are absent from the map when not
    // passed.
    if (!f.isBool) values[f.name] = f.defaultValue;
  }
  // The truth flags given (-name or -name=value), by name.
  std::map<std::string, bool> truths;

  // Returns a copy of `parsed` with the exit code set; an empty message yields the usage text
  // alone, as for -h.
  auto fail = [&](int code, const std::string& message) {
    parsed.exitCode = code;
    parsed.errText = message.empty() ? FlagUsage(program) : message + "\n" + FlagUsage(program);
    return parsed;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any word not starting with "-" ends flag parsing, and `i` is left on it for
    // the leftover loop below.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag word
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects words such as "---x" and "-=x"; a bare "-" never gets here because of the size check
    // above.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(2, "bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      // -h and -help mean "show usage" only because no flag by either name is declared; a declared
      // one would be parsed like any other.
      if (!FindFlag(name)) return fail(0, "");
    }
    const FlagSpec* declared = FindFlag(name);
    if (declared == nullptr) return fail(2, "flag provided but not defined: -" + name);
    if (declared->isBool) {
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(2, Sprintf("invalid boolean value \"%s\" for -%s: parse error", value->c_str(), name.c_str()));
        truths[name] = *b;
      } else {
        // Only the "=" form takes a value: "-standby false" sets standby true and leaves "false"
        // as a leftover bare key.
        truths[name] = true;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(2, "flag needs an argument: -" + name);
      // So "-port -v" sets port to "-v" and does not read -v as a flag.
      value = args[++i];  // the next word is the value, even when it looks like a flag
    }
    // A repeated flag keeps its last value.
    values[name] = *value;
    parsed.given.insert(name);
  }

  for (const char* key : {"conf-path", "data-path", "log-path"}) {
    // Runs before the leftover words are read, so a leftover "data-path=rel" stays relative; an
    // AbsPath failure keeps the value as given.
    auto abs = AbsPath(values[key]);
    if (abs) values[key] = *abs;
  }

  parsed.flags = values;
  for (const auto& [name, on] : truths) {
    if (name == "v") {
      // "-v" is stored as an empty value and never marked given; "-v=false" leaves no "v" entry at
      // all.
      if (on) parsed.flags["v"] = "";
      continue;
    }
    parsed.flags[name] = on ? "true" : "false";
    parsed.given.insert(name);
  }

  // Leftover words: key=value (pieces after a second "=" are dropped) or a bare key.
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      parsed.flags[word] = "";
      continue;
    }
    std::string key = word.substr(0, eq);
    std::string rest = word.substr(eq + 1);
    parsed.flags[key] = rest.substr(0, rest.find('='));
    if (FindFlag(key) != nullptr) parsed.given.insert(key);
  }
  return parsed;
}

Status applyMonitoringFlags(const Flags& flags) {
  auto value = [&](const char* key) {
    auto it = flags.find(key);
    return it == flags.end() ? std::string() : it->second;
  };
  const std::string metricsText = value("metrics");
  // An absent or empty "metrics" counts as false, and an empty retry limit counts as 0.
  auto metricsOn = metricsText.empty() ? Result<bool>(false) : ParseBool(metricsText);
  if (!metricsOn) {
    return Fail(Sprintf("invalid value \"%s\" for -metrics: want true or false", metricsText.c_str()),
                ErrorKind::kInvalidArgument);
  }
  const std::string retryText = value("cloud-retry-limit");
  auto retries = retryText.empty() ? Result<int64_t>(0) : ParseInt(retryText);
  if (!retries || *retries < 0 || *retries > kMaxCloudRetryLimit) {
    return Fail(Sprintf("invalid value \"%s\" for -cloud-retry-limit: want a whole number from 0 to %d",
                        retryText.c_str(), kMaxCloudRetryLimit),
                ErrorKind::kInvalidArgument);
  }
  // Both values are checked before either is applied, so a bad retry limit leaves metrics
  // unchanged too.
  SetMetricsEnabled(*metricsOn);
  SetCloudRetryLimit(static_cast<int>(*retries));
  return Ok();
}

std::string FlagOr(const Flags& flags, const std::string& key) {
  auto it = flags.find(key);
  return it == flags.end() ? std::string() : it->second;
}

}  // namespace vl
