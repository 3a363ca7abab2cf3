// The command line: declared flags first (-name value, -name=value, --name,
// the boolean -v), then leftover words (key=value or a bare key) that land in
// the same settings map and override flags of the same name.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vl {

// The settings map: text key to text value.
using Flags = std::map<std::string, std::string>;

struct FlagSpec {
  const char* name;
  const char* defaultValue;
  const char* help;
  bool isBool;
};

// The declared flags, in the order of the flag table.
const std::vector<FlagSpec>& DeclaredFlags();

// The default cloud host: a host under a reserved test domain until a real
// deployment passes -vorn-host.
inline constexpr const char* kDefaultVornHost = "app.vorn.example";

struct ParsedCommandLine {
  Flags flags;
  // The declared flags the command line gave (not their defaults).
  std::set<std::string> given;
  // Set when parsing ended the process's work: 0 after -h/-help, 2 after a
  // flag error. The usage text (and the error) then went to `errText`.
  int exitCode = -1;
  std::string errText;
};

// Parses `args` (without the program name). Relative "conf-path",
// "data-path" and "log-path" values are made absolute against the working
// directory.
ParsedCommandLine getCommandLineFlags(const std::string& program, const std::vector<std::string>& args);

// The value of `key`, "" when absent.
std::string FlagOr(const Flags& flags, const std::string& key);

// The usage text: each declared flag with its help text and default.
std::string FlagUsage(const std::string& program);

// Applies "metrics" (a truth value: serve GET /metrics) and
// "cloud-retry-limit" (0..10 retries of rate-limited cloud requests).
// Either one unreadable or out of range: an error naming the flag, and
// nothing is applied.
Status applyMonitoringFlags(const Flags& flags);

}  // namespace vl
