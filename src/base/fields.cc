/*
 * Demangles a type's name and keeps it from the last top-level "::" onward.
 */
#include "base/fields.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vl::detail {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw name from type_info is used as is.
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Drop the scope of the outermost name only: "vl::Box<vl::User>" -> "Box<vl::User>".
  size_t depth = 0, cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // Only a "::" outside template brackets moves the cut, so "vl::detail::X<vl::Y>" becomes
    // "X<vl::Y>".
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

}  // namespace vl::detail
