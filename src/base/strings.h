// Small text helpers shared by every layer: printf-style formatting (the
// system's messages are printf formats) and truth-value parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Truth values in text: "1", "t", "T", "TRUE", "true", "True" are true;
// "0", "f", "F", "FALSE", "false", "False" are false; anything else (the
// empty text included) is a kParse error.
Result<bool> ParseBool(std::string_view text);
// ParseBool, with an unreadable value counting as false.
bool ParseBoolOrFalse(std::string_view text);

// Decimal integer of either sign, the whole text; kParse error otherwise.
Result<int64_t> ParseInt(std::string_view text);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vl
