/*
 * Parses, checks and serialises the deletion limit. Parse turns the setting text into an on/off,
 * count-or-percent value, and Allows compares a run's deletions against it. ReadJson sends the
 * JSON string through Parse and keeps any failure in readError_ for the configuration loader,
 * instead of failing.
 */
#include "data/deletion_limit.h"

#include <charconv>

#include "base/strings.h"
#include "codec/json.h"

namespace vl {

Result<DeletionLimit> DeletionLimit::Parse(std::string_view text) {
  DeletionLimit limit;
  if (text.empty() || text == "off") return limit;
  std::string_view digits = text;
  const bool percent = digits.ends_with('%');
  if (percent) digits.remove_suffix(1);
  int64_t value = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed and must not be negative. A lone "%" leaves digits empty and
  // fails, and "-5" parses but fails value >= 0.
  const bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value >= 0 &&
                  (!percent || value <= 100);
  if (!ok) {
    return Fail(Sprintf("invalid deletion limit \"%.*s\": expected a count such as \"250\", a percentage "
                        "from \"0%%\" to \"100%%\", or \"off\"",
                        static_cast<int>(text.size()), text.data()),
                ErrorKind::kInvalidArgument);
  }
  limit.on_ = true;
  limit.percent_ = percent;
  limit.value_ = value;
  return limit;
}

// For example, a "10%" limit with 40 cached objects allows 4 deletions (400 <= 400) but not 5 (500
// > 400).
bool DeletionLimit::Allows(int64_t deletions, int64_t cached) const {
  if (!on_) return true;
  // In integers: deletions / cached <= value / 100.
  if (percent_) return deletions * 100 <= value_ * cached;
  return deletions <= value_;
}

std::string DeletionLimit::Text() const {
  if (!on_) return "";
  return std::to_string(value_) + (percent_ ? "%" : "");
}

std::string DeletionLimit::JsonText() const { return json::Quote(Text()); }

void DeletionLimit::ReadJson(std::string_view text) {
  std::string value;
  if (auto st = json::Decode(text, value); !st) {
    *this = DeletionLimit();
    readError_ = "deletionLimit: " + st.error().Text();
    return;
  }
  auto parsed = Parse(value);
  if (!parsed) {
    *this = DeletionLimit();
    readError_ = "deletionLimit: " + parsed.error().Text();
    return;
  }
  *this = *parsed;
}

}  // namespace vl
