/*
 * Implements the non-template parts of the JSON codec: a parser that builds a Value tree, string
 * and number formatting, the writer's comma and indent bookkeeping, the reader's error wording,
 * and the member helpers. ParseDocument drives nlohmann's sax_parse with a DomBuilder, which keeps
 * a stack of open containers and attaches each finished value to the top one, or makes it the root
 * when none is open. Every Writer value passes through BeforeValue, which adds commas and newlines
 * inside arrays; Key does the same inside objects. RawMember tries the direct reader first and
 * parses the whole document only when that reader gives up; SetMember always parses, edits and
 * re-serialises compactly.
 */
#include "codec/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vl::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

// Open refuses a new container once this many are open, so no parsed Value nests deeper than 10000
// levels; this bounds the recursion in Writer::Json and Compact.
constexpr size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Builds a Value from nlohmann's SAX events: its parser checks the syntax,
// we keep member order, duplicates and number literals.
class DomBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  // Integers are respelled with to_string, while floats keep the literal nlohmann hands over, so
  // "1.50" stays "1.50" when written back through Writer::Raw.
  bool number_integer(json::number_integer_t n) { return Number(std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return Number(std::to_string(n)); }
  bool number_float(json::number_float_t, const json::string_t& literal) { return Number(literal); }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  // Returning false stops the parse without setting error_, so ParseDocument reports a plain
  // "invalid JSON".
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  // The key waits on the open frame until its value arrives; Add then moves it into the member
  // pair. Repeated keys become repeated members.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    const std::string marker = "parse error ";
    if (auto p = what.find(marker); p != std::string::npos) what = what.substr(p + marker.size());
    error_ = "invalid JSON " + what;
    return false;
  }

  Value TakeRoot() { return std::move(root_); }
  const std::string& ErrorText() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool Number(std::string literal) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::move(literal);
    return Add(std::move(v));
  }
  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "invalid JSON: nesting deeper than 10000 levels";
      return false;
    }
    stack_.emplace_back();
    stack_.back().value.kind = kind;
    return true;
  }
  // The frame is popped before Add, so the finished container goes to its parent, or becomes the
  // root when it was the outermost.
  bool Close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(v));
  }
  // With no container open, the value is the whole document. In an object, the key set by key() is
  // moved out, and the next key() refills it.
  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::kArray) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

// Two passes, so an exact match anywhere beats an earlier case-folded one: for members "ID" then
// "id", Find("id") returns the second.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : members) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

namespace detail {

// Lead bytes C0, C1 and F5 and above are refused. The allowed range of the second byte narrows for
// E0 (A0..BF, no overlong form), ED (80..9F, no surrogates), F0 (90..BF) and F4 (80..8F, nothing
// above U+10FFFF). A sequence cut short by the end of s returns 0. ASCII bytes also return 0, so
// callers only pass bytes of 0x80 and above.
size_t ValidRuneLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

// Exceptions that escape the parse are reported as kParse errors too, so callers only ever see a
// Result.
Result<Value> ParseDocument(std::string_view text) {
  DomBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      std::string why = builder.ErrorText().empty() ? "invalid JSON" : builder.ErrorText();
      return Fail(std::move(why), ErrorKind::kParse);
    }
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what(), ErrorKind::kParse);
  }
  return builder.TakeRoot();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      out += '\\';
      switch (c) {
        case '"':
        case '\\':
          out += static_cast<char>(c);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    // Other valid multibyte sequences stay in the pending run and are copied unchanged.
    i += n;
  }
  flush();
  out += '"';
}

// to_chars in scientific form without a precision gives the shortest digits that round-trip. For
// 1234.5, "1.2345e+03" yields digits "12345", exp 3 and dp 4, that is 0.12345 x 10^4.
Decimal ShortestDecimal(double v) {
  Decimal d;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+21"
  if (!s.empty() && s.front() == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  d.dp = exp + 1;
  if (d.digits == "0") d.dp = 1;
  return d;
}

// With digits "1" and dp -2 this gives "0." + "00" + "1" = "0.001". With digits "15" and dp 3 it
// pads to "150". With digits "12345" and dp 2 the point splits them as "12.345".
void AppendFixed(std::string& out, const Decimal& d) {
  if (d.neg) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.dp), '0');
    out += d.digits;
  } else if (d.dp >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.dp - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.dp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.dp));
  }
}

// The exponent is dp-1 because the output reads d.ddd. Digits "1" with dp 22 gives "1e+21", and
// with dp -6 gives "1e-7". The exponent is zero-padded up to minExpDigits.
void AppendExponent(std::string& out, const Decimal& d, int minExpDigits) {
  if (d.neg) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  std::string digits = std::to_string(exp);
  if (static_cast<int>(digits.size()) < minExpDigits) out.append(minExpDigits - digits.size(), '0');
  out += digits;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Decimal d = ShortestDecimal(v);
  const double a = std::fabs(v);
  // Zero takes the fixed branch and prints "0". Magnitudes below 1e-6 or from 1e21 up use exponent
  // form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponent(out, d, 1);  // "1e-7", "1e+21"
  } else {
    AppendFixed(out, d);
  }
}

