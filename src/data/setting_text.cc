/*
 * Writes the setting as a JSON string, and reads back as unset any member that Decode cannot take
 * as a string.
 */
#include "data/setting_text.h"

#include "codec/json.h"

namespace vl {

std::string SettingText::JsonText() const { return json::Quote(text_); }

void SettingText::ReadJson(std::string_view json) {
  std::string value;
  text_ = json::Decode(json, value) ? std::move(value) : std::string();
}

}  // namespace vl
