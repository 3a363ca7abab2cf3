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
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/fields.h"
#include "codec/json_detail.h"
#include "codec/json_direct.h"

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

// Fills `out` from `text`, straight from the text (codec/json_direct.h).
// Syntax errors (kParse, "invalid JSON at line L, column C: ...") leave
// `out` unchanged; type errors are described above.
template <class T>
Status Decode(std::string_view text, T& out);

// What DecodeNoting found of a top-level member.
enum class MemberNote {
  kNoObject,  // the text is not a JSON object (or not JSON at all)
  kAbsent,
  kPresent,   // found as RawMember finds it: exact name, or without regard to letter case
};

// Decode that also notes whether the top-level object has a member `key`.
template <class T>
Status DecodeNoting(std::string_view text, T& out, std::string_view key, MemberNote& note);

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

// Whether Encode(a) == Encode(b), found without encoding: field by field,
// texts byte for byte (so it may answer false for two invalid UTF-8 texts
// that encode alike, never true for values that encode differently).
template <class T>
bool SameJson(const T& a, const T& b) {
  return detail::SameJson(a, b);
}

namespace detail {

// Decode through a parsed document: the reader of last resort, for texts
// the direct reader does not take, and the one that words syntax errors.
template <class T>
Status DecodeDocument(std::string_view text, T& out, std::string_view noteKey = {}, MemberNote* note = nullptr) {
  auto doc = ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  if (note != nullptr && doc->IsObject()) {
    *note = doc->Find(noteKey) != nullptr ? MemberNote::kPresent : MemberNote::kAbsent;
  }
  Reader r;
  r.Read(*doc, out, "");
  return r.Finish();
}

// The direct reader first, into a copy so that a text it gives up on
// leaves `out` as it was for the document reader.
template <class T>
Status DecodeDirect(std::string_view text, T& out, std::string_view noteKey, MemberNote* note) {
  if constexpr (std::is_copy_constructible_v<T>) {
    T read = out;
    DirectReader r(text);
    r.NoteMember(noteKey);
    if (r.Document(read)) {
      if (note != nullptr && r.TopObject()) *note = r.MemberNoted() ? MemberNote::kPresent : MemberNote::kAbsent;
      out = std::move(read);
      return r.Finish();
    }
  }
  return DecodeDocument(text, out, noteKey, note);
}

}  // namespace detail

template <class T>
Status Decode(std::string_view text, T& out) {
  return detail::DecodeDirect(text, out, {}, nullptr);
}

template <class T>
Status DecodeNoting(std::string_view text, T& out, std::string_view key, MemberNote& note) {
  note = MemberNote::kNoObject;
  return detail::DecodeDirect(text, out, key, &note);
}

}  // namespace vl::json
