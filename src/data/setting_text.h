// An optional setting of the application configuration kept as the text its
// start-up flag takes ("3", "true", "DEBUG", a URL). Unset is "", and then
// the member is left out of the configuration file, so a file written
// without the setting stays exactly as it was.
#pragma once

#include <string>
#include <string_view>

namespace vl {

class SettingText {
 public:
  SettingText() = default;
  explicit SettingText(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool Set() const { return !text_.empty(); }

  // Field protocol (base/fields.h): a JSON string, left out while unset. A
  // member that is not a string reads as unset.
  std::string JsonText() const;
  void ReadJson(std::string_view json);
  bool OmitFromJson() const { return text_.empty(); }

  bool operator==(const SettingText&) const = default;

 private:
  std::string text_;
};

}  // namespace vl
