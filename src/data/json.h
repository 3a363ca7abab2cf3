// The JSON codec every record uses (see base/fields.h for the field protocol).
//
// Encoding (byte for byte what Go's encoding/json writes): every key present,
// in field order; NullableList nullopt as null, empty as []; "<", ">", "&"
// written as \u003c \u003e \u0026 and U+2028 / U+2029 as \u2028 \u2029;
// other control characters as \n \r \t or \u00XX; invalid UTF-8 replaced by
// \ufffd; numbers in shortest exact form (0, 28.999999999999996, 1e+21,
// 1e-7); times as RFC 3339 (Time::Format). Maps are written with keys in
// byte order.
//
// Decoding: keys matched to fields without regard to letter case (an exact
// match wins; with several matching members the last one counts), unknown
// keys ignored, missing fields left as they are, null leaves a field as it is
// (a NullableList or optional record becomes nullopt). A value of the wrong
// type (a fraction or out-of-range number for an integer field included) is
// reported as a kParse error after the rest of the record was filled
// ("json: cannot unmarshal string into field User.id of type int"); only the
// first such error is reported. Lists are replaced, maps merged into.
//
// All functions are pure and safe to call from any thread.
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
// no trailing newline (Go's MarshalIndent(v, "", indent)); empty objects and
// lists stay "{}" and "[]".
template <class T>
std::string EncodeIndent(const T& value, std::string_view indent = "    ") {
  detail::Writer w(indent);
  w.Value(value);
  return w.Take();
}

// Fills `out` from `text`. Syntax errors (kParse, "invalid JSON at line L,
// column C: ...") leave `out` unchanged; type errors are described above.
template <class T>
Status Decode(std::string_view text, T& out) {
  auto doc = detail::ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  detail::Reader r;
  r.Read(*doc, out, "");
  return r.Finish();
}

// A whole JSON text as a generic value (for answers of unknown shape).
Result<Value> Parse(std::string_view text);

// The text of one top-level member of a JSON object, re-serialised compactly
// with the encoding rules above (number literals kept as written). The member
// is found by exact name first, then without regard to letter case.
// Errors: kNotFound when absent; kParse when the text is not JSON or not an
// object.
Result<std::string> RawMember(std::string_view text, std::string_view key);

// The object `text` with the value of its top-level member `key` (exact name)
// replaced by the JSON text `rawValue`, or the member appended when absent;
// compact, other members keep their order. Errors: kParse as above, or when
// rawValue is not JSON.
Result<std::string> SetMember(std::string_view text, std::string_view key, std::string_view rawValue);

// Escapes a text as a JSON string literal with the encoding rules above.
std::string Quote(std::string_view text);

}  // namespace vl::json
