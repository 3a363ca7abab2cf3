// Internals of the JSON codec (codec/json.h): the parsed document type, the
// writer and the reader that walk records through their field protocol.
// Not thread-shared: each Encode/Decode makes its own Writer/Reader.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"

namespace vl::json {

// A parsed JSON value. Objects keep their members in document order,
// duplicates included; numbers keep their literal text, so no precision is
// lost before a field's type is known.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's contents or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined where Value is complete, so the member lists are never
  // instantiated over an incomplete type (clang with libstdc++ refuses that).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsString() const { return kind == Kind::kString; }
  // The member named key: the first exact match, else the first whose name
  // equals key without regard to ASCII letter case; nullptr when absent.
  const Value* Find(std::string_view key) const;
};

namespace detail {

// Parses a whole JSON text (RFC 8259, nesting at most 10000 deep).
// Errors (kParse): "invalid JSON at line L, column C: <reason>".
Result<Value> ParseDocument(std::string_view text);

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (Go's rules: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t ValidRuneLength(std::string_view s, size_t i);

// Appends `text` as a JSON string literal (quotes included).
void AppendQuoted(std::string& out, std::string_view text);
// Appends a double in Go's encoding/json form ("0", "28.999999999999996",
// "1e+21", "1e-7"); NaN and infinities, which JSON cannot hold, as null.
void AppendDouble(std::string& out, double v);

// A double's shortest round-tripping decimal digits: value = 0.digits x 10^dp.
struct Decimal {
  bool neg = false;
  std::string digits;
  int dp = 0;
};
Decimal ShortestDecimal(double v);
void AppendFixed(std::string& out, const Decimal& d);            // "123.45", "0.001"
void AppendExponent(std::string& out, const Decimal& d, int minExpDigits);  // "1.5e+21"

template <class T>
std::string TypeName();

// Writes values compactly (indent "") or one member per line.
class Writer {
 public:
  explicit Writer(std::string_view indent) : indent_(indent) {}

  template <class T>
  void Value(const T& v);

  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  // A value already in (compact) JSON form.
  void Raw(std::string_view json) { Scalar(json); }
  void Json(const json::Value& v);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool array;
    size_t count;
  };
  void BeforeValue();
  void Scalar(std::string_view text) {
    BeforeValue();
    out_ += text;
  }
  void Newline(size_t depth);
  void Close();

  std::string out_;
  std::string indent_;
  std::vector<Frame> stack_;
};

template <class T>
void Writer::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    String(v.Format());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    Json(v);
  } else if constexpr (IsShared<T>::value) {
    Value(*v);
  } else if constexpr (CustomField<T>) {
    Raw(v.JsonText());
  } else if constexpr (Record<T>) {
    BeginObject();
    auto visit = [this](const char*, const char* key, const auto& field) {
      if (key == nullptr) return;
      if constexpr (requires { { field.OmitFromJson() } -> std::convertible_to<bool>; }) {
        if (field.OmitFromJson()) return;
      }
      Key(key);
      Value(field);
    };
    T::Fields(v, visit);
    EndObject();
  } else if constexpr (IsVector<T>::value) {
    BeginArray();
    for (const auto& item : v) Value(item);
    EndArray();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (IsStringMap<T>::value) {
    BeginObject();
    for (const auto& [k, item] : v) {
      Key(k);
      Value(item);
    }
    EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

// Fills values from a parsed document. Type mismatches are remembered (the
// first one is reported by Finish) and the offending value skipped, so the
// rest of the record is still filled.
class Reader {
 public:
  // `path` is the dotted key path of `out` within the document ("" at the top).
  template <class T>
  void Read(const json::Value& node, T& out, std::string_view path);
  Status Finish();

 private:
  template <class T>
  void ReadPresent(const json::Value& node, T& out, std::string_view path);
  template <class T>
  void ReadRecord(const json::Value& node, T& out, std::string_view path);
  template <class T>
  void ReadInt(const json::Value& node, T& out, std::string_view path);
  void TypeError(std::string_view what, std::string_view path, const std::string& type);
  void SetError(std::string text);

  std::string record_;  // the innermost record being filled, for messages
  std::optional<Error> first_;
};

std::string JoinPath(std::string_view path, std::string_view key);
// "string", "number", "bool", "array", "object" as JSON types are named.
std::string_view KindName(const json::Value& node);
// Compact JSON of a parsed value.
std::string Compact(const json::Value& node);

template <class T>
void Reader::Read(const json::Value& node, T& out, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (node.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Read(node, *out, path);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out = node;
  } else {
    if (node.IsNull()) return;  // null leaves a value as it is
    ReadPresent(node, out, path);
  }
}

template <class T>
void Reader::ReadPresent(const json::Value& node, T& out, std::string_view path) {
  using K = json::Value::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != K::kBool) return TypeError(KindName(node), path, TypeName<T>());
    out = node.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    ReadInt(node, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (node.kind != K::kNumber) return TypeError(KindName(node), path, TypeName<T>());
    double d = 0;
    const char* end = node.text.data() + node.text.size();
    auto [p, ec] = std::from_chars(node.text.data(), end, d);
    if (ec != std::errc() || p != end) return TypeError("number " + node.text, path, TypeName<T>());
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != K::kString) return TypeError(KindName(node), path, TypeName<T>());
    out = node.text;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (node.kind != K::kString) return TypeError(KindName(node), path, TypeName<T>());
    auto t = Time::Parse(node.text);
    if (!t) return SetError("json: field " + record_ + "." + std::string(path) + ": " + t.error().Text());
    out = *t;
  } else if constexpr (IsShared<T>::value) {
    ReadPresent(node, out.Edit(), path);
  } else if constexpr (CustomField<T>) {
    if constexpr (requires(T& t, std::string_view s) { t.ReadJson(s); }) out.ReadJson(Compact(node));
  } else if constexpr (Record<T>) {
    ReadRecord(node, out, path);
  } else if constexpr (IsVector<T>::value) {
    if (!node.IsArray()) return TypeError(KindName(node), path, TypeName<T>());
    out.clear();
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      out.emplace_back();
      Read(item, out.back(), path);
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!node.IsObject()) return TypeError(KindName(node), path, TypeName<T>());
    for (const auto& [k, item] : node.members) {
      typename T::mapped_type v{};
      Read(item, v, path);
      out.insert_or_assign(k, std::move(v));
    }
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON reader");
  }
}