void Writer::Int(int64_t v) {
  // 24 bytes hold any int64 or uint64 in decimal, which needs at most 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Json(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::kNull:
      Null();
      break;
    case K::kBool:
      Bool(v.boolean);
      break;
    case K::kNumber:
      Raw(v.text);
      break;
    case K::kString:
      String(v.text);
      break;
    case K::kArray:
      BeginArray();
      for (const auto& item : v.items) Json(item);
      EndArray();
      break;
    case K::kObject:
      BeginObject();
      for (const auto& [k, item] : v.members) {
        Key(k);
        Json(item);
      }
      EndObject();
      break;
  }
}

// Only array elements get their comma and newline here; object members got theirs in Key, and a
// top-level value needs none. The post-increment leaves the first element without a comma.
void Writer::BeforeValue() {
  if (stack_.empty() || !stack_.back().array) return;
  if (stack_.back().count++ > 0) out_ += ',';
  Newline(stack_.size());
}

// An empty indent is compact mode, so no line breaks are written.
void Writer::Newline(size_t depth) {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false, 0});
}

// An object must be open, because stack_.back() is read without a check.
void Writer::Key(std::string_view key) {
  if (stack_.back().count++ > 0) out_ += ',';
  Newline(stack_.size());
  AppendQuoted(out_, key);
  out_ += ':';
  if (!indent_.empty()) out_ += ' ';
}

void Writer::EndObject() { Close(); }

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, 0});
}

void Writer::EndArray() { Close(); }

// The closing bracket goes on a new line at the parent's depth only when the container has
// entries, so empty ones stay "{}" and "[]".
void Writer::Close() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (f.count > 0) Newline(stack_.size());
  out_ += f.array ? ']' : '}';
}

Status Reader::Finish() {
  if (first_) return Fail(*first_);
  return Ok();
}

void Reader::SetError(std::string text) {
  if (!first_) first_ = Error(std::move(text), ErrorKind::kParse);
}

// Nothing is built once an error is held. An empty path means the top-level value itself, which
// has no field name to cite.
void Reader::TypeError(std::string_view what, std::string_view path, const std::string& type) {
  if (first_) return;
  if (path.empty()) {
    SetError("json: cannot unmarshal " + std::string(what) + " into value of type " + type);
  } else {
    SetError("json: cannot unmarshal " + std::string(what) + " into field " + record_ + "." +
             std::string(path) + " of type " + type);
  }
}

// JoinPath("a", "b") gives "a.b", and an empty path gives just the key.
std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string_view KindName(const json::Value& node) {
  switch (node.kind) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return "bool";
    case json::Value::Kind::kNumber:
      return "number";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kArray:
      return "array";
    case json::Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// An empty indent makes the output compact.
std::string Compact(const json::Value& node) {
  Writer w("");
  w.Json(node);
  return w.Take();
}

}  // namespace detail

Result<Value> Parse(std::string_view text) { return detail::ParseDocument(text); }

// When the direct reader decides, an exact-name member beats a case-folded one, and finding
// neither means kNotFound. When it gives up, the parsed document words the error.
Result<std::string> RawMember(std::string_view text, std::string_view key) {
  // Straight from the text where the direct reader takes it; the document
  // form decides and words the error otherwise.
  {
    std::optional<std::string> exact, folded;
    detail::DirectReader r(text);
    if (r.Member(key, exact, folded)) {
      if (exact) return std::move(*exact);
      if (folded) return std::move(*folded);
      return Fail(Error::NotFound());
    }
  }
  auto doc = detail::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail("json: not an object", ErrorKind::kParse);
  const Value* member = doc->Find(key);
  if (member == nullptr) return Fail(Error::NotFound());
  return detail::Compact(*member);
}

// Only the first member whose name matches exactly is replaced; a name that differs in letter case
// is left alone, and the new member is appended. The result is rebuilt by Compact, so the original
// whitespace is not kept.
Result<std::string> SetMember(std::string_view text, std::string_view key, std::string_view rawValue) {
  auto doc = detail::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail("json: not an object", ErrorKind::kParse);
  auto value = detail::ParseDocument(rawValue);
  if (!value) return Fail(value.error());
  bool replaced = false;
  for (auto& [k, v] : doc->members) {
    if (k == key) {
      v = std::move(*value);
      replaced = true;
      break;
    }
  }
  if (!replaced) doc->members.emplace_back(std::string(key), std::move(*value));
  return detail::Compact(*doc);
}

std::string Quote(std::string_view text) {
  std::string out;
  detail::AppendQuoted(out, text);
  return out;
}

}  // namespace vl::json
