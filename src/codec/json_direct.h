// The direct JSON reader (codec/json.h, Decode): fills records straight from
// the text through their field protocol, without building a document.
//
// It accepts strict RFC 8259 only (no byte order mark, at most kDepth levels
// of nesting) and never words a syntax error: on anything it does not
// accept it gives up, and Decode hands the text to the document reader
// (ParseDocument, Reader), which has the final word and the error texts. So
// whatever it accepts, the document reader accepts too and fills alike:
// keys matched without regard to letter case (an exact match first), unknown
// keys skipped, null leaving a field as it is (a NullableList or optional
// record becomes nullopt), lists replaced, maps merged into, and type
// errors (the first one kept) skipping the value and going on.
//
// Not thread-shared: each Decode makes its own reader.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "codec/json_detail.h"

namespace vl::json::detail {

// Equal without regard to ASCII letter case.
inline bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class DirectReader {
 public:
  // Deeper documents go to the document reader, whose own limit is far
  // higher; this keeps the typed recursion shallow.
  static constexpr int kDepth = 200;

  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads the whole text into `out`. False when the text is not accepted
  // (see above); `out` is then partly filled and to be discarded.
  template <class T>
  bool Document(T& out) {
    skipSpace();
    if (!value(out)) return false;
    skipSpace();
    return p_ == end_;
  }
  // The first type error, as the document reader words it.
  Status Finish() const;

  // The whole text as one object: the compact form (as Compact writes it)
  // of its first member named `key` exactly, and of its first member named
  // so without regard to letter case. False when the text is not accepted
  // or is not an object.
  bool Member(std::string_view key, std::optional<std::string>& exact, std::optional<std::string>& folded);

  // Notes whether the top-level object has a member named `key`, exactly
  // or without regard to letter case (see MemberNoted).
  void NoteMember(std::string_view key) { noteKey_ = key; }
  bool MemberNoted() const { return noted_; }
  // Whether the text was an object read into a record.
  bool TopObject() const { return topObject_; }

 private:
  // The JSON type of the value at p_, as KindName names it.
  std::string_view kindHere() const;
  void skipSpace() {
    // Compact text has none: one comparison in the usual case.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string at p_ (its opening quote), unescaped into `out` (replaced).
  bool string(std::string& out);
  // A string at p_ as a view into the text when it has no escapes, else
  // unescaped into keyScratch_ (valid until the next key).
  bool key(std::string_view& out);
  // A number at p_: its literal, checked against the JSON grammar and, like
  // the document reader, refused when it overflows a double.
  bool number(std::string_view& literal);
  bool literal(std::string_view word);
  // Checks and skips one value of any kind.
  bool skip();
  // Checks one value of any kind and appends its compact form.
  bool compact(std::string& out);
  // Skips the value at p_ (checked), remembering the first type error.
  bool mismatch(std::string_view what, const std::string& type);
  // The value at p_ checked and skipped, re-read by the document reader.
  bool document(json::Value& out);

  template <class T>
  bool value(T& out);
  template <class T>
  bool present(T& out);
  template <class T>
  bool record(T& out);
  template <class T>
  bool integer(T& out);
  template <class F>
  bool members(F&& onMember);

  bool deeper() { return ++depth_ <= kDepth; }

  void typeError(std::string_view what, const std::string& type);

  const char* p_;
  const char* const end_;
  int depth_ = 0;
  std::string scratch_;     // a time's text
  std::string keyScratch_;  // a key with escapes
  // The dotted key path of the value being read (the keys of the records
  // on the way down; deeper paths go to the document reader) and the
  // innermost record's name, for error texts.
  static constexpr size_t kMaxPath = 32;
  const char* path_[kMaxPath];
  size_t pathLen_ = 0;
  std::string pathText() const;
  const std::string& (*recordName_)() = nullptr;
  std::optional<Error> first_;
  std::string_view noteKey_;
  bool noted_ = false;
  bool topObject_ = false;
};

template <class T>
bool DirectReader::value(T& out) {
  skipSpace();
  if (p_ == end_) return false;
  if constexpr (IsOptional<T>::value) {
    if (*p_ == 'n') {
      if (!literal("null")) return false;
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return value(*out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return document(out);
  } else {
    if (*p_ == 'n') return literal("null");  // null leaves a value as it is
    return present(out);
  }
}

template <class T>
bool DirectReader::present(T& out) {
  const char c = *p_;
  if constexpr (std::is_same_v<T, bool>) {
    if (c == 't') {
      if (!literal("true")) return false;
      out = true;
      return true;
    }
    if (c == 'f') {
      if (!literal("false")) return false;
      out = false;
      return true;
    }
    return mismatch(kindHere(), TypeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    return integer(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (c != '-' && (c < '0' || c > '9')) return mismatch(kindHere(), TypeName<T>());
    std::string_view lit;
    if (!number(lit)) return false;
    if (lit == "-0") lit = "0";  // the document reader holds integers by value
    double d = 0;
    auto [q, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec != std::errc() || q != lit.data() + lit.size()) {
      typeError("number " + std::string(lit), TypeName<T>());
      return true;
    }
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c != '"') return mismatch(kindHere(), TypeName<T>());
    return string(out);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (c != '"') return mismatch(kindHere(), TypeName<T>());
    if (!string(scratch_)) return false;
    auto t = Time::Parse(scratch_);
    if (!t) {
      if (!first_) {
        first_ = Error("json: field " + (recordName_ ? recordName_() : std::string()) + "." + pathText() + ": " +
                           t.error().Text(),
                       ErrorKind::kParse);
      }
      return true;
    }
    out = *t;
    return true;
  } else if constexpr (IsShared<T>::value) {
    return present(out.Edit());
  } else if constexpr (CustomField<T>) {
    json::Value v;
    if (!document(v)) return false;
    if constexpr (requires(T& t, std::string_view s) { t.ReadJson(s); }) out.ReadJson(Compact(v));
    return true;
  } else if constexpr (Record<T>) {
    if (c != '{') return mismatch(kindHere(), TypeName<T>());
    return record(out);
  } else if constexpr (IsVector<T>::value) {
    if (c != '[') return mismatch(kindHere(), TypeName<T>());
    ++p_;
    if (!deeper()) return false;
    out.clear();
    if (consume(']')) {
      --depth_;
      return true;
    }
    do {
      out.emplace_back();
      if (!value(out.back())) return false;
    } while (consume(','));
    if (!consume(']')) return false;
    --depth_;
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (c != '{') return mismatch(kindHere(), TypeName<T>());
    return members([&](std::string_view k) {
      std::string name(k);  // k may point into scratch space the value reuses
      typename T::mapped_type v{};
      if (!value(v)) return false;
      out.insert_or_assign(std::move(name), std::move(v));
      return true;
    });
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON reader");
  }
}

template <class T>
bool DirectReader::integer(T& out) {
  const char c = *p_;
  if (c != '-' && (c < '0' || c > '9')) return mismatch(kindHere(), TypeName<T>());
  std::string_view lit;
  if (!number(lit)) return false;
  if (lit == "-0") lit = "0";  // the document reader holds integers by value
  T v{};
  auto [q, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Fractions, exponents and values out of the field's range are refused.
  if (ec != std::errc() || q != lit.data() + lit.size()) {
    typeError("number " + std::string(lit), TypeName<T>());
    return true;
  }
  out = v;
  return true;
}

// Reads the members of the object at p_ (its opening brace), calling
// onMember(key) with p_ at each member's value.
template <class F>
bool DirectReader::members(F&& onMember) {
  ++p_;
  if (!deeper()) return false;
  if (consume('}')) {
    --depth_;
    return true;
  }
  do {
    skipSpace();
    std::string_view k;
    if (!key(k) || !consume(':')) return false;
    if (!onMember(k)) return false;
  } while (consume(','));
  if (!consume('}')) return false;
  --depth_;
  return true;
}

// The JSON keys of a record's fields, in field order ("" for a field that
// is not part of the JSON form).
template <class T>
const std::vector<std::string_view>& fieldKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    T probe{};
    auto visit = [&](const char*, const char* key, auto&) { out.emplace_back(key == nullptr ? "" : key); };
    T::Fields(probe, visit);
    return out;
  }();
  return keys;
}

template <class T>
bool DirectReader::record(T& out) {
  const bool top = depth_ == 0;
  if (top) topObject_ = true;
  if (pathLen_ == kMaxPath) return false;
  const std::vector<std::string_view>& keys = fieldKeys<T>();
  const auto saved = std::exchange(recordName_, &RecordName<T>);
  const bool ok = members([&](std::string_view k) {
    if (top && !noted_ && !noteKey_.empty()) noted_ = FoldEqual(k, noteKey_);
    // An exact key match wins over one that differs only in letter case.
    size_t index = keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].size() == k.size() && !k.empty() && keys[i] == k) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].empty() && FoldEqual(k, keys[i])) {
          index = i;
          break;
        }
      }
    }
    if (index == keys.size()) return skip();
    bool good = true;
    size_t at = 0;
    auto read = [&](const char*, const char* jsonKey, auto& field) {
      if (at++ != index) return;
      path_[pathLen_++] = jsonKey;
      good = value(field);
      --pathLen_;
    };
    T::Fields(out, read);
    return good;
  });
  recordName_ = saved;
  return ok;
}

}  // namespace vl::json::detail
