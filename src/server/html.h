// HTML escaping: the one place that turns text into HTML element text or a
// double-quoted attribute value (the page renderer uses it too).
#pragma once

#include <string>
#include <string_view>

namespace vl {

// Replaces & < > " ' by their character references.
std::string EscapeHTML(std::string_view s);

}  // namespace vl
