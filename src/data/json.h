// The JSON codec every record uses (see base/fields.h for the field protocol).
//
// Encoding: every key present, in field order; NullableList nullopt as null,
// empty as []; "<", ">", "&" written as \u003c \u003e \u0026 and U+2028 /
// U+2029 as \u2028 \u2029; invalid UTF-8 replaced by U+FFFD; numbers in
// shortest exact form (0, 28.999999999999996, 1e+21 like Go); times as RFC
// 3339 (Time::Format). Maps are written with keys in byte order.
//
// Decoding: keys matched to fields without regard to letter case (an exact
// match wins), unknown keys ignored, missing fields left as they are, null
// leaves a field as it is (a NullableList becomes nullopt). A value of the
// wrong type is reported as a kParse error after the rest of the record was
// filled ("cannot unmarshal string into field User.id of type int").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fields.h"
#include "data/json_detail.h"

namespace vl::json {

// Compact JSON text, no trailing newline.
template <class T>
std::string Encode(const T& value) {
  detail::Writer w(/*indent=*/"");
  w.Value(value);
  return w.Take();
}

// Indented JSON: each member on its own line, indented by `indent` per level,
// no trailing newline (the application configuration file's form).
template <class T>
std::string EncodeIndent(const T& value, std::string_view indent = "    ") {
  detail::Writer w(indent);
  w.Value(value);
  return w.Take();
}

// Fills `out` from `text`. Syntax errors leave `out` unchanged.
template <class T>
Status Decode(std::string_view text, T& out) {
  auto doc = detail::ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  detail::Reader r;
  r.Read(*doc, out, "");
  return r.Finish();
}

// The raw text of one top-level member of a JSON object (as it stands in the
// document, re-serialised compactly), or kNotFound when absent.
Result<std::string> RawMember(std::string_view text, std::string_view key);

// Escapes a text as a JSON string literal with the encoding rules above.
std::string Quote(std::string_view text);

}  // namespace vl::json
