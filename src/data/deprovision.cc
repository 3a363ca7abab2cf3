/*
 * Parses the deprovisioning setting into a DeprovisionMode and chooses the mode in force. Parse
 * accepts only "delete" or empty text, or "suspend:" followed by a count and a one-letter unit,
 * and converts the grace period to seconds; Text writes the count and unit back as given.
 * EffectiveDeprovisionMode prefers the start-up flag over the stored setting and falls back to
 * delete when the text does not parse.
 */
#include "data/deprovision.h"

#include <charconv>

#include "base/strings.h"
#include "data/app_config.h"

namespace vl {
namespace {

constexpr int64_t kMaxGraceSeconds = int64_t{3650} * 86400;

int64_t unitSeconds(char unit) {
  switch (unit) {
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    default: return 0;
  }
}

}  // namespace

Result<DeprovisionMode> DeprovisionMode::Parse(std::string_view text) {
  DeprovisionMode mode;
  if (text.empty() || text == kDeprovisionDelete) return mode;
  auto invalid = [&] {
    return Fail(Sprintf("invalid deprovisioning mode \"%.*s\": expected \"delete\" or \"suspend:\" with a grace "
                        "period such as \"suspend:30d\" (days d, hours h or minutes m; from 1 minute to 3650 days)",
                        static_cast<int>(text.size()), text.data()),
                ErrorKind::kInvalidArgument);
  };
  constexpr std::string_view kSuspend = "suspend:";
  // At least one digit and a unit must follow the prefix, so "suspend:d" fails here.
  if (!text.starts_with(kSuspend) || text.size() < kSuspend.size() + 2) return invalid();
  std::string_view digits = text.substr(kSuspend.size());
  const char unit = digits.back();
  digits.remove_suffix(1);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  const int64_t per = unitSeconds(unit);
  // per == 0 is tested before the division. Comparing count against the limit divided by per keeps
  // count * per from overflowing. For example, "suspend:30d" gives 30 * 86400 = 2592000 seconds.
  if (ec != std::errc() || end != digits.data() + digits.size() || per == 0 || count < 1 ||
      count > kMaxGraceSeconds / per) {
    return invalid();
  }
  mode.count_ = count;
  mode.unit_ = unit;
  mode.grace_ = std::chrono::seconds(count * per);
  return mode;
}

DeprovisionMode EffectiveDeprovisionMode(const AppConfig& cfg) {
  auto flag = cfg.StartupFlags.find(kDeprovisionKey);
  const std::string& text = flag != cfg.StartupFlags.end() ? flag->second : cfg.Deprovision.Text();
  return DeprovisionMode::Parse(text).value_or(DeprovisionMode());
}

std::string DeprovisionMode::Text() const {
  if (!Suspends()) return kDeprovisionDelete;
  return Sprintf("suspend:%lld%c", static_cast<long long>(count_), unit_);
}

}  // namespace vl
