#include "codec/json_direct.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vl::json::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a string holds the byte as it is: printable ASCII other than the
// quote and the backslash (and, for the compact form, other than < > &,
// which it escapes).
template <bool kCompact>
bool plainByte(unsigned char c) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !kCompact || (c != '<' && c != '>' && c != '&');
}

// The end of the run of plain bytes (plainByte) from p, eight bytes at a
// time. In each word the high bit of every byte that needs a look is set;
// the tests below can also mark a byte after a marked one, never before
// it, so the lowest mark is the first byte to look at.
template <bool kCompact>
const char* plainRun(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "bytes are counted from the low end of a word");
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Marks the bytes of w equal to c.
  auto has = [](uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Bytes of 0x80 and above, bytes below 0x20, quotes and backslashes.
    uint64_t look = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has(w, '"') | has(w, '\\');
    if constexpr (kCompact) look |= has(w, '<') | has(w, '>') | has(w, '&');
    if (look != 0) return p + std::countr_zero(look) / 8;
    p += 8;
  }
  while (p != end && plainByte<kCompact>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A string's contents after its opening quote, up to and past its closing
// one, checked (valid UTF-8, no control characters, known escapes, paired
// surrogates) and unescaped into `out` when it is given.
bool scanString(const char*& p, const char* end, std::string* out) {
  const char* run = p;
  auto flush = [&] {
    if (out != nullptr) out->append(run, p);
  };
  auto hex4 = [&](uint32_t& v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    p += 4;
    return true;
  };
  for (;;) {
    p = plainRun<false>(p, end);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      flush();
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const size_t n = ValidRuneLength(std::string_view(p, static_cast<size_t>(end - p)), 0);
      if (n == 0) return false;
      p += n;
      continue;
    }
    flush();
    if (++p == end) return false;
    const char e = *p++;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out != nullptr) appendUtf8(*out, cp);
        run = p;
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    run = p;
  }
}

}  // namespace

Status DirectReader::Finish() const {
  if (first_) return Fail(*first_);
  return Ok();
}

std::string_view DirectReader::kindHere() const {
  switch (*p_) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool DirectReader::string(std::string& out) {
  out.clear();
  ++p_;
  return scanString(p_, end_, &out);
}

bool DirectReader::key(std::string_view& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  const char* q = plainRun<false>(start, end_);
  if (q != end_ && *q == '"') {
    out = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!string(keyScratch_)) return false;
  out = keyScratch_;
  return true;
}

bool DirectReader::number(std::string_view& literal) {
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  bool real = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    real = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    real = true;
  }
  literal = std::string_view(start, static_cast<size_t>(p_ - start));
  // The document reader refuses numbers beyond a double's range; integers
  // of up to 300 digits are well within it.
  if (real || literal.size() > 300) {
    const std::string text(literal);
    if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return false;
  }
  return true;
}

bool DirectReader::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool DirectReader::skip() {
  skipSpace();
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
      return members([this](std::string_view) { return skip(); });
    case '[': {
      ++p_;
      if (!deeper()) return false;
      if (consume(']')) {
        --depth_;
        return true;
      }
      do {
        if (!skip()) return false;
      } while (consume(','));
      if (!consume(']')) return false;
      --depth_;
      return true;
    }
    case '"':
      ++p_;
      return scanString(p_, end_, nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default: {
      std::string_view lit;
      return number(lit);
    }
  }
}

bool DirectReader::compact(std::string& out) {
  skipSpace();
  if (p_ == end_) return false;
  switch (*p_) {
    case '{': {
      out += '{';
      bool first = true;
      const bool ok = members([&](std::string_view k) {
        if (!first) out += ',';
        first = false;
        // A key of plain bytes is written as it is, as AppendQuoted would.
        if (plainRun<true>(k.data(), k.data() + k.size()) == k.data() + k.size()) {
          out += '"';
          out += k;
          out += '"';
        } else {
          AppendQuoted(out, k);
        }
        out += ':';
        return compact(out);
      });
      out += '}';
      return ok;
    }
    case '[': {
      ++p_;
      if (!deeper()) return false;
      out += '[';
      if (!consume(']')) {
        bool first = true;
        do {
          if (!first) out += ',';
          first = false;
          if (!compact(out)) return false;
        } while (consume(','));
        if (!consume(']')) return false;
      }
      out += ']';
      --depth_;
      return true;
    }
    case '"': {
      // A string already in the compact form is copied as it stands;
      // any other is written again from its contents, as Compact does.
      const char* q = p_ + 1;
      for (;;) {
        q = plainRun<true>(q, end_);
        if (q == end_) break;
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"') {
          out.append(p_, q + 1);
          p_ = q + 1;
          return true;
        }
        if (c < 0x80) break;  // an escape, a control byte or one of < > &
        const size_t n = ValidRuneLength(std::string_view(q, static_cast<size_t>(end_ - q)), 0);
        // U+2028 and U+2029 are escaped in the compact form.
        if (n == 0 || (n == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
                       (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8)) {
          break;
        }
        q += n;
      }
      if (!string(scratch_)) return false;
      AppendQuoted(out, scratch_);
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      const char* start = p_;
      if (!skip()) return false;
      out.append(start, p_);
      return true;
    }
    default: {
      std::string_view lit;
      if (!number(lit)) return false;
      out += lit == "-0" ? std::string_view("0") : lit;  // integers are held by value
      return true;
    }
  }
}

bool DirectReader::Member(std::string_view key, std::optional<std::string>& exact,
                          std::optional<std::string>& folded) {
  skipSpace();
  if (p_ == end_ || *p_ != '{') return false;
  const bool ok = members([&](std::string_view k) {
    std::optional<std::string>* into = nullptr;
    if (!exact && k == key) {
      into = &exact;
    } else if (!exact && !folded && FoldEqual(k, key)) {
      into = &folded;
    }
    if (into == nullptr) return skip();
    std::string value;
    value.reserve(static_cast<size_t>(end_ - p_));  // about what is left of the text, for a long member
    if (!compact(value)) return false;
    *into = std::move(value);
    return true;
  });
  if (!ok) return false;
  skipSpace();
  return p_ == end_;
}

bool DirectReader::mismatch(std::string_view what, const std::string& type) {
  typeError(what, type);
  return skip();
}

bool DirectReader::document(json::Value& out) {
  skipSpace();
  const char* start = p_;
  if (!skip()) return false;
  auto doc = ParseDocument(std::string_view(start, static_cast<size_t>(p_ - start)));
  if (!doc) return false;
  out = std::move(*doc);
  return true;
}

std::string DirectReader::pathText() const {
  std::string path;
  for (size_t i = 0; i < pathLen_; ++i) path = JoinPath(path, path_[i]);
  return path;
}

void DirectReader::typeError(std::string_view what, const std::string& type) {
  if (first_) return;
  const std::string path = pathText();
  if (path.empty()) {
    first_ = Error("json: cannot unmarshal " + std::string(what) + " into value of type " + type, ErrorKind::kParse);
  } else {
    first_ = Error("json: cannot unmarshal " + std::string(what) + " into field " +
                       (recordName_ != nullptr ? recordName_() : std::string()) + "." + path + " of type " + type,
                   ErrorKind::kParse);
  }
}

}  // namespace vl::json::detail