template <class T>
void Reader::ReadInt(const json::Value& node, T& out, std::string_view path) {
  if (node.kind != json::Value::Kind::kNumber) return TypeError(KindName(node), path, TypeName<T>());
  T v{};
  const char* end = node.text.data() + node.text.size();
  auto [p, ec] = std::from_chars(node.text.data(), end, v);
  // Fractions, exponents and values out of the field's range are refused.
  if (ec != std::errc() || p != end) return TypeError("number " + node.text, path, TypeName<T>());
  out = v;
}

template <class T>
void Reader::ReadRecord(const json::Value& node, T& out, std::string_view path) {
  if (!node.IsObject()) return TypeError(KindName(node), path, TypeName<T>());
  const std::string saved = record_;
  record_ = RecordName<T>();
  for (const auto& member : node.members) {
    const std::string& key = member.first;
    const json::Value& item = member.second;
    // An exact key match wins over one that differs only in letter case.
    bool done = false;
    auto exact = [&](const char*, const char* jsonKey, auto& field) {
      if (done || jsonKey == nullptr || key != jsonKey) return;
      done = true;
      Read(item, field, JoinPath(path, jsonKey));
    };
    T::Fields(out, exact);
    if (done) continue;
    auto folded = [&](const char*, const char* jsonKey, auto& field) {
      if (done || jsonKey == nullptr || key.size() != std::char_traits<char>::length(jsonKey)) return;
      for (size_t i = 0; i < key.size(); ++i) {
        char a = key[i], b = jsonKey[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return;
      }
      done = true;
      Read(item, field, JoinPath(path, jsonKey));
    };
    T::Fields(out, folded);
  }
  record_ = saved;
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           (sizeof(T) == sizeof(int) ? "" : std::to_string(sizeof(T) * 8));
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (IsShared<T>::value) {
    return TypeName<typename T::element_type>();
  } else if constexpr (Record<T>) {
    return RecordName<T>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "value";
  }
}

// Whether two values have the same JSON form, compared field by field
// without encoding. True only when their encodings are equal; texts are
// compared as they are, so two different invalid UTF-8 texts that encode
// alike count as different.
template <class T>
bool SameJson(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    std::string x, y;
    AppendDouble(x, static_cast<double>(a));
    AppendDouble(y, static_cast<double>(b));
    return x == y;
  } else if constexpr (std::is_integral_v<T> || std::is_convertible_v<const T&, std::string_view>) {
    return a == b;
  } else if constexpr (std::is_same_v<T, Time>) {
    return a.Format() == b.Format();
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return Compact(a) == Compact(b);
  } else if constexpr (IsShared<T>::value) {
    return a.SameAs(b) || SameJson(*a, *b);
  } else if constexpr (CustomField<T>) {
    return a.JsonText() == b.JsonText();
  } else if constexpr (Record<T>) {
    return AllFieldPairs(a, b, [](const char*, const char* key, const auto& field, const auto& peer) {
      if (key == nullptr) return true;
      if constexpr (requires { { field.OmitFromJson() } -> std::convertible_to<bool>; }) {
        if (field.OmitFromJson() || peer.OmitFromJson()) return field.OmitFromJson() == peer.OmitFromJson();
      }
      return SameJson(field, peer);
    });
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!SameJson(a[k], b[k])) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || SameJson(*a, *b);
  } else if constexpr (IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !SameJson(x->second, y->second)) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by SameJson");
  }
}

}  // namespace detail
}  // namespace vl::json
