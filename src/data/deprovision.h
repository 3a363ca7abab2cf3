// The deprovisioning mode: what a sync run does with a user that departed
// from the directory. "delete" (the default) deletes it in the cloud at
// once; "suspend:<grace>" first makes it inactive in the cloud and deletes
// it only once the grace period has passed without its return
// (data/suspensions.h). Groups are deleted at once in either mode.
//
// A setting of the application configuration ("deprovision", the flag's
// text; absent while it is the default) and of the command line
// ("-deprovision", which wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

class DeprovisionMode {
 public:
  DeprovisionMode() = default;  // delete

  // "" or "delete": delete. "suspend:N<unit>" with N a decimal integer from
  // 1 and the unit "d" (days), "h" (hours) or "m" (minutes), at most 3650
  // days in all. Anything else is a kInvalidArgument error whose text
  // names the accepted forms.
  static Result<DeprovisionMode> Parse(std::string_view text);

  bool Suspends() const { return grace_.count() > 0; }
  // The grace period of a suspended user; zero in delete mode.
  std::chrono::seconds Grace() const { return grace_; }
  // The canonical text: "delete" or "suspend:30d" (as given, unit kept).
  std::string Text() const;

  bool operator==(const DeprovisionMode&) const = default;

 private:
  std::chrono::seconds grace_{0};
  int64_t count_ = 0;
  char unit_ = 'd';
};

inline constexpr const char* kDeprovisionDelete = "delete";
// The configuration member, and the key of its start-up flag in
// AppConfig::StartupFlags.
inline constexpr const char* kDeprovisionKey = "deprovision";

struct AppConfig;
// The mode in force: the start-up flag's, else the stored one, else
// delete. A text that does not parse (checked before it is stored) is delete.
DeprovisionMode EffectiveDeprovisionMode(const AppConfig& cfg);

}  // namespace vl
