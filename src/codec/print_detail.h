// Internals of %v / %+v printing (codec/print.h), after Go's fmt package.
#pragma once

#include <string>
#include <type_traits>

#include "base/fields.h"
#include "base/time.h"

namespace vl::detail {

// A double as Go's %v prints it: shortest digits, exponent form outside
// 1e-4 <= |v| < 1e6 ("1e+06", "2.5e-05"), "+Inf", "-Inf", "NaN".
void AppendFloatV(std::string& out, double v);

// Dispatches on T at compile time; records, lists, optionals and maps call Print again for their
// parts and pass names on, so nested records also name their fields under %+v.
template <class T>
void Print(std::string& out, const T& v, bool names) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloatV(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    out += v.String();
  } else if constexpr (IsShared<T>::value) {
    Print(out, *v, names);
  } else if constexpr (CustomField<T>) {
    // A custom field's PrintText is used when it has one; otherwise its JSON text is printed.
    if constexpr (requires { v.PrintText(); }) {
      out += v.PrintText();
    } else {
      out += v.JsonText();
    }
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    // Only the field name is used; the JSON key argument is ignored.
    auto visit = [&](const char* name, const char*, const auto& field) {
      if (!first) out += ' ';
      first = false;
      if (names) {
        out += name;
        out += ':';
      }
      Print(out, field, names);
    };
    T::Fields(v, visit);
    out += '}';
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      Print(out, v[i], names);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Print(out, *v, names);
    } else if constexpr (IsVector<typename T::value_type>::value) {
      out += "[]";  // an absent list prints like an empty one
    } else {
      // Any other absent optional prints as <nil>.
      out += "<nil>";
    }
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    // Entries come in the map's own iteration order, and keys are appended as they are, without
    // quoting.
    for (const auto& [k, item] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      Print(out, item, names);
    }
    out += ']';
  } else {
    // The condition depends on T, so the assertion fires only when a type no branch above handles
    // is printed.
    static_assert(sizeof(T) == 0, "type not supported by %v printing");
  }
}

}  // namespace vl::detail
